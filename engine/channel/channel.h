#pragma once

#include "engine/channel/channelview.h"
#include "engine/channel/linksession.h"
#include "engine/channel/queueruns.h"
#include "engine/net/tlsconfig.h"
#include "engine/notice/linknotice.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/settings/settings.h"
#include "engine/settings/valuetable.h"
#include "platform/linesettings.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class ChannelSide;
class ChannelTrace;
class ClientLink;
class ClientSide;
struct LineFrame;
class NvtDecoder;
class PeerListener;
class ServerSide;
class QTimer;
class TraceWriter;
class VirtualPort;

// What every channel of an engine reads from the engine: the global settings, the relay's
// port, the periods and bounds of time, and whether someone waits for a byte counter to move.
// Owned by the engine, on its thread (countsWatched: any thread).
struct ChannelShared {
    static constexpr quint16 RelayPort = 25001;
    static constexpr std::chrono::milliseconds ReconnectPeriod{1000};
    static constexpr std::chrono::milliseconds StalledPeerTimeout{5000};
    // As the relay listing's, and as a connect's: a relay that has taken the connection
    // answers within a round trip or two, and a silent one is tried again soon.
    static constexpr std::chrono::milliseconds RelayAnswerDeadline{10000};
    // At most one journal line a channel within this time for refused peers, as the link
    // notices are limited.
    static constexpr std::chrono::milliseconds RefusalNoticeInterval = LinkNoticeInterval;

    GlobalSettings globals;
    quint16 relayPort = RelayPort;
    std::chrono::milliseconds reconnectPeriod = ReconnectPeriod;
    // A peer whose queue stays above Channel::QueueBound this long is closed so the others go on.
    std::chrono::milliseconds stalledPeerTimeout = StalledPeerTimeout;
    // A TLS peer of a server channel that has not finished its handshake by then is closed
    // (a plain TCP peer that says nothing would hold a descriptor for ever); tests shorten it.
    static constexpr std::chrono::milliseconds TlsHandshakeDeadline{10000};
    std::chrono::milliseconds tlsHandshakeDeadline = TlsHandshakeDeadline;
    // A CONN line unanswered this long counts as a failed connection.
    std::chrono::milliseconds relayAnswerDeadline = RelayAnswerDeadline;
    std::chrono::milliseconds refusalNoticeInterval = RefusalNoticeInterval;
    std::atomic<bool> countsWatched{false};
    // The engine's one tick, every reconnectPeriod: each channel's reconnect step and
    // stalled-peer check run on it, in channel order, however many channels there are.
    QTimer *tick = nullptr;
    // True when a channel other than index writes the trace file at path now.
    std::function<bool(int index, const QString &path)> traceFileTaken;
};

// Why a channel's start (or switch-on) did not come to a running channel, and what it said.
enum class StartFailure {
    None,
    Field, // a field of the page is not a whole number (switch-on only; nothing changed)
    // A value no start can use (nothing changed): the converter's or the local TCP port outside
    // 1..65535, or TLS that cannot run as set (on a relay client, a file that is missing or
    // cannot be used; the reason names the setting).
    TcpPort,
    Unread,   // a value the start must have read from the file could not be (nothing changed)
    NoPort,   // the virtual port could be neither made nor taken over
    Listener, // the listener cannot take its port (the virtual port is held)
    // A reload's restart: a value the channel cannot run with; it runs on as it was, and the
    // reason names the value.
    NotApplied,
};
struct StartResult {
    StartFailure failure = StartFailure::None;
    QString reason; // the user's text of the failure; empty on None
    // NotApplied: the same values were refused at the reload before, and said so then.
    bool repeated = false;
    bool ok() const { return failure == StartFailure::None; }
};

// What the channel page hands over when its Enabled box becomes ticked: the text of each
// control whose value is taken then (PageTake of ChannelValues), as typed, by the control's
// object name, in table order.
using PageFields = QList<std::pair<QString, QString>>;

// One channel: a virtual serial port joined to one TCP side. It keeps what both roles share:
// its port, its settings record, its trace capture, byte counters, published view and its
// part of the engine's tick; its network side is a client side (the link and its session) or
// a server side (the listener and one record per peer), each behind ChannelSide. It lives on
// the engine's thread; only counts() and view() may be read from another.
//
// The role (Mode) and the client kind (ClientType) it runs with are taken from the record at
// StartChannel: the page may edit the record meanwhile, and the byte path and the link go on
// as started until the next start.
//
// Its story is told in parts: channel.cpp (the parts joined, the trace hooks),
// channellifecycle.cpp (load, start, switch-on, switch-off, reload), channelbytepath.cpp
// (bytes both ways, the Telnet commands of a block), clientside.cpp (the client link and its
// session), serverside.cpp (the listener's peers), channelview.cpp (what readers on other
// threads see), channelpage.cpp (the window's page).
class Channel : public QObject
{
    Q_OBJECT
    friend class ClientSide;
    friend class ServerSide;

public:
    // Bytes a connection or the port may have queued before the side ahead stops being read.
    static constexpr qint64 QueueBound = 256 * 1024;

    // index: 0 for VCP[1]; its trace writes through writer's slot index.
    Channel(int index, ChannelShared &shared, TraceWriter *writer, QObject *parent = nullptr);
    ~Channel() override;

    int index() const { return m_index; }
    // The settings record: values only. Changes take effect at the next start (the role and
    // client kind) or at once (the rest); save() writes it.
    VcpChannel &settings() { return m_settings; }
    const VcpChannel &settings() const { return m_settings; }
    // Takes the values of a load: the record is replaced, the link is back at LinkWaiting and
    // the counters at 0; the components stay. The trace follows the new record.
    void restore(const VcpChannel &values);
    // Writes the record to the settings file; a save that fails is told through problem.
    void save(const QString &settingsFile);

    // The parts, for the engine and tests; the window reaches them only through the engine.
    VirtualPort *port() const { return m_port; }
    ClientSide *client() const { return m_client; }
    ServerSide *server() const { return m_server; }
    ClientLink *link() const;
    PeerListener *listener() const;
    // The engine's tick, shared by every channel, on which ChannelTick runs.
    QTimer *tickTimer() const { return m_shared.tick; }

    // The link session's status (LinkWaiting for a server channel).
    LinkStatus status() const;
    // The role and client kind the channel runs with (as of its last start).
    ChannelMode runningMode() const { return m_runningMode; }
    ClientKind runningKind() const { return m_runningKind; }
    uint32_t bytesOut() const { return m_bytesOut; }
    uint32_t bytesIn() const { return m_bytesIn; }

    // Creates or attaches the channel's port, then opens its listener or its client link. A
    // TCP port outside 1..65535 fails before anything changes; a listener that cannot take its
    // port fails with the port held.
    StartResult StartChannel();
    // The Enabled box became ticked: takes the fields in order as setPageText does (a text
    // that is not a whole number fails there, nothing started or saved), starts the channel
    // and saves it.
    StartResult switchOn(const PageFields &fields, const QString &settingsFile);
    // The Enabled box became clear: deletes the port, closes both sockets, LinkWaiting, saves.
    void switchOff(const QString &settingsFile);
    // A re-read of the settings file, nothing saved (the file is where the values came from).
    // takeValues: none of the values the channel runs with changed but takenRunning (the
    // reload plan's names, each a value a running channel takes); the record is replaced and
    // the port, link, peers and counters go on untouched. A Trace switched is applied, and so
    // is each value taken running: a changed AllowedPeers closes the peers it now excludes, a
    // changed DataBits or Parity is told to a connected far end.
    void takeValues(const VcpChannel &values, const QStringList &takenRunning);
    // restart: values it runs with changed; the network side is closed and the channel started
    // with values, its port kept when its path stays (the local program stays connected), its
    // listener kept when its TCP port stays. Only values it can run with change a channel that
    // runs: a value no start can use (FindUnusableValue), a port that cannot be made at a new
    // path, a listener that cannot take a new TCP port leave port, link, peers and record as
    // they were, and the result (NotApplied) names the value and why; so does the channel's
    // view until its values change again.
    StartResult restart(const VcpChannel &values);
    // start: newly enabled, or enabled and not running; the record becomes values and the
    // channel starts.
    StartResult start(const VcpChannel &values);
    // stop: deletes the port, closes both sockets, LinkWaiting; the record becomes values.
    void stop(const VcpChannel &values);
    // The channel page: what it shows, and its edits as typed (each parsed here, once).
    ChannelPage page() const;
    QString portPath() const;
    // The role and the client kind: a channel whose port is held runs with the ones it started
    // with, so a change from those throws LinvarError (the record stays); a stopped channel
    // takes any.
    void setMode(ChannelMode mode);
    void setClientKind(ClientKind kind);
    // The text of the page's control (its object name) into the stored value it shows for the
    // record's client kind (ChannelValues): a whole number by the standard conversion, a text
    // kept in Windows-1251 where the record keeps it so, a name cut to its bound. A text that
    // is not a whole number, or a control that shows no stored value, throws LinvarError and
    // changes nothing.
    void setPageText(const QString &control, const QString &text);
    // A check box of the page into its flag.
    void setPageChecked(const QString &control, bool on);

    // Traced before the ports' bus reset (which the engine runs once for every port).
    void noteBusReset();

    // The traffic trace. setTrace sets Trace, switches the file on or off, saves and tells
    // traceChanged.
    void setTrace(bool on, const QString &settingsFile);
    QString traceFile() const;
    void setTraceWatched(bool watched);
    ChannelTrace *trace() const { return m_trace; }
    // Writes "LINVAR ends" when the file is on and hands what was taken to the writer.
    void endTrace();
    // The engine no longer keeps this channel (fewer channels): its trace file stops and no
    // monitor watches it. The settings file keeps its section; nothing else runs here.
    void retire();

    // What readers on any thread see: the counters as the byte path last stored them, and the
    // view as last published (a lock only to copy it).
    struct Counts {
        uint32_t bytesOut = 0; // bytes, wraps
        uint32_t bytesIn = 0;  // bytes, wraps
    };
    Counts counts() const;
    ChannelView view() const;
    // Stores the counters and the view when it differs from the last one, and tells
    // viewChanged (not for the start of an attempt alone: its end is told).
    void publish();

    // Handlers of the port's and the tick's notifications; the sides handle their sockets'.
    void ChannelRxChar(int count);
    // The local program changed the port's line from before to line.
    void ChannelLineChange(const LineSettings &line, const LineSettings &before);
    // The local program flushed (PortFlush bits).
    void ChannelFlush(unsigned what);
    // The engine's tick (ChannelShared::tick) came: the link's reconnect step, the stalled
    // peers closed, refusals held back told, the view published.
    void ChannelTick();

signals:
    void problem(const QString &message);
    // A line for the journal only (the windowless program's standard error): refused peers,
    // at most one line within refusalNoticeInterval; a peer closed for taking nothing; the
    // order of the line among the bytes lost (a limit of the kernel reached).
    void journal(const QString &line);
    void viewChanged();
    // A counter moved while countsWatched was set.
    void countsMoved();
    void traceLines(const QStringList &lines);
    void traceChanged(bool on);

private:
    void wire();
    // The network side of the role the channel runs with.
    ChannelSide &side() const;
    // Byte path.
    void resumeFromPort();
    void resumeToPort();
    // Bytes the far end sent before it went away still belong to the local program, even
    // past the port's bound: they have no later chance. readHandler reads one block of from.
    template <typename Source>
    void handOverBeforeClose(Source *from, const std::function<void()> &readHandler)
    {
        m_flushingToPort = true;
        while (from->bytesAvailable() > 0) {
            const qint64 before = from->bytesAvailable();
            readHandler();
            if (from->bytesAvailable() >= before)
                break;
        }
        m_flushingToPort = false;
    }
    // A block of from into m_netBuffer, decoded by decoder with NVT on: the data bytes at its
    // start, or -1 when nothing came.
    template <typename Source> qsizetype receive(Source *from, NvtDecoder &decoder)
    {
        const qint64 n = from->bytesAvailable();
        if (n < 1)
            return -1;
        // One buffer for every block: a fresh one per block costs an allocation each time.
        m_netBuffer.resize(n);
        const qint64 got = from->read(m_netBuffer.data(), n);
        if (got <= 0)
            return -1;
        if (!m_settings.UseNVT) {
            decoder.reset();
            return qsizetype(got);
        }
        return decoder.decode(m_netBuffer.constData(), qsizetype(got), m_netBuffer.data());
    }
    // The first count bytes of m_netBuffer to the port, traced with the peer's label (empty
    // for the link).
    // from: the peer's owner number in the queue toward the port (0: the link, or nobody's).
    void toPort(qsizetype count, const QByteArray &label, bool capture, uint64_t from = 0);
    // What from sent that still waits in the queue toward the program is dropped (a peer's
    // PURGE-DATA); every other source's bytes stay.
    void dropToPortOf(uint64_t from);
    void addBytesIn(qsizetype count);
    // Bytes for the port wait in their socket: its queue is full, or the trace lags far behind.
    bool toPortHeldBack(bool capture);
    void countsMovedHere()
    {
        if (m_shared.countsWatched.load(std::memory_order_relaxed)) [[unlikely]]
            emit countsMoved();
    }
    // Telnet: the block just decoded sent commands (its decoder's log).
    bool hasTelnetCommands() const { return !m_nvtCommands.isEmpty(); }
    // What takeTelnetCommands does with a connection's commands: send carries a negotiation's
    // answer, comPort takes a COM-PORT-OPTION sub-negotiation's payload, negotiated (may be
    // empty) looks at the negotiation after each answer, open says whether the connection is
    // still there (an answer whose send failed has closed it); label names it in the trace.
    struct TelnetHooks {
        std::function<void(const QByteArray &)> send;
        std::function<void(const QByteArray &)> comPort;
        std::function<void()> negotiated;
        std::function<bool()> open;
        QByteArray label;
    };
    // Each command of that block traced, then a negotiation answered by negotiation, RFC 2217
    // handed on, IAC IP turned into the port's interrupt character.
    void takeTelnetCommands(TelnetNegotiation &negotiation, const TelnetHooks &hooks);
    // IAC IP: the port's interrupt character to the program, after the data of its block.
    void interruptProgram(const QByteArray &label);
    void traceTelnetSent(const QByteArray &bytes, const QString &to);
    // A reload's values replace the record (restore), telling traceChanged when Trace differs.
    void takeReloaded(const VcpChannel &values);
    // The port is held, at the path name gives it now.
    bool holdsPortFor(const QString &name) const;
    // A reload's value name could not be used: told in the trace and the view, the channel
    // left as it is; values (with the globals now shared) are remembered as refused.
    StartResult refuseReload(const QString &name, const QString &why, const VcpChannel &values);
    // A port made at a new path takes the old one's place (which is deleted).
    void replacePort(VirtualPort *port);
    void wirePort();
    void closeNetworkSide();
    // Trace hooks.
    bool tracing() const;
    void traceEvent(const QString &text);
    QString traceStartText() const;
    // A frame of the line sent; to: " подключению <peer>", " всем подключениям", or empty.
    void traceFrameSent(const LineFrame &frame, const QString &to);
    void applyTrace();
    // The trace file this channel would start now: by its port name, with its number when
    // another channel's trace writes that file.
    QString ownTraceFile() const;
    void storeCounts();

    const int m_index;
    ChannelShared &m_shared;
    VcpChannel m_settings;
    VirtualPort *m_port = nullptr;
    ClientSide *m_client = nullptr;
    ServerSide *m_server = nullptr;
    ChannelTrace *m_trace = nullptr;
    // "<value>: <reason>" of the last reload's value that could not be used; empty once the
    // channel's values change again.
    QString m_notApplied;
    // What that reload asked for: the same again is refused without a word.
    struct Refusal {
        VcpChannel values;
        QString portDirectory;
        QString relayHostName;
    };
    std::optional<Refusal> m_refusedReload;

    // What the link or the peers run TLS with, read at the last start; none without TLS.
    std::optional<TlsSetup> m_tls;

    ChannelMode m_runningMode = ModeClient;
    ClientKind m_runningKind = ClientDirect;
    uint32_t m_bytesOut = 0;       // bytes, wraps
    uint32_t m_bytesIn = 0;        // bytes, wraps
    bool m_inRxChar = false;       // a port-to-network step is running
    bool m_flushingToPort = false; // a closing connection is handing over its bytes
    QByteArray m_readBuffer;
    QByteArray m_netBuffer;
    QueueRuns m_toPortRuns; // whose bytes wait in the port's queue toward the program
    QByteArray m_escapeBuffer;
    QList<QByteArray> m_nvtCommands; // consumed by the block just decoded, to be answered

    std::atomic<uint32_t> m_liveOut{0};
    std::atomic<uint32_t> m_liveIn{0};
    mutable QMutex m_viewLock; // guards m_view: written here, read from any thread
    ChannelView m_view;
    ChannelView m_toldView; // as last told by viewChanged; this thread only
};
