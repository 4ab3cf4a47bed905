#include "engine/channelengine.h"

#include "engine/channeltrace.h"
#include "engine/clientlink.h"
#include "engine/errors.h"
#include "engine/linkstatus.h"
#include "engine/nvt.h"
#include "engine/peerlistener.h"
#include "engine/trace.h"
#include "engine/tracewriter.h"
#include "engine/wholenumber.h"
#include "platform/ansicodec.h"
#include "platform/privatefile.h"
#include "platform/virtualport.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>

#include <exception>
#include <stdexcept>
#include <vector>

namespace
{

void RequireTcpPort(int32_t port, const QString &what)
{
    if (port < 1 || port > 65535)
        throw LinvarError(
            QStringLiteral("%1 %2 вне допустимого диапазона 1..65535").arg(what).arg(port));
}

// Runs f when the scope ends, however it ends (an operation that throws half-way has still
// changed what the indication shows).
template <typename F> struct AtScopeEnd {
    F f;
    ~AtScopeEnd() { f(); }
};
template <typename F> AtScopeEnd(F) -> AtScopeEnd<F>;

// Where the trace of a channel with this port name goes.
QString TraceFilePath(const QString &comName, int index)
{
    QString name = comName;
    for (QChar &ch : name) {
        if (ch == u'/' || ch.unicode() < 0x20)
            ch = u'_';
    }
    if (name.isEmpty())
        name = QStringLiteral("VCP%1").arg(index + 1);
    return UserStateDirectory() + QStringLiteral("/linvar/trace-") + name + QStringLiteral(".log");
}

} // namespace

ChannelEngine::ChannelEngine(const QString &settingsFile, QObject *parent)
    : QObject(parent), m_settingsFile(settingsFile)
{
    // The writer's reports come from its own thread; each goes to its channel's trace here.
    m_traceWriter = std::make_unique<TraceWriter>(
        [this](int slot, quint64 generation, const QString &message) {
            ChannelTrace *trace = m_trace[size_t(slot)];
            QMetaObject::invokeMethod(
                trace, [trace, generation, message] { trace->onWriterFailed(generation, message); },
                Qt::QueuedConnection);
        },
        [this](int slot) {
            ChannelTrace *trace = m_trace[size_t(slot)];
            QMetaObject::invokeMethod(
                trace, [trace] { trace->onWriterDrained(); }, Qt::QueuedConnection);
        });
    for (int i = 0; i < 2; ++i) {
        ChannelTrace *trace = new ChannelTrace(i, m_traceWriter.get(), this);
        m_trace[size_t(i)] = trace;
        connect(trace, &ChannelTrace::lines, this,
                [this, i](const QStringList &lines) { emit traceLines(i, lines); });
        connect(trace, &ChannelTrace::fileFailed, this, [this, i](const QString &message) {
            // Off for this run; the settings file keeps the user's choice for the next one.
            channel(i).Trace = false;
            updateCapture(i);
            emit problem(QStringLiteral("%1: the trace file is stopped (the channel goes on): %2")
                             .arg(channel(i).COMName, message));
            emit traceChanged(i, false);
        });
        connect(trace, &ChannelTrace::roomAgain, this, [this, i] {
            resumeFromPort(i);
            resumeToPort(i);
        });
    }
    for (int i = 0; i < 2; ++i)
        bind(i);
}

ChannelEngine::~ChannelEngine()
{
    // What the traces took reaches their files before the writer ends.
    for (int i = 0; i < 2; ++i) {
        if (m_trace[size_t(i)]->fileOn())
            m_trace[size_t(i)]->addEvent(QStringLiteral("LINVAR ends"));
        m_trace[size_t(i)]->handOver();
    }
    m_traceWriter.reset();
    // Components go with this object; their notifications must not reach a half-destroyed engine.
    for (VcpChannel &c : m_channels) {
        c.PortControl->disconnect(this);
        c.PortControl->setRxCharHandler(nullptr);
        c.Client->disconnect(this);
        c.Client->setReadyReadHandler(nullptr);
        c.Server->disconnect(this);
        c.ReconnectTimer->disconnect(this);
    }
}

void RunBlocking(QObject *target, const std::function<void()> &job)
{
    std::exception_ptr error;
    const bool sent = QMetaObject::invokeMethod(
        target,
        [&job, &error] {
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (!sent)
        throw std::runtime_error("the channel engine cannot be reached");
    if (error)
        std::rethrow_exception(error);
}

void ChannelEngine::bind(int i)
{
    VcpChannel &c = channel(i);
    c.PortControl = new VirtualPort(this);
    c.Client = new ClientLink(this);
    c.Server = new PeerListener(this);
    c.ReconnectTimer = new QTimer(this);

    // The byte path's two entry points are plain calls, not signal connections (see
    // VirtualPort::setRxCharHandler).
    c.PortControl->setRxCharHandler([this, i](int count) { ChannelRxChar(i, count); });
    connect(c.PortControl, &VirtualPort::BaudRate, this,
            [this, i](int baud) { ChannelBaudRate(i, baud); });
    connect(c.PortControl, &VirtualPort::writeDrained, this, [this, i] { resumeToPort(i); });
    connect(c.PortControl, &VirtualPort::programOpened, this,
            [this, i] { traceEvent(i, QStringLiteral("a local program opened the port")); });
    connect(c.PortControl, &VirtualPort::programClosed, this,
            [this, i] { traceEvent(i, QStringLiteral("the local program closed the port")); });

    connect(c.Client, &ClientLink::connected, this, [this, i] { ChannelClientConnect(i); });
    c.Client->setReadyReadHandler([this, i] { ChannelClientRead(i); });
    connect(c.Client, &ClientLink::disconnected, this, [this, i] { ChannelClientDisconnect(i); });
    connect(c.Client, &ClientLink::errorOccurred, this, [this, i] { ChannelClientError(i); });
    connect(c.Client, &ClientLink::bytesWritten, this, [this, i] { resumeFromPort(i); });

    connect(c.Server, &PeerListener::clientConnect, this,
            [this, i](QTcpSocket *peer) { ChannelServerClientConnect(i, peer); });
    connect(c.Server, &PeerListener::accept, this,
            [this, i](QTcpSocket *peer) { ChannelServerAccept(i, peer); });
    connect(c.Server, &PeerListener::clientRead, this,
            [this, i](QTcpSocket *peer) { ChannelServerClientRead(i, peer); });
    connect(c.Server, &PeerListener::clientError, this,
            [this, i](QTcpSocket *peer) { ChannelServerClientError(i, peer); });
    connect(c.Server, &PeerListener::bytesWritten, this, [this, i] { resumeFromPort(i); });
    connect(c.Server, &PeerListener::left, this, [this, i] {
        resumeFromPort(i);
        publish(i);
    });

    c.ReconnectTimer->setInterval(ReconnectPeriod);
    connect(c.ReconnectTimer, &QTimer::timeout, this, [this, i] { ChannelReconnectTimer(i); });
    c.ReconnectTimer->start();
}

void ChannelEngine::LoadSettings()
{
    QStringList problems;
    if (!QFileInfo::exists(m_settingsFile) && !QFileInfo(m_settingsFile).isSymLink()) {
        try {
            WriteFirstSettingsFile(m_settingsFile);
        } catch (const SettingsError &error) {
            problems.append(QString::fromUtf8(error.what()));
        }
    }
    // Our own values first: the channels need the secret word and the port directory.
    m_globals = GlobalSettings{};
    LoadOwnGlobals(m_globals, m_settingsFile, &problems);
    for (int i = 0; i < 2; ++i) {
        VcpChannel &c = channel(i);
        if (!m_globals.PortDirectory.isEmpty())
            c.PortControl->setPortDirectory(m_globals.PortDirectory);
        VcpChannel loaded =
            LoadChannelSettings(i, m_settingsFile, m_globals.DefaultSecretWord, &problems);
        // The values are the file's; the components stay the ones bound at construction.
        loaded.PortControl = c.PortControl;
        loaded.Client = c.Client;
        loaded.Server = c.Server;
        loaded.ReconnectTimer = c.ReconnectTimer;
        c = loaded;
        applyTrace(i);
    }
    LoadGlobalOptions(m_globals, m_settingsFile, &problems);
    publish(0);
    publish(1);
    // A file that cannot be read or written says so once, not once per key.
    problems.removeDuplicates();
    for (const QString &message : std::as_const(problems))
        emit problem(message);
}

ChannelEngine::StartUpReport ChannelEngine::StartEnabledChannels(AfterThrow afterThrow)
{
    StartUpReport report;
    for (const VcpChannel &c : m_channels)
        report.enabled += c.Enabled ? 1 : 0;
    if (!m_globals.CreateOnStartUp)
        return report;
    for (int i = 0; i < 2; ++i) {
        VcpChannel &c = channel(i);
        if (!c.Enabled)
            continue;
        QString failure;
        bool stop = false;
        try {
            if (StartChannel(i) == 0)
                ++report.started;
            else
                failure = QStringLiteral("%1: %2").arg(c.COMName, portError(i));
        } catch (const std::exception &error) {
            failure = QStringLiteral("%1: %2").arg(c.COMName, QString::fromUtf8(error.what()));
            stop = afterThrow == AfterThrow::Stop;
        }
        if (!failure.isEmpty()) {
            report.failures.append(failure);
            emit problem(failure);
        }
        if (stop)
            break;
    }
    return report;
}

int32_t ChannelEngine::StartChannel(int i)
{
    VcpChannel &c = channel(i);
    const AtScopeEnd published{[this, i] { publish(i); }};
    if (IsServer(c))
        RequireTcpPort(c.LocalPort, QStringLiteral("Локальный порт"));
    else if (!UsesRelay(c))
        RequireTcpPort(c.RemotePort, QStringLiteral("Порт конвертера"));

    applyTrace(i); // the port's name may have changed, and the file's with it
    VirtualPort *port = c.PortControl;
    const bool held = port->PortCreated() && port->portPath() == port->pathForName(c.COMName);
    if (!held) {
        if (port->PortCreated())
            port->Delete();
        if (!port->CreatePort(c.COMName)) {
            const QString createError = port->errorString();
            if (!port->Attach(c.COMName)) {
                // Attach speaks only of a path that is there; without one, CreatePort said why.
                const QFileInfo path(port->pathForName(c.COMName));
                m_portErrors[size_t(i)] =
                    path.exists() || path.isSymLink() ? port->errorString() : createError;
                traceEvent(i, QStringLiteral("no port: ") + m_portErrors[size_t(i)]);
                return 1;
            }
        }
    }
    if (tracing(i))
        traceEvent(i, QStringLiteral("started, port %1").arg(port->portPath()));

    if (IsServer(c)) {
        c.Server->setPort(quint16(c.LocalPort));
        try {
            c.Server->listen();
        } catch (const LinvarError &error) {
            traceEvent(i, QStringLiteral("no listener: ") + QString::fromUtf8(error.what()));
            throw;
        }
        if (tracing(i))
            traceEvent(i, QStringLiteral("listening on port %1, at most %2 peers")
                              .arg(c.LocalPort)
                              .arg(c.MaxConnection));
        return 0;
    }
    m_closingLink[size_t(i)] = true;
    c.Client->close();
    m_closingLink[size_t(i)] = false;
    if (UsesRelay(c)) {
        c.Client->setHost(m_globals.RelayHostName);
        c.Client->setPort(m_relayPort);
    } else {
        c.Client->setHost(FromAnsi(c.RemoteIP));
        c.Client->setPort(quint16(c.RemotePort));
    }
    // Status first: whenever the link reports a failure of this open, its status 3 must stand
    // so that the next tick tries again.
    c.Status = LinkConnecting;
    if (tracing(i))
        traceEvent(i, QStringLiteral("connecting to %1%2")
                          .arg(TraceEndpoint(c.Client->host(), c.Client->port()),
                               UsesRelay(c) ? QStringLiteral(" (relay)") : QString()));
    c.Client->open();
    return 0;
}

int32_t ChannelEngine::SwitchOn(int i, const PageFields &fields)
{
    VcpChannel &c = channel(i);
    const AtScopeEnd published{[this, i] { publish(i); }};
    c.Enabled = true;
    c.COMName = CutComName(fields.comName);
    if (UsesRelay(c)) {
        c.ConverterSN = ToWholeNumber(fields.address);
        c.MirvoID = ToAnsi(fields.port);
    } else {
        c.RemoteIP = ToAnsi(fields.address);
        c.RemotePort = ToWholeNumber(fields.port);
    }
    c.MaxConnection = ToWholeNumber(fields.maxConnections);
    c.LocalPort = ToWholeNumber(fields.localPort);

    const int32_t result = StartChannel(i);
    save(i);
    return result;
}

void ChannelEngine::SwitchOff(int i)
{
    VcpChannel &c = channel(i);
    c.Enabled = false;
    traceEvent(i, QStringLiteral("switched off: the port is removed, the network side closed"));
    c.PortControl->Delete();
    m_closingLink[size_t(i)] = true;
    c.Client->close();
    m_closingLink[size_t(i)] = false;
    c.Server->close();
    c.Status = LinkWaiting;
    publish(i);
    save(i);
}

void ChannelEngine::save(int i)
{
    // The switch itself has happened; a save that fails (read-only home, full disk) is told
    // and changes nothing else.
    try {
        SaveChannelSettings(channel(i), i, m_settingsFile);
    } catch (const SettingsError &error) {
        emit problem(QString::fromUtf8(error.what()));
    }
}

void ChannelEngine::ResetBus()
{
    // The button acts on every port (both channels'), as the port's operation does.
    for (int i = 0; i < 2; ++i)
        traceEvent(i, QStringLiteral("bus reset: the local programs of the ports are cut off"));
    VirtualPort::ResetBus();
}

void ChannelEngine::SetOption(const QString &name, bool value)
{
    if (name == QLatin1String("CreateOnStartUp"))
        m_globals.CreateOnStartUp = value;
    else if (name == QLatin1String("AutoRun"))
        m_globals.AutoRun = value;
    else if (name == QLatin1String("Minimize"))
        m_globals.Minimize = value;
    WriteGlobalOption(m_settingsFile, name, value);
}

void ChannelEngine::SetRelayHostName(const QString &host)
{
    m_globals.RelayHostName = host;
    WriteRelayHostName(m_settingsFile, host);
}

// ---- port to network ----

bool ChannelEngine::destinationsFull(int i)
{
    VcpChannel &c = channel(i);
    if (!IsServer(c))
        return c.Client->bytesToWrite() > QueueBound;
    bool full = false;
    for (qsizetype k = 0; k < c.Server->count(); ++k) {
        QTcpSocket *peer = c.Server->connection(k);
        QElapsedTimer &since = c.Server->fullSince(peer);
        if (peer->bytesToWrite() > QueueBound) {
            full = true;
            if (!since.isValid())
                since.start();
        } else {
            since.invalidate();
        }
    }
    return full;
}

void ChannelEngine::ChannelRxChar(int i, int count)
{
    if (count <= 0 || m_inRxChar[size_t(i)])
        return;
    // While a destination is full the bytes stay in the port; the local program is slowed
    // as by flow control, and the step runs again when the queue drains.
    if (destinationsFull(i))
        return;
    ChannelTrace *trace = m_trace[size_t(i)];
    const bool capture = trace->capturing();
    // A trace file far behind holds the bytes in the port as a full queue does.
    if (Q_UNLIKELY(capture) && trace->holdsBack())
        return;
    VcpChannel &c = channel(i);
    m_inRxChar[size_t(i)] = true;

    m_readBuffer.resize(count);
    const qint64 n = c.PortControl->Read(m_readBuffer.data(), count);
    if (Q_UNLIKELY(capture)) {
        trace->addBlock(TraceDirection::ToNetwork, {}, QByteArrayView(m_readBuffer.constData(), n));
        if (!IsServer(c) ? !c.Client->isConnected() : c.Server->count() == 0)
            trace->addEvent(QStringLiteral("%1 bytes not sent: %2")
                                .arg(n)
                                .arg(!IsServer(c) ? QStringLiteral("no link")
                                                  : QStringLiteral("no peer connected")));
    }
    const char *out = m_readBuffer.constData();
    qsizetype m = qsizetype(n);
    if (c.UseNVT) {
        // resize, not clear: clear frees the buffer, and freeing and taking back a block this
        // size every time made malloc shrink and grow the heap (brk) on each block.
        m_escapeBuffer.resize(0);
        NvtEscape(m_readBuffer.constData(), qsizetype(n), m_escapeBuffer);
        out = m_escapeBuffer.constData();
        m = m_escapeBuffer.size();
    }

    if (!IsServer(c))
        c.Client->send(out, m);
    else
        c.Server->sendToAll(out, m);
    c.BytesOut += uint32_t(m);
    m_counts[size_t(i)].bytesOut.store(c.BytesOut, std::memory_order_relaxed);
    countsMoved();
    m_inRxChar[size_t(i)] = false;
}

void ChannelEngine::resumeFromPort(int i)
{
    const qint64 waiting = channel(i).PortControl->bytesAvailable();
    if (waiting > 0)
        ChannelRxChar(i, int(waiting));
}

void ChannelEngine::ChannelBaudRate(int i, int baud)
{
    VcpChannel &c = channel(i);
    if (tracing(i))
        traceEvent(i, QStringLiteral("the local program set the speed to %1").arg(baud));
    if (!c.UseNVT)
        return;
    const QByteArray frame = SetBaudrateFrame(uint32_t(baud));
    traceFrameSent(i, uint32_t(baud));
    if (!IsServer(c))
        c.Client->send(frame);
    else
        c.Server->sendToAll(frame.constData(), frame.size());
}

// ---- network to port ----

template <typename Source>
qsizetype ChannelEngine::receive(const VcpChannel &c, Source *from, NvtDecoder &decoder)
{
    const qint64 n = from->bytesAvailable();
    if (n < 1)
        return -1;
    // One buffer for every block: a fresh one per block costs an allocation each time.
    m_netBuffer.resize(n);
    const qint64 got = from->read(m_netBuffer.data(), n);
    if (got <= 0)
        return -1;
    if (!c.UseNVT) {
        decoder.reset();
        return qsizetype(got);
    }
    return decoder.decode(m_netBuffer.constData(), qsizetype(got), m_netBuffer.data());
}

void ChannelEngine::ChannelClientRead(int i)
{
    VcpChannel &c = channel(i);
    if (c.PortControl->bytesToWrite() > QueueBound && !m_flushingToPort[size_t(i)])
        return; // resumed by the port's writeDrained
    ChannelTrace *trace = m_trace[size_t(i)];
    const bool capture = trace->capturing();
    // Bytes of a closing connection have no later chance: they are never held.
    if (Q_UNLIKELY(capture) && !m_flushingToPort[size_t(i)] && trace->holdsBack())
        return; // resumed by the trace's roomAgain
    const qsizetype d = receive(c, c.Client, c.Client->decoder());
    if (d < 0)
        return;
    if (!UsesRelay(c) || c.Status == LinkConverterConnected) {
        c.PortControl->Write(m_netBuffer.constData(), d);
        if (Q_UNLIKELY(capture) && d > 0)
            trace->addBlock(TraceDirection::ToPort, {}, QByteArrayView(m_netBuffer.constData(), d));
    } else {
        ChannelRelayReply(i, QByteArray(m_netBuffer.constData(), d));
    }
    if (Q_UNLIKELY(capture))
        traceNvtCommands(i);
    c.BytesIn += uint32_t(d);
    m_counts[size_t(i)].bytesIn.store(c.BytesIn, std::memory_order_relaxed);
    countsMoved();
}

void ChannelEngine::ChannelServerClientRead(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    if (c.PortControl->bytesToWrite() > QueueBound && !m_flushingToPort[size_t(i)])
        return;
    ChannelTrace *trace = m_trace[size_t(i)];
    const bool capture = trace->capturing();
    if (Q_UNLIKELY(capture) && !m_flushingToPort[size_t(i)] && trace->holdsBack())
        return;
    NvtDecoder *decoder = c.Server->decoder(peer);
    if (!decoder)
        return;
    const qsizetype d = receive(c, peer, *decoder);
    if (d < 0)
        return;
    c.PortControl->Write(m_netBuffer.constData(), d);
    if (Q_UNLIKELY(capture)) {
        if (d > 0)
            trace->addBlock(TraceDirection::ToPort, peerLabel(peer),
                            QByteArrayView(m_netBuffer.constData(), d));
        traceNvtCommands(i);
    }
    c.BytesIn += uint32_t(d);
    m_counts[size_t(i)].bytesIn.store(c.BytesIn, std::memory_order_relaxed);
    countsMoved();
}

void ChannelEngine::resumeToPort(int i)
{
    VcpChannel &c = channel(i);
    if (c.Client->bytesAvailable() > 0)
        ChannelClientRead(i);
    for (qsizetype k = 0; k < c.Server->count(); ++k) {
        QTcpSocket *peer = c.Server->connection(k);
        if (peer->bytesAvailable() > 0)
            ChannelServerClientRead(i, peer);
    }
}

// ---- client link ----

void ChannelEngine::sendConnLine(int i)
{
    const VcpChannel &c = channel(i);
    if (tracing(i))
        traceEvent(i, TraceConnLine(c.ConverterSN));
    channel(i).Client->send(ConnLine(c.ConverterSN, c.MirvoID));
}

void ChannelEngine::ChannelClientConnect(int i)
{
    VcpChannel &c = channel(i);
    const AtScopeEnd published{[this, i] { publish(i); }};
    if (tracing(i))
        traceEvent(i, QStringLiteral("connected to %1")
                          .arg(TraceEndpoint(c.Client->host(), c.Client->port())));
    // The value itself, not UsesRelay: only a relay client as the page writes it sends the
    // CONN line; any other non-zero type connects as a direct link would.
    if (c.ClientType == ClientRelay) {
        sendConnLine(i);
        if (c.Client->isConnected()) // a failing send has already set status 3
            c.Status = LinkTryConverter;
        return;
    }
    c.Status = LinkConnected;
    if (c.UseNVT) {
        const int baud = c.PortControl->Baudrate();
        traceFrameSent(i, uint32_t(baud));
        c.Client->send(SetBaudrateFrame(uint32_t(baud)));
    }
}

void ChannelEngine::ChannelRelayReply(int i, const QByteArray &block)
{
    VcpChannel &c = channel(i);
    const AtScopeEnd published{[this, i] { publish(i); }};
    if (tracing(i))
        traceEvent(i, TraceRelayReply(block));
    c.Status = ClassifyRelayReply(block);
    if (c.Status == LinkConverterConnected && c.UseNVT) {
        const int baud = c.PortControl->Baudrate();
        traceFrameSent(i, uint32_t(baud));
        c.Client->send(SetBaudrateFrame(uint32_t(baud)));
    }
}

template <typename Source>
void ChannelEngine::handOverBeforeClose(int i, Source *from,
                                        const std::function<void()> &readHandler)
{
    // Bytes the far end sent before it went away still belong to the local program, even
    // past the port's bound: they have no later chance.
    m_flushingToPort[size_t(i)] = true;
    while (from->bytesAvailable() > 0) {
        const qint64 before = from->bytesAvailable();
        readHandler();
        if (from->bytesAvailable() >= before)
            break;
    }
    m_flushingToPort[size_t(i)] = false;
}

void ChannelEngine::markLinkLost(int i)
{
    VcpChannel &c = channel(i);
    handOverBeforeClose(i, c.Client, [this, i] { ChannelClientRead(i); });
    c.Client->close();
    c.Status = LinkError;
    m_lostAt[size_t(i)].start();
    publish(i);
    // Bytes held back for a full link are dropped now, so the local program is not left blocked.
    resumeFromPort(i);
}

void ChannelEngine::ChannelClientError(int i)
{
    if (tracing(i)) {
        const VcpChannel &c = channel(i);
        traceEvent(i, c.Status == LinkConnecting
                          ? QStringLiteral("cannot connect to %1: %2")
                                .arg(TraceEndpoint(c.Client->host(), c.Client->port()),
                                     c.Client->errorString())
                          : QStringLiteral("lost: %1").arg(c.Client->errorString()));
    }
    markLinkLost(i);
}

void ChannelEngine::ChannelClientDisconnect(int i)
{
    if (tracing(i))
        traceEvent(i, m_closingLink[size_t(i)]
                          ? QStringLiteral("link closed")
                          : QStringLiteral("lost: the far end closed the connection"));
    markLinkLost(i);
}

void ChannelEngine::ChannelReconnectTimer(int i)
{
    VcpChannel &c = channel(i);
    if (c.Status > LinkConverterConnected) {
        sendConnLine(i);
        if (c.Client->isConnected())
            c.Status = LinkTryConverter;
    }
    if (c.Status == LinkError) {
        const qint64 waitMs = qint64(c.ReconnectTimeout) * 1000;
        const QElapsedTimer &lost = m_lostAt[size_t(i)];
        // A tick comes every second: allow for the tick landing just short of the delay.
        if (waitMs <= 1000 || !lost.isValid() || lost.elapsed() + 100 >= waitMs) {
            c.Status = LinkConnecting; // before open(), as in StartChannel
            if (tracing(i))
                traceEvent(i, QStringLiteral("reconnect: connecting to %1")
                                  .arg(TraceEndpoint(c.Client->host(), c.Client->port())));
            c.Client->open();
        }
    }
    closeStalledPeers(i);
    publish(i);
}

// ---- server listener ----

void ChannelEngine::ChannelServerClientConnect(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    // The peer's name for the trace, kept while the socket lives: it is gone from the socket
    // once it has closed.
    const QByteArray label =
        TraceEndpoint(PeerListener::peerAddress(peer), peer->peerPort()).toLatin1();
    m_peerLabels.insert(peer, label);
    connect(peer, &QObject::destroyed, this, [this, peer] { m_peerLabels.remove(peer); });
    connect(peer, &QTcpSocket::disconnected, this, [this, i, label] {
        traceEvent(i, QStringLiteral("peer %1 closed").arg(QString::fromLatin1(label)));
    });
    if (tracing(i)) {
        if (NvtDecoder *decoder = c.Server->decoder(peer))
            decoder->setCommandLog(&m_nvtCommands[size_t(i)]);
    }
    if (!c.UseNVT)
        return;
    const int baud = c.PortControl->Baudrate();
    traceFrameSent(i, uint32_t(baud), peer);
    const QByteArray frame = SetBaudrateFrame(uint32_t(baud));
    c.Server->send(peer, frame.constData(), frame.size());
}

void ChannelEngine::ChannelServerAccept(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    const bool refused = c.Server->count() > c.MaxConnection;
    if (tracing(i)) {
        const QString who = QString::fromLatin1(peerLabel(peer));
        traceEvent(
            i,
            refused
                ? QStringLiteral("peer %1 refused: %2 peers at most").arg(who).arg(c.MaxConnection)
                : QStringLiteral("peer %1 accepted (%2 of at most %3)")
                      .arg(who)
                      .arg(c.Server->count())
                      .arg(c.MaxConnection));
    }
    if (refused)
        c.Server->closeConnection(peer);
    publish(i);
}

void ChannelEngine::ChannelServerClientError(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    if (!c.Server->contains(peer))
        return;
    if (tracing(i))
        traceEvent(i, QStringLiteral("peer %1: %2")
                          .arg(QString::fromLatin1(peerLabel(peer)), peer->errorString()));
    handOverBeforeClose(i, peer, [this, i, peer] { ChannelServerClientRead(i, peer); });
    c.Server->closeConnection(peer);
    resumeFromPort(i);
    publish(i);
}

void ChannelEngine::closeStalledPeers(int i)
{
    VcpChannel &c = channel(i);
    if (c.Server->count() == 0)
        return;
    destinationsFull(i); // refreshes each peer's full-since mark
    std::vector<QTcpSocket *> stalled;
    for (qsizetype k = 0; k < c.Server->count(); ++k) {
        QTcpSocket *peer = c.Server->connection(k);
        const QElapsedTimer &since = c.Server->fullSince(peer);
        if (since.isValid() &&
            since.elapsed() >= std::chrono::milliseconds(StalledPeerTimeout).count())
            stalled.push_back(peer);
    }
    for (QTcpSocket *peer : stalled) {
        if (tracing(i))
            traceEvent(i, QStringLiteral("peer %1 closed by LINVAR: it has taken nothing for %2 s")
                              .arg(QString::fromLatin1(peerLabel(peer)))
                              .arg(std::chrono::seconds(StalledPeerTimeout).count()));
        c.Server->closeConnection(peer);
    }
    if (!stalled.empty())
        resumeFromPort(i);
}

// ---- indication ----

ChannelEngine::Counts ChannelEngine::counts(int i) const
{
    const LiveCounts &live = m_counts[size_t(i)];
    return {live.bytesOut.load(std::memory_order_relaxed),
            live.bytesIn.load(std::memory_order_relaxed)};
}

ChannelView ChannelEngine::view(int i) const
{
    const QMutexLocker lock(&m_viewLock);
    return m_views[size_t(i)];
}

void ChannelEngine::storeCounts(int i)
{
    const VcpChannel &c = channel(i);
    LiveCounts &live = m_counts[size_t(i)];
    const bool outMoved =
        live.bytesOut.exchange(c.BytesOut, std::memory_order_relaxed) != c.BytesOut;
    const bool inMoved = live.bytesIn.exchange(c.BytesIn, std::memory_order_relaxed) != c.BytesIn;
    if (outMoved || inMoved)
        countsMoved();
}

void ChannelEngine::tellCountsMoved()
{
    if (m_countsWatched.exchange(false, std::memory_order_relaxed))
        emit countsChanged();
}

void ChannelEngine::publish(int i)
{
    const VcpChannel &c = channel(i);
    // Counters set outside the byte path (a load resets them) are stored here too.
    storeCounts(i);
    ChannelView now;
    now.enabled = c.Enabled;
    now.comName = c.COMName;
    now.portCreated = c.PortControl->PortCreated();
    now.listening = c.Server->isListening();
    now.status = c.Status;
    now.peers = c.Server->peerRows();
    {
        const QMutexLocker lock(&m_viewLock);
        m_views[size_t(i)] = now;
    }
    // An attempt under way (Connecting, Try connect to Converter) is not told by itself: it
    // ends within moments, and its end is told. So a link that is refused and retried each
    // second, in and out of Connecting, wakes no reader.
    ChannelView &told = m_toldViews[size_t(i)];
    if (now == told)
        return;
    if (now.status == LinkConnecting || now.status == LinkTryConverter) {
        ChannelView before = now;
        before.status = told.status;
        if (before == told)
            return;
    }
    told = std::move(now);
    // Outside the lock: a receiver connected directly may read the view at once.
    emit viewChanged(i);
}

// ---- traffic trace ----

bool ChannelEngine::tracing(int i) const
{
    return m_trace[size_t(i)]->capturing();
}

void ChannelEngine::traceEvent(int i, const QString &text)
{
    if (m_trace[size_t(i)]->capturing())
        m_trace[size_t(i)]->addEvent(text);
}

void ChannelEngine::traceFrameSent(int i, uint32_t baud, const QTcpSocket *peer)
{
    if (!tracing(i))
        return;
    QString to;
    if (peer)
        to = QStringLiteral(" to peer ") + QString::fromLatin1(peerLabel(peer));
    else if (IsServer(channel(i)))
        to = QStringLiteral(" to every peer");
    traceEvent(i, QStringLiteral("SET-BAUDRATE %1 sent%2").arg(baud).arg(to));
}

void ChannelEngine::traceNvtCommands(int i)
{
    QList<QByteArray> &commands = m_nvtCommands[size_t(i)];
    if (commands.isEmpty())
        return;
    for (const QByteArray &command : std::as_const(commands))
        traceEvent(i, TraceNvtCommand(command));
    commands.clear();
}

QByteArray ChannelEngine::peerLabel(const QTcpSocket *peer) const
{
    return m_peerLabels.value(peer);
}

QString ChannelEngine::traceFile(int i) const
{
    const ChannelTrace *trace = m_trace[size_t(i)];
    return trace->fileOn() ? trace->path() : TraceFilePath(channel(i).COMName, i);
}

QString ChannelEngine::traceStartText(int i) const
{
    const VcpChannel &c = channel(i);
    QString role;
    if (IsServer(c))
        role = QStringLiteral("server on port %1, at most %2 peers")
                   .arg(c.LocalPort)
                   .arg(c.MaxConnection);
    else if (UsesRelay(c))
        role = QStringLiteral("client of converter %1 through the relay %2")
                   .arg(uint32_t(c.ConverterSN))
                   .arg(TraceEndpoint(m_globals.RelayHostName, m_relayPort));
    else
        role = QStringLiteral("client of %1")
                   .arg(TraceEndpoint(FromAnsi(c.RemoteIP), quint16(c.RemotePort)));
    const int offset = QDateTime::currentDateTime().offsetFromUtc() / 60;
    const QString zone = QStringLiteral("UTC%1%2:%3")
                             .arg(QChar(offset < 0 ? u'-' : u'+'))
                             .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("trace of %1 (VCP[%2]) started: %3, NVT %4, %5; times are local, %6")
        .arg(c.COMName)
        .arg(i + 1)
        .arg(role, c.UseNVT ? QStringLiteral("on") : QStringLiteral("off"),
             c.PortControl && c.PortControl->PortCreated()
                 ? QStringLiteral("port ") + c.PortControl->portPath()
                 : QStringLiteral("not running"),
             zone);
}

void ChannelEngine::applyTrace(int i)
{
    ChannelTrace *trace = m_trace[size_t(i)];
    if (!channel(i).Trace) {
        if (trace->fileOn()) {
            trace->addEvent(QStringLiteral("trace stopped"));
            trace->stopFile();
        }
    } else {
        const QString path = TraceFilePath(channel(i).COMName, i);
        if (trace->path() != path) {
            if (trace->fileOn())
                trace->addEvent(QStringLiteral("trace goes on in %1").arg(path));
            trace->startFile(path);
            trace->addEvent(traceStartText(i));
        }
    }
    updateCapture(i);
}

void ChannelEngine::updateCapture(int i)
{
    VcpChannel &c = channel(i);
    QList<QByteArray> *log = tracing(i) ? &m_nvtCommands[size_t(i)] : nullptr;
    if (!log)
        m_nvtCommands[size_t(i)].clear();
    if (c.Client)
        c.Client->decoder().setCommandLog(log);
    if (c.Server) {
        for (qsizetype k = 0; k < c.Server->count(); ++k) {
            if (NvtDecoder *decoder = c.Server->decoder(c.Server->connection(k)))
                decoder->setCommandLog(log);
        }
    }
}

void ChannelEngine::SetTrace(int i, bool on)
{
    channel(i).Trace = on;
    applyTrace(i);
    save(i);
    emit traceChanged(i, on);
}

void ChannelEngine::setTraceWatched(int i, bool watched)
{
    m_trace[size_t(i)]->setWatched(watched);
    updateCapture(i);
}

void ChannelEngine::setTraceFileBound(qint64 bytes)
{
    m_traceWriter->setFileBound(bytes);
}

void ChannelEngine::setTraceBacklogBounds(qint64 high, qint64 low)
{
    for (ChannelTrace *trace : m_trace)
        trace->setBacklogBounds(high, low);
}
