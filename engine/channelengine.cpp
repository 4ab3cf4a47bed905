#include "engine/channelengine.h"

#include "engine/clientlink.h"
#include "engine/errors.h"
#include "engine/linkstatus.h"
#include "engine/nvt.h"
#include "engine/peerlistener.h"
#include "engine/wholenumber.h"
#include "platform/ansicodec.h"
#include "platform/virtualport.h"

#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>

#include <exception>
#include <stdexcept>
#include <vector>

namespace {

void RequireTcpPort(int32_t port, const QString &what)
{
    if (port < 1 || port > 65535)
        throw LinvarError(QStringLiteral("%1 %2 вне допустимого диапазона 1..65535").arg(what).arg(port));
}

// Runs f when the scope ends, however it ends (an operation that throws half-way has still
// changed what the indication shows).
template <typename F> struct AtScopeEnd {
    F f;
    ~AtScopeEnd() { f(); }
};

} // namespace

ChannelEngine::ChannelEngine(const QString &settingsFile, QObject *parent)
    : QObject(parent), m_settingsFile(settingsFile)
{
    for (int i = 0; i < 2; ++i)
        bind(i);
}

ChannelEngine::~ChannelEngine()
{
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
    connect(c.PortControl, &VirtualPort::BaudRate, this, [this, i](int baud) { ChannelBaudRate(i, baud); });
    connect(c.PortControl, &VirtualPort::writeDrained, this, [this, i] { resumeToPort(i); });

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
                return 1;
            }
        }
    }

    if (IsServer(c)) {
        c.Server->setPort(quint16(c.LocalPort));
        c.Server->listen();
        return 0;
    }
    c.Client->close();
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
    c.PortControl->Delete();
    c.Client->close();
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
    VcpChannel &c = channel(i);
    m_inRxChar[size_t(i)] = true;

    m_readBuffer.resize(count);
    const qint64 n = c.PortControl->Read(m_readBuffer.data(), count);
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
    if (!c.UseNVT)
        return;
    const QByteArray frame = SetBaudrateFrame(uint32_t(baud));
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
    const qsizetype d = receive(c, c.Client, c.Client->decoder());
    if (d < 0)
        return;
    if (!UsesRelay(c) || c.Status == LinkConverterConnected)
        c.PortControl->Write(m_netBuffer.constData(), d);
    else
        ChannelRelayReply(i, QByteArray(m_netBuffer.constData(), d));
    c.BytesIn += uint32_t(d);
    m_counts[size_t(i)].bytesIn.store(c.BytesIn, std::memory_order_relaxed);
    countsMoved();
}

void ChannelEngine::ChannelServerClientRead(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    if (c.PortControl->bytesToWrite() > QueueBound && !m_flushingToPort[size_t(i)])
        return;
    NvtDecoder *decoder = c.Server->decoder(peer);
    if (!decoder)
        return;
    const qsizetype d = receive(c, peer, *decoder);
    if (d < 0)
        return;
    c.PortControl->Write(m_netBuffer.constData(), d);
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
    channel(i).Client->send(ConnLine(c.ConverterSN, c.MirvoID));
}

void ChannelEngine::ChannelClientConnect(int i)
{
    VcpChannel &c = channel(i);
    const AtScopeEnd published{[this, i] { publish(i); }};
    // The value itself, not UsesRelay: only a relay client as the page writes it sends the
    // CONN line; any other non-zero type connects as a direct link would.
    if (c.ClientType == ClientRelay) {
        sendConnLine(i);
        if (c.Client->isConnected()) // a failing send has already set status 3
            c.Status = LinkTryConverter;
        return;
    }
    c.Status = LinkConnected;
    if (c.UseNVT)
        c.Client->send(SetBaudrateFrame(uint32_t(c.PortControl->Baudrate())));
}

void ChannelEngine::ChannelRelayReply(int i, const QByteArray &block)
{
    VcpChannel &c = channel(i);
    const AtScopeEnd published{[this, i] { publish(i); }};
    c.Status = ClassifyRelayReply(block);
    if (c.Status == LinkConverterConnected && c.UseNVT)
        c.Client->send(SetBaudrateFrame(uint32_t(c.PortControl->Baudrate())));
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
    markLinkLost(i);
}

void ChannelEngine::ChannelClientDisconnect(int i)
{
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
    if (!c.UseNVT)
        return;
    const QByteArray frame = SetBaudrateFrame(uint32_t(c.PortControl->Baudrate()));
    c.Server->send(peer, frame.constData(), frame.size());
}

void ChannelEngine::ChannelServerAccept(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    if (c.Server->count() > c.MaxConnection)
        c.Server->closeConnection(peer);
    publish(i);
}

void ChannelEngine::ChannelServerClientError(int i, QTcpSocket *peer)
{
    VcpChannel &c = channel(i);
    if (!c.Server->contains(peer))
        return;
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
        if (since.isValid() && since.elapsed() >= std::chrono::milliseconds(StalledPeerTimeout).count())
            stalled.push_back(peer);
    }
    for (QTcpSocket *peer : stalled)
        c.Server->closeConnection(peer);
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
        if (m_views[size_t(i)] != now)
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
