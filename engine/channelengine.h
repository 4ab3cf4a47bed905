#pragma once

#include "engine/channel/channel.h"
#include "engine/channel/channelview.h"
#include "engine/settings/reloadplan.h"
#include "engine/settings/settings.h"
#include "engine/settings/valuetable.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

class TraceWriter;

// Runs job on target's thread through its event queue and waits for it; an exception that
// leaves job is thrown again here. That thread must run its event loop and must never wait
// for the caller's, or the two would hold each other.
void RunBlocking(QObject *target, const std::function<void()> &job);

// The channels and what they share: it owns each Channel (its port, link, listener, trace,
// state and view) and the one tick of them all, the global settings, the trace writer, the settings
// file's loading and the start-up, and tells each channel's signals on with its index. Everything
// runs on the owning thread's event loop: code on another thread reaches the engine's records and
// operations only through call().
class ChannelEngine : public QObject
{
    Q_OBJECT
public:
    // How many channels the engine keeps (ChannelCount in the settings file): two unless set.
    static constexpr int DefaultChannelCount = ChannelCountRange::Default;
    static constexpr int MinChannelCount = ChannelCountRange::Min;
    static constexpr int MaxChannelCount = ChannelCountRange::Max;

    // settingsFile: the per-user settings file the channels are loaded from and saved to.
    explicit ChannelEngine(const QString &settingsFile, QObject *parent = nullptr);
    ~ChannelEngine() override;

    // Runs f() on the engine's thread and returns its result (a reference result refers into
    // the engine: use it only inside another call). The caller waits until f has run; an
    // exception that leaves f is thrown again here. On the engine's own thread f runs at once.
    // The engine's thread must be running an event loop, and f must not touch objects of the
    // calling thread (the caller is blocked, but its objects are not the engine's).
    template <typename F> std::invoke_result_t<F &> call(F &&f);

    // The channels, index 0 for VCP[1], index < channelCount(); engine's thread only (but see
    // counts() and view()). A channel beyond the count (after setChannelCount lowered it) is
    // not reached: its object stays, idle, so that a reader on another thread that has not yet
    // learnt of the change still reads a live object.
    int channelCount() const { return m_count.load(std::memory_order_acquire); }
    Channel &channel(int index) { return *m_channels[size_t(index)]; }
    const Channel &channel(int index) const { return *m_channels[size_t(index)]; }
    const GlobalSettings &globals() const { return m_shared.globals; }
    QString settingsFile() const { return m_settingsFile; }

    // Start-up, engine side: removes the temporary files that saves killed half-way left
    // beside the settings file and the key (RemoveStaleTempFiles, at StaleTempFileAge; the
    // program calls this after taking the one-program lock), writes a first settings file with
    // every value at its default when there is none yet, reads the file once (ReadSettings: the
    // program's own global values, ChannelCount channels in order, the three options), makes the
    // keys it read that the file lacks, makes that many channels and gives each its record. Never
    // throws: a value that cannot be read takes its default and is reported through problem (so is
    // a file that cannot be read or written), and the rest loads.
    void loadSettings();
    // What the start-up's channel starts came to.
    struct StartUpReport {
        int enabled = 0;      // channels with Enabled set
        int started = 0;      // of those, started (port held, network side opened)
        QStringList failures; // "<COMName>: <reason>" for each enabled channel not started
    };
    // Another number of channels, from the window's settings page; engine's thread. Returns
    // the user's text of a refusal, in which case nothing changed: a count outside
    // MinChannelCount..MaxChannelCount, or a lower count while a channel that would go runs
    // (its port held or Enabled set; the text names its port). Raising adds channels loaded
    // from their sections of the settings file (their stored values, or the defaults), not
    // started and with Enabled clear in memory; lowering lets the channels beyond go, their
    // sections staying in the file, so that raising again brings them back. A change saves
    // ChannelCount at once (a failed save is told through problem; the new count holds) and
    // then emits channelCountChanged. Empty on success and for the count in place.
    // SaveCount::No: the count came from the file itself (a reload), which is left as it is.
    enum class SaveCount { Yes, No };
    QString setChannelCount(int count, SaveCount save = SaveCount::Yes);

    // Starts each channel in order, each only when enabled, and only when the CreateOnStartUp
    // option is set. Each enabled channel that does not start is reported through problem as
    // "<COMName>: <reason>", once; the next one starts all the same, with a window or without,
    // so one channel never keeps the others down.
    StartUpReport startEnabledChannels();

    // What a reload of the settings file came to.
    struct ReloadReport {
        // Every line to tell, in order: the new number of channels (or its refusal), the values
        // that could not be read, what each channel's reload comes to, its failures; or the one
        // line of a file that could not be read, or of a reload that changes nothing.
        QStringList lines;
        // Of those, "<COMName>: <reason>" for each channel whose reload did not come to a
        // running channel with the file's values (one running on as it was among them).
        QStringList failures;
        // Why the file could not be read (everything runs on as it was); empty when it was.
        QString unreadable;
    };
    // Reads the settings file again, once (ReadSettings), never writes it, and applies what it
    // means (PlanReload over the records the channels run with and the file's): globals first
    // (the relay host, the port directory for each port made from now on, the options); a
    // raised ChannelCount before the channels (the new ones loaded from the same read), a
    // lowered one after them, so that channels the file also disables have stopped before they
    // go (a running one is never dropped: the count then stays and the refusal says which);
    // then each channel: unchanged ones keep port, link and peers and take the new record;
    // changed ones restart with the new values, but only values they can run with (see
    // Channel::restart: one that cannot be used leaves the channel running as it was, and its
    // view names it); newly enabled ones start; disabled ones stop. A file that cannot be read
    // changes nothing. The windowless program calls it on SIGHUP (app/reload.cpp).
    ReloadReport reload();
    // The channel runs: its port held, and for a server its listener open.
    bool runs(int index) const;

    // The channel's operations (see Channel); the settings file is the engine's.
    StartResult StartChannel(int index) { return channel(index).StartChannel(); }
    using PageFields = ::PageFields;
    StartResult switchOn(int index, const PageFields &fields);
    void switchOff(int index);
    // The list's operations on several channels at once; each returns the user's text of
    // what could not be done ("COM8: ..." a line each), empty when everything was.
    // Switches each of indexes on (with the record's own values, as a start-up does) or off,
    // and saves each.
    QStringList switchSeveral(const QList<int> &indexes, bool on);
    // "Копировать настройки в...": each of targets takes the values of channel from
    // (CopiedSettings: its own port name, local port and Enabled stay) and is saved; a target
    // that runs starts again with them, as a reload's changed channel does.
    QStringList copySettings(int from, const QList<int> &targets);
    // Adds count channels after the last, named from firstName on (RangeNames) with local
    // ports from firstLocalPort on, each otherwise with the defaults of its number, not
    // started, and saves them with the new count. Refused, nothing changed, when the count
    // would pass MaxChannelCount, a local port would pass 65535, or a name is taken.
    QString addChannels(int count, const QString &firstName, int firstLocalPort);

    // "Экспорт...": the settings of channels indexes written to file (ExportChannelSettings,
    // the secret words left out). Throws SettingsError.
    void exportChannels(const QList<int> &indexes, const QString &file);
    // "Импорт...": each channel section of file (ReadChannelExport) given to the channel of
    // its number, the count raised for one beyond it; each keeps its own secret word (the
    // file has none) and its Enabled, is saved, and one that runs starts again with the new
    // values. Returns the lines to tell: what was taken, each value that could not be read,
    // each channel that could not start again. Throws LinvarError, nothing changed, for a file
    // that cannot be read or holds no channel.
    QStringList importChannels(const QString &file);

    // The channel page's view and edits (see Channel::page and its setters).
    ChannelPage page(int index) const { return channel(index).page(); }
    QString portPath(int index) const { return channel(index).portPath(); }
    QStringList portNames() const;
    // Disconnects the local programs of the ports; the ports stay.
    void ResetBus();
    // One of the three options ("CreateOnStartUp", "AutoRun", "Minimize") changed on the
    // settings page: kept for the rest of the run and saved at once; AutoRun also writes or
    // removes the session's autostart entry. Throws SettingsError when a write fails (the new
    // value is kept in memory), and for any other name; LinvarError when the autostart entry
    // in place is not ours (left as it is).
    void setOption(const QString &name, bool value);
    // The relay host changed on the settings page: used by the next relay start and saved at
    // once. Throws SettingsError when the save fails (the new name is kept in memory).
    void setRelayHostName(const QString &host);
    // The relay's TCP port for the next relay start; the program keeps RelayPort, tests give
    // the port of their own relay so that they never depend on a fixed port being free.
    void setRelayPort(quint16 port) { m_shared.relayPort = port; }
    // The reconnect tick's period (ReconnectPeriod) and the stalled-peer timeout
    // (StalledPeerTimeout); the program keeps the defaults, tests count ticks at a short period.
    // The tick is one timer for every channel (tick()): each channel's reconnect step and
    // stalled-peer check run on it in channel order, so an idle program wakes once a period
    // however many channels it keeps.
    void setReconnectPeriod(std::chrono::milliseconds period);
    void setStalledPeerTimeout(std::chrono::milliseconds timeout);
    // How long a server channel's TLS peer may take for its handshake (looked at each tick).
    void setTlsHandshakeDeadline(std::chrono::milliseconds deadline);
    // The least time between two journal lines of a channel's refused peers.
    void setRefusalNoticeInterval(std::chrono::milliseconds interval)
    {
        m_shared.refusalNoticeInterval = interval;
    }
    // How long a relay may take to answer the CONN line (RelayAnswerDeadline) before the
    // link counts as failed; tests set it short and count ticks.
    void setRelayAnswerDeadline(std::chrono::milliseconds deadline)
    {
        m_shared.relayAnswerDeadline = deadline;
    }
    QTimer *tick() const { return m_shared.tick; }

    // What the indication and the tray show, readable from any thread without a call, so that
    // looking at a channel never wakes the engine's thread (see Channel::counts and view).
    using Counts = Channel::Counts;
    Counts counts(int index) const { return channel(index).counts(); }
    ChannelView view(int index) const { return channel(index).view(); }
    // The next change of a byte counter of any channel emits countsChanged, once: a reader
    // that found nothing new can sleep until then instead of looking again. Any thread. (The
    // byte path looks at this flag after each block with a relaxed load; the one signal goes
    // out only after a call here.)
    void watchCounts() { m_shared.countsWatched.store(true, std::memory_order_relaxed); }

    // The traffic trace (see engine/trace/trace.h for its lines).
    // Switches the channel's trace file on or off, whether the channel runs or not, without
    // touching its link or port; sets Trace and saves the channel (a failed save is reported
    // through problem). traceChanged follows.
    void setTrace(int index, bool on) { channel(index).setTrace(on, m_settingsFile); }
    // The channel's trace file: the one written now, or the one its trace would write.
    // ${XDG_STATE_HOME:-~/.local/state}/linvar/trace-<COMName>.log ("/" in the name as "_").
    QString traceFile(int index) const { return channel(index).traceFile(); }
    // A monitor is open on the channel (or closed): while watched, traceLines brings the
    // channel's trace lines, whether the file is on or not.
    void setTraceWatched(int index, bool watched) { channel(index).setTraceWatched(watched); }
    // The bound of a trace file from the next one opened on; the default is
    // TraceWriter::DefaultFileBound (16 MiB), with one older copy "<file>.1" beside it.
    void setTraceFileBound(qint64 bytes);
    // How far the trace file's writer may fall behind before the channel waits for it, and
    // how far it must catch up before the channel goes on (ChannelTrace::BacklogHigh, Low).
    void setTraceBacklogBounds(qint64 high, qint64 low);

signals:
    // An error the user must see that does not stop anything else: a settings value that
    // could not be read (it took its default), a save that failed, a channel that could not
    // start at program start. The window shows it in its error box; without a window it goes
    // to standard error.
    void problem(const QString &message);
    // A line for the journal alone (see Channel::journal); the window shows it nowhere.
    void journal(const QString &line);
    // view(index) has changed. Emitted on the engine's thread, after the change and never
    // for the byte counts alone, nor for a change into an attempt under way (status 1 or 4)
    // alone: its end is told. Connect queued to act on it in another thread.
    void viewChanged(int index);
    // A byte counter changed after watchCounts. Emitted on the engine's thread.
    void countsChanged();
    // While the channel is watched: its trace lines since the last emission, exactly as in the
    // file and without line ends, at most ten emissions a second. A batch holds at most
    // ChannelTrace::BatchLines lines; the blocks and events beyond are left out of it and
    // counted in one last line (the file still gets them all).
    void traceLines(int index, const QStringList &lines);
    // The channel's Trace changed: by setTrace, or off because its file could not be written
    // (reported through problem; the settings file keeps the user's choice).
    void traceChanged(int index, bool on);
    // setChannelCount changed the number of channels; channelCount() is count now.
    void channelCountChanged(int count);

public:
    static constexpr quint16 RelayPort = ChannelShared::RelayPort;
    static constexpr auto ReconnectPeriod = ChannelShared::ReconnectPeriod;
    static constexpr qint64 QueueBound = Channel::QueueBound;
    static constexpr auto StalledPeerTimeout = ChannelShared::StalledPeerTimeout;

private:
    void tellCountsMoved();
    void onTick();
    // Makes channel objects up to count (the ones made before are kept).
    void makeChannels(int count);
    // Loads channel index from its section, as a load at start-up does (without writing).
    void loadChannel(int index, QStringList &problems);
    // Gives channel index a loaded record (and its port the directory of the globals).
    void takeChannel(int index, const VcpChannel &values);
    // setChannelCount; records: the loaded records of the channels added, by index (a channel
    // beyond them is loaded from the file).
    QString setCount(int count, SaveCount save, std::span<const VcpChannel> records);
    // A reload's plan applied (see reload); returns what each channel's step came to, by index.
    QList<StartResult> applyReload(const GlobalSettings &globals,
                                   std::span<const VcpChannel> channels,
                                   const QList<ChannelReload> &plan);

    QString m_settingsFile;
    ChannelShared m_shared;
    std::unique_ptr<TraceWriter> m_traceWriter;
    // The channel objects made so far (the first m_count are the channels); each element is
    // written once, before the count that reaches it is published.
    std::array<std::unique_ptr<Channel>, MaxChannelCount> m_channels;
    int m_made = 0;
    std::atomic<int> m_count{0};
    qint64 m_backlogHigh = -1; // setTraceBacklogBounds, for channels made later; -1: not set
    qint64 m_backlogLow = -1;
};

template <typename F> std::invoke_result_t<F &> ChannelEngine::call(F &&f)
{
    using Result = std::invoke_result_t<F &>;
    if (QThread::currentThread() == thread())
        return f();
    if constexpr (std::is_void_v<Result>) {
        RunBlocking(this, [&] { f(); });
    } else {
        // A reference result travels as a pointer; a value is built on the engine's thread
        // and moved out here.
        using Stored =
            std::conditional_t<std::is_reference_v<Result>,
                               std::add_pointer_t<std::remove_reference_t<Result>>, Result>;
        std::optional<Stored> result;
        RunBlocking(this, [&] {
            if constexpr (std::is_reference_v<Result>)
                result.emplace(std::addressof(f()));
            else
                result.emplace(f());
        });
        if constexpr (std::is_reference_v<Result>)
            return static_cast<Result>(**result);
        else
            return std::move(*result);
    }
}
