#pragma once

#include "engine/channelsettings.h"
#include "engine/channelview.h"
#include "engine/nvt.h"
#include "engine/vcpchannel.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class ChannelTrace;
class QTcpSocket;
class TraceWriter;

// Runs job on target's thread through its event queue and waits for it; an exception that
// leaves job is thrown again here. That thread must run its event loop and must never wait
// for the caller's, or the two would hold each other.
void RunBlocking(QObject *target, const std::function<void()> &job);

// The two channels and everything that moves their bytes: it owns each channel's virtual
// port, client link, listener and reconnect timer, and holds the handlers that the port and
// socket notifications call. Everything runs on the owning thread's event loop: code on
// another thread reaches the engine's records and operations only through call().
class ChannelEngine : public QObject
{
    Q_OBJECT
public:
    // settingsFile: the per-user settings file the channels are loaded from and saved to.
    explicit ChannelEngine(const QString &settingsFile, QObject *parent = nullptr);
    ~ChannelEngine() override;

    // Runs f() on the engine's thread and returns its result (a reference result refers into
    // the engine: use it only inside another call). The caller waits until f has run; an
    // exception that leaves f is thrown again here. On the engine's own thread f runs at once.
    // The engine's thread must be running an event loop, and f must not touch objects of the
    // calling thread (the caller is blocked, but its objects are not the engine's).
    template <typename F> std::invoke_result_t<F &> call(F &&f);

    VcpChannel &channel(int index) { return m_channels[size_t(index)]; }
    const VcpChannel &channel(int index) const { return m_channels[size_t(index)]; }
    const GlobalSettings &globals() const { return m_globals; }
    QString settingsFile() const { return m_settingsFile; }

    // Start-up, engine side: writes a first settings file with every value at its default
    // when there is none yet, reads the program's own global values (RelayHostName,
    // DefaultSecretWord, PortDirectory), binds and loads channel 0, then channel 1, then reads
    // the three options. Never throws: a value that cannot be read takes its default and is
    // reported through problem (so is a file that cannot be read or written back), and the
    // rest loads.
    void LoadSettings();
    // What the start-up's channel starts came to.
    struct StartUpReport {
        int enabled = 0;      // channels with Enabled set
        int started = 0;      // of those, started (port held, network side opened)
        QStringList failures; // "<COMName>: <reason>" for each enabled channel not started
    };
    // How a start-up goes on after a channel whose start throws (TCP port out of range,
    // listener that cannot bind). A port that cannot be made throws nothing: the next channel
    // always starts after it.
    enum class AfterThrow {
        NextChannel, // the windowless program: one channel must not keep the other down
        Stop,        // the window's start-up skips its remaining steps, the second channel too
    };
    // Starts channel 0, then channel 1, each only when enabled, and only when the
    // CreateOnStartUp option is set. Each enabled channel that does not start is reported
    // through problem as "<COMName>: <reason>"; with AfterThrow::Stop the channels after a
    // throwing one are not tried.
    StartUpReport StartEnabledChannels(AfterThrow afterThrow = AfterThrow::NextChannel);

    // Creates or attaches the channel's port, then opens its listener or its client link.
    // Returns 0 when the port is held and the network side opened, 1 when there is no port.
    // Throws LinvarError for a TCP port outside 1..65535 (before anything changes) and when
    // the listener cannot take its port (after the port is held).
    int32_t StartChannel(int index);
    // Why the channel's last StartChannel that returned 1 found no port.
    QString portError(int index) const { return m_portErrors[size_t(index)]; }

    // What the channel page hands over when its Enabled box becomes ticked, as typed.
    struct PageFields {
        QString comName; // port name box
        QString address; // converter address (direct) or serial number (relay)
        QString port;    // converter TCP port (direct) or secret word (relay)
        QString maxConnections;
        QString localPort;
    };
    // The Enabled box became ticked: takes the fields in order (a text that is not a whole
    // number throws and stops there, nothing saved), starts the channel and saves it.
    // Returns StartChannel's result: on 1 the caller clears the box and reports the port.
    // A save that fails is reported through problem; the result still comes back.
    int32_t SwitchOn(int index, const PageFields &fields);
    // The Enabled box became clear: deletes the port, closes both sockets, status 0, saves
    // (a failed save is reported through problem).
    void SwitchOff(int index);
    // Disconnects the local programs of the ports; the ports stay.
    void ResetBus();
    // One of the three options ("CreateOnStartUp", "AutoRun", "Minimize") changed on the
    // settings page: kept for the rest of the run and saved at once. Throws SettingsError
    // when the save fails (the new value is kept in memory), and for any other name.
    void SetOption(const QString &name, bool value);
    // The relay host changed on the settings page: used by the next relay start and saved at
    // once. Throws SettingsError when the save fails (the new name is kept in memory).
    void SetRelayHostName(const QString &host);
    // The relay's TCP port for the next relay start; the program keeps RelayPort, tests give
    // the port of their own relay so that they never depend on a fixed port being free.
    void setRelayPort(quint16 port) { m_relayPort = port; }

    // What the indication and the tray show, readable from any thread without a call, so that
    // looking at a channel never wakes the engine's thread. The byte path stores each counter
    // after each block (a relaxed atomic store, no lock, no signal); everything else on the
    // channel's page (port state, link status, peers) is published as a ChannelView when it
    // has changed, and told by viewChanged. A missed change is caught by the next reconnect tick,
    // which publishes too (once a second).
    struct Counts {
        uint32_t bytesOut = 0; // bytes, wraps
        uint32_t bytesIn = 0;  // bytes, wraps
    };
    // The channel's byte counters as the byte path last stored them. Any thread.
    Counts counts(int index) const;
    // The channel's view as last published. Any thread; holds a lock only to copy it.
    ChannelView view(int index) const;
    // The next change of a byte counter of either channel emits countsChanged, once: a reader
    // that found nothing new can sleep until then instead of looking again. Any thread. (The
    // byte path looks at this flag after each block with a relaxed load; the one signal goes
    // out only after a call here.)
    void watchCounts() { m_countsWatched.store(true, std::memory_order_relaxed); }

    // The traffic trace (see engine/trace.h for its lines).
    // Switches the channel's trace file on or off, whether the channel runs or not, without
    // touching its link or port; sets Trace and saves the channel (a failed save is reported
    // through problem). traceChanged follows.
    void SetTrace(int index, bool on);
    // The channel's trace file: the one written now, or the one its trace would write.
    // ${XDG_STATE_HOME:-~/.local/state}/linvar/trace-<COMName>.log ("/" in the name as "_").
    QString traceFile(int index) const;
    // A monitor is open on the channel (or closed): while watched, traceLines brings the
    // channel's trace lines, whether the file is on or not.
    void setTraceWatched(int index, bool watched);
    // The bound of a trace file from the next one opened on; the default is
    // TraceWriter::DefaultFileBound (16 MiB), with one older copy "<file>.1" beside it.
    void setTraceFileBound(qint64 bytes);
    // How far the trace file's writer may fall behind before the channel waits for it, and
    // how far it must catch up before the channel goes on (ChannelTrace::BacklogHigh, Low).
    void setTraceBacklogBounds(qint64 high, qint64 low);

    // Handlers of the port, socket and timer notifications of channel index.
    void ChannelRxChar(int index, int count);
    void ChannelBaudRate(int index, int baud);
    void ChannelClientConnect(int index);
    void ChannelClientRead(int index);
    void ChannelRelayReply(int index, const QByteArray &block);
    void ChannelClientError(int index);
    void ChannelClientDisconnect(int index);
    void ChannelReconnectTimer(int index);
    void ChannelServerClientConnect(int index, QTcpSocket *peer);
    void ChannelServerAccept(int index, QTcpSocket *peer);
    void ChannelServerClientRead(int index, QTcpSocket *peer);
    void ChannelServerClientError(int index, QTcpSocket *peer);

signals:
    // An error the user must see that does not stop anything else: a settings value that
    // could not be read (it took its default), a save that failed, a channel that could not
    // start at program start. The window shows it in its error box; without a window it goes
    // to standard error.
    void problem(const QString &message);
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
    // The channel's Trace changed: by SetTrace, or off because its file could not be written
    // (reported through problem; the settings file keeps the user's choice).
    void traceChanged(int index, bool on);

public:
    static constexpr quint16 RelayPort = 25001;
    static constexpr auto ReconnectPeriod = std::chrono::milliseconds(1000);
    // Bytes a connection or the port may have queued before the side ahead stops being read.
    static constexpr qint64 QueueBound = 256 * 1024;
    // A peer whose queue stays above QueueBound this long is closed so the others go on.
    static constexpr auto StalledPeerTimeout = std::chrono::seconds(5);

private:
    void bind(int index);
    void save(int index);
    bool destinationsFull(int index);
    void resumeFromPort(int index);
    void resumeToPort(int index);
    void markLinkLost(int index);
    // Runs readHandler until a closing connection has handed all it holds to the port.
    template <typename Source>
    void handOverBeforeClose(int index, Source *from, const std::function<void()> &readHandler);
    void closeStalledPeers(int index);
    // Takes what waits on a connection into m_netBuffer, decoded when NVT is on. Returns the
    // decoded length (which may be 0), or -1 when nothing was received.
    // Source: the client link or a peer's socket.
    template <typename Source>
    qsizetype receive(const VcpChannel &c, Source *from, NvtDecoder &decoder);
    void sendConnLine(int index);
    // Stores the counters and, when it differs from the last one, the channel's view, and
    // then tells viewChanged.
    void publish(int index);
    void storeCounts(int index);
    // A counter has changed: tells countsChanged when someone waits for that.
    void countsMoved()
    {
        if (m_countsWatched.load(std::memory_order_relaxed)) [[unlikely]]
            tellCountsMoved();
    }
    void tellCountsMoved();

    // The trace: the file on or off as Trace says, and what is captured while it runs.
    bool tracing(int index) const;
    void applyTrace(int index);
    void updateCapture(int index);
    void traceEvent(int index, const QString &text);
    QString traceStartText(int index) const;
    void traceNvtCommands(int index);
    void traceFrameSent(int index, uint32_t baud, const QTcpSocket *peer = nullptr);
    QByteArray peerLabel(const QTcpSocket *peer) const;

    QString m_settingsFile;
    GlobalSettings m_globals;
    quint16 m_relayPort = RelayPort;
    ChannelTable m_channels;
    std::array<QString, 2> m_portErrors;
    std::array<QElapsedTimer, 2> m_lostAt;  // when each client link last went to status 3
    std::array<bool, 2> m_inRxChar{};       // a port-to-network step is running
    std::array<bool, 2> m_flushingToPort{}; // a closing connection is handing over its bytes
    struct LiveCounts {
        std::atomic<uint32_t> bytesOut{0};
        std::atomic<uint32_t> bytesIn{0};
    };
    std::array<LiveCounts, 2> m_counts;
    std::atomic<bool> m_countsWatched{false};
    mutable QMutex m_viewLock; // guards m_views: written here, read from any thread
    std::array<ChannelView, 2> m_views;
    std::array<ChannelView, 2> m_toldViews; // as last told by viewChanged; engine's thread only
    QByteArray m_readBuffer;
    QByteArray m_netBuffer;
    QByteArray m_escapeBuffer;
    std::unique_ptr<TraceWriter> m_traceWriter;
    std::array<ChannelTrace *, 2> m_trace{};
    std::array<QList<QByteArray>, 2> m_nvtCommands;     // consumed while capturing, to be traced
    std::array<bool, 2> m_closingLink{};                // the engine itself closes the client link
    QHash<const QTcpSocket *, QByteArray> m_peerLabels; // address:port of each server peer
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
