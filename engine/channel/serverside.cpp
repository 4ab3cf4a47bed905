// The server side of a channel: its peers joining (named for the trace, told the port's line
// when NVT is on), taken or refused by the channel's MaxConnection, strangers refused by its
// allowed list before they join (counted, traced, told to the journal at a limited rate),
// leaving on an error after handing what they sent to the port, answered when they speak
// Telnet or RFC 2217, and closed when they take nothing for the stalled-peer timeout while the
// others wait. What the port sends goes to every peer.

#include "engine/channel/serverside.h"

#include "engine/channel/channel.h"
#include "engine/errors.h"
#include "engine/net/clientlink.h"
#include "engine/net/peerlistener.h"
#include "engine/net/tcpoptions.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/virtualport.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>

#include <unistd.h>

namespace
{
int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

qint64 ServerPeer::queued() const
{
    qint64 inSocket = socket->bytesToWrite();
    if (const auto *tls = qobject_cast<const QSslSocket *>(socket))
        inSocket += tls->encryptedBytesToWrite();
    return waitingOut() + inSocket;
}

ServerSide::ServerSide(Channel &channel)
    : QObject(&channel), m_ch(channel), m_listener(new PeerListener(this)),
      m_refusalNotice(ChannelShared::RefusalNoticeInterval)
{
    connect(m_listener, &PeerListener::admitted, this, &ServerSide::adopt);
    connect(m_listener, &PeerListener::refused, this, &ServerSide::ChannelServerRefused);
    connect(m_listener, &PeerListener::acceptPaused, this, [this](const QString &message) {
        m_ch.traceEvent(message);
        emit m_ch.problem(m_ch.m_settings.COMName + QStringLiteral(": ") + message);
    });
}

ServerSide::~ServerSide()
{
    // The sockets are this object's children; no notification of theirs may reach it while
    // it is being destroyed.
    for (auto &peer : m_peers)
        peer->socket->disconnect(this);
    for (auto &hand : m_handshakes)
        hand->socket->disconnect(this);
    m_listener->disconnect(this);
}

QTcpSocket *ServerSide::connection(qsizetype index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    return m_peers[size_t(index)]->socket;
}

qint64 ServerSide::queued(qsizetype index) const
{
    return index < 0 || index >= count() ? 0 : m_peers[size_t(index)]->queued();
}

QStringList ServerSide::peerRows() const
{
    QStringList rows;
    rows.reserve(count());
    for (const auto &peer : m_peers)
        rows << PeerListener::peerAddress(peer->socket).toString() + QLatin1Char(':') +
                    QString::number(peer->socket->peerPort());
    return rows;
}

ServerPeer *ServerSide::find(const QTcpSocket *socket)
{
    const auto it = std::find_if(m_peers.begin(), m_peers.end(),
                                 [socket](const auto &peer) { return peer->socket == socket; });
    return it == m_peers.end() ? nullptr : it->get();
}

bool ServerSide::contains(const QTcpSocket *socket) const
{
    return std::any_of(m_peers.begin(), m_peers.end(),
                       [socket](const auto &peer) { return peer->socket == socket; });
}

// ---- start and stop ----

StartResult ServerSide::start(const VcpChannel &c)
{
    m_listener->setPort(quint16(c.LocalPort));
    m_listener->setAddress(c.LocalAddress);
    m_refused = 0; // counted from each start
    const PeerAllowList allowed = ParseAllowedPeers(c.AllowedPeers);
    // A start finds no peer listed, so the list excludes none here.
    m_listener->setAllowed(allowed);
    try {
        m_listener->listen();
    } catch (const LinvarError &error) {
        const QString why = QString::fromUtf8(error.what());
        m_ch.traceEvent(QStringLiteral("приём подключений не открыт: ") + why);
        return {StartFailure::Listener, why};
    }
    if (m_ch.tracing()) {
        QString text = QStringLiteral("приём подключений на порту %1").arg(c.LocalPort);
        if (!c.LocalAddress.trimmed().isEmpty())
            text += QStringLiteral(" (адрес %1)").arg(m_listener->listenAddress().toString());
        text += QStringLiteral(", подключений не более %1").arg(c.MaxConnection);
        if (allowed.unreadable())
            text += QStringLiteral(", не принимается никто: список разрешённых не читается (%1)")
                        .arg(allowed.errors.join(QStringLiteral("; ")));
        else if (!allowed.everyone())
            text += QStringLiteral(", принимаются только %1").arg(c.AllowedPeers.simplified());
        m_ch.traceEvent(text);
    }
    return {};
}

void ServerSide::closePeers()
{
    dropHandshakes();
    while (!m_peers.empty())
        closePeer(m_peers.front()->socket);
}

void ServerSide::close()
{
    m_listener->close();
    closePeers();
}

void ServerSide::dropHandshakes()
{
    for (const auto &hand : m_handshakes) {
        hand->socket->disconnect(this);
        hand->socket->abort();
        hand->socket->deleteLater();
    }
    m_handshakes.clear();
}

// ---- peers joining and leaving ----

QTcpSocket *ServerSide::makeSocket(qintptr descriptor)
{
    QTcpSocket *socket = m_ch.m_tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return nullptr;
    }
    return socket;
}

void ServerSide::adopt(qintptr descriptor)
{
    QTcpSocket *socket = makeSocket(descriptor);
    if (!socket)
        return;
    socket->setReadBufferSize(ClientLink::ReadAhead);
    ApplyLinkSocketOptions(socket);
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        shakeHands(tls);
    else
        join(socket);
}

// ---- a TLS peer before it joins ----

void ServerSide::shakeHands(QSslSocket *socket)
{
    auto record = std::make_unique<Handshake>();
    record->socket = socket;
    record->label = TraceEndpoint(PeerListener::peerAddress(socket), socket->peerPort()).toLatin1();
    record->since.start();
    m_handshakes.push_back(std::move(record));
    ApplyTlsSetup(*socket, *m_ch.m_tls);
    // Nothing of it is read before it joins: not a byte of a peer that fails reaches the port.
    connect(socket, &QSslSocket::sslErrors, this, [this, socket](const QList<QSslError> &errors) {
        Handshake *hand = findHandshake(socket);
        if (!hand)
            return;
        const QString why = TlsVerdict(*m_ch.m_tls, errors, socket->peerCertificate());
        if (why.isEmpty())
            socket->ignoreSslErrors();
        else // not ignored: errorOccurred follows
            hand->failure = TlsRefusalText(why, socket->peerCertificate());
    });
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        const QSslCertificate peer = socket->peerCertificate();
        if (const QString why = TlsVerdict(*m_ch.m_tls, {}, peer); !why.isEmpty()) {
            refuseHandshake(socket, TlsRefusalText(why, peer));
            return;
        }
        Handshake *hand = findHandshake(socket);
        if (!hand)
            return;
        const QByteArray label = hand->label;
        std::erase_if(m_handshakes, [socket](const auto &h) { return h->socket == socket; });
        socket->disconnect(this);
        if (m_ch.tracing())
            m_ch.traceEvent(QStringLiteral("подключение %1: %2")
                                .arg(QString::fromLatin1(label), TlsSessionText(*socket)));
        join(socket);
        if (contains(socket) && socket->bytesAvailable() > 0)
            ChannelServerClientRead(socket);
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
        const Handshake *hand = findHandshake(socket);
        if (hand)
            refuseHandshake(socket, hand->failure.isEmpty()
                                        ? TlsRefusalText(socket->errorString(), QSslCertificate())
                                        : hand->failure);
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        refuseHandshake(socket,
                        TlsRefusalText(QStringLiteral("другая сторона закрыла соединение во "
                                                      "время согласования"),
                                       QSslCertificate()));
    });
    socket->startServerEncryption();
}

ServerSide::Handshake *ServerSide::findHandshake(const QSslSocket *socket)
{
    for (const auto &hand : m_handshakes)
        if (hand->socket == socket)
            return hand.get();
    return nullptr;
}

void ServerSide::refuseHandshake(QSslSocket *socket, const QString &why)
{
    const Handshake *hand = findHandshake(socket);
    if (!hand)
        return;
    const QString who = QString::fromLatin1(hand->label);
    std::erase_if(m_handshakes, [socket](const auto &h) { return h->socket == socket; });
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    // Counted and told to the journal as the strangers the allowed list refuses are.
    ++m_refused;
    m_lastRefusal = who + QStringLiteral(": ") + why;
    m_ch.traceEvent(QStringLiteral("подключение %1 отклонено: %2").arg(who, why));
    m_refusalNotice.setInterval(m_ch.m_shared.refusalNoticeInterval);
    tellRefusals(m_refusalNotice.note(SteadyMs()));
}

void ServerSide::closeSlowHandshakes()
{
    std::vector<QSslSocket *> slow;
    for (const auto &hand : m_handshakes)
        if (hand->since.elapsed() >= m_ch.m_shared.tlsHandshakeDeadline.count())
            slow.push_back(hand->socket);
    for (QSslSocket *socket : slow)
        refuseHandshake(socket,
                        TlsRefusalText(QStringLiteral("согласование TLS не закончено за %1")
                                           .arg(TraceSpan(m_ch.m_shared.tlsHandshakeDeadline)),
                                       QSslCertificate()));
}

// ---- peers joining and leaving ----

void ServerSide::join(QTcpSocket *socket)
{
    auto record = std::make_unique<ServerPeer>();
    record->socket = socket;
    record->id = m_nextId++;
    // The peer's name for the trace, kept while the record lives: it is gone from the socket
    // once it has closed.
    record->label = TraceEndpoint(PeerListener::peerAddress(socket), socket->peerPort()).toLatin1();
    ServerPeer &peer = *record;
    m_peers.push_back(std::move(record));
    connect(socket, &QTcpSocket::readyRead, this,
            [this, socket] { ChannelServerClientRead(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket] { ChannelServerClientError(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { onBytesWritten(socket); });
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this,
                [this, socket] { onBytesWritten(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        forget(socket);
        socket->disconnect(this);
        socket->deleteLater();
        m_ch.resumeFromPort();
        m_ch.publish();
    });
    // Told however the peer goes, also when this side closes it.
    connect(socket, &QTcpSocket::disconnected, &m_ch, [&ch = m_ch, label = peer.label] {
        ch.traceEvent(QStringLiteral("подключение %1 закрыто").arg(QString::fromLatin1(label)));
    });
    ChannelServerClientConnect(peer);
    // The greeting may already have closed the connection.
    if (contains(socket))
        ChannelServerAccept(socket);
}

void ServerSide::ChannelServerClientConnect(ServerPeer &peer)
{
    // Every Telnet command the peer sends is kept for an answer.
    peer.decoder.setCommandLog(&m_ch.m_nvtCommands);
    if (!m_ch.m_settings.UseNVT)
        return;
    const LineSettings line = m_ch.m_port->line();
    QTcpSocket *socket = peer.socket;
    sendFrames(peer, line, LineFrames(line, NothingTold), false);
    // Offered as a console server does: a telnet client then leaves the echo to the port's
    // terminal and sends each key as typed; an RFC 2217 client or a raw peer loses nothing.
    ServerPeer *still = find(socket);
    if (!still)
        return;
    QByteArray offers;
    for (const TelnetOffer &offer : ServerPeerOffers)
        offers += still->negotiation.offer(offer.verb, offer.option);
    sendTelnet(socket, offers);
}

void ServerSide::ChannelServerAccept(QTcpSocket *socket)
{
    const int most = m_ch.m_settings.MaxConnection;
    const bool refused = count() > most;
    if (m_ch.tracing()) {
        const QString who = QString::fromLatin1(find(socket)->label);
        m_ch.traceEvent(refused
                            ? QStringLiteral("подключение %1 отклонено: подключений не более %2")
                                  .arg(who)
                                  .arg(most)
                            : QStringLiteral("подключение %1 принято (%2 из %3 возможных)")
                                  .arg(who)
                                  .arg(count())
                                  .arg(most));
    }
    if (refused)
        closePeer(socket);
    m_ch.publish();
}

void ServerSide::forget(QTcpSocket *socket)
{
    std::erase_if(m_peers, [socket](const auto &peer) { return peer->socket == socket; });
}

void ServerSide::closePeer(QTcpSocket *socket)
{
    if (!contains(socket))
        return;
    forget(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void ServerSide::ChannelServerClientError(QTcpSocket *socket)
{
    const ServerPeer *peer = find(socket);
    if (!peer)
        return;
    if (m_ch.tracing())
        m_ch.traceEvent(QStringLiteral("подключение %1: %2")
                            .arg(QString::fromLatin1(peer->label), socket->errorString()));
    m_ch.handOverBeforeClose(socket, [this, socket] { ChannelServerClientRead(socket); });
    closePeer(socket);
    m_ch.resumeFromPort();
    m_ch.publish();
}

void ServerSide::ChannelServerRefused(const QHostAddress &address, quint16 port, PeerVerdict why)
{
    ++m_refused;
    m_lastRefusal = TraceEndpoint(address, port) + QStringLiteral(": ") + PeerRefusalText(why);
    m_ch.traceEvent(QStringLiteral("подключение %1 отклонено: %2")
                        .arg(TraceEndpoint(address, port), PeerRefusalText(why)));
    // The page and the tray see the count at the next tick's publish: a storm of strangers
    // wakes no reader more than once a tick.
    m_refusalNotice.setInterval(m_ch.m_shared.refusalNoticeInterval);
    tellRefusals(m_refusalNotice.note(SteadyMs()));
}

void ServerSide::tellRefusals(int64_t count)
{
    if (count > 0)
        emit m_ch.journal(PeerRefusalsText(m_ch.m_settings.COMName, count, m_lastRefusal));
}

void ServerSide::tellHeldRefusals()
{
    m_refusalNotice.setInterval(m_ch.m_shared.refusalNoticeInterval);
    tellRefusals(m_refusalNotice.due(SteadyMs()));
}

void ServerSide::applyAllowedPeers()
{
    const PeerAllowList allowed = ParseAllowedPeers(m_ch.m_settings.AllowedPeers);
    m_listener->setAllowed(allowed);
    QList<QTcpSocket *> excluded;
    for (const auto &peer : m_peers) {
        if (JudgePeer(allowed, peer->socket->peerAddress()) != PeerVerdict::Admitted)
            excluded << peer->socket;
    }
    // Closed as they are: what such a peer sent and the port has not taken yet goes with it.
    for (QTcpSocket *socket : std::as_const(excluded)) {
        const QString why = PeerRefusalText(JudgePeer(allowed, socket->peerAddress()));
        const QString who = QString::fromLatin1(find(socket)->label);
        m_ch.traceEvent(QStringLiteral("подключение %1 закрыто: %2").arg(who, why));
        emit m_ch.journal(QStringLiteral("%1: подключение %2 закрыто: %3")
                              .arg(m_ch.m_settings.COMName, who, why));
        closePeer(socket);
    }
    if (!excluded.isEmpty()) {
        m_ch.resumeFromPort();
        m_ch.publish();
    }
}

void ServerSide::closeStalledPeers()
{
    if (m_peers.empty())
        return;
    room(); // refreshes each peer's full-since mark
    const auto timeout = m_ch.m_shared.stalledPeerTimeout;
    std::vector<QTcpSocket *> stalled;
    std::vector<QTcpSocket *> suspended;
    for (const auto &peer : m_peers) {
        if (peer->fullSince.isValid() && peer->fullSince.elapsed() >= timeout.count())
            stalled.push_back(peer->socket);
        else if (peer->suspendedSince.isValid() &&
                 peer->suspendedSince.elapsed() >= timeout.count())
            suspended.push_back(peer->socket);
    }
    for (QTcpSocket *socket : suspended) {
        if (m_ch.tracing())
            m_ch.traceEvent(QStringLiteral("подключение %1 закрыто LINVAR: оно приостановило "
                                           "приём (FLOWCONTROL-SUSPEND) дольше %2 с")
                                .arg(QString::fromLatin1(find(socket)->label))
                                .arg(QString::number(double(timeout.count()) / 1000.0)));
        closePeer(socket);
    }
    if (!suspended.empty() && stalled.empty())
        m_ch.resumeFromPort();
    for (QTcpSocket *socket : stalled) {
        if (m_ch.tracing())
            m_ch.traceEvent(
                QStringLiteral("подключение %1 закрыто LINVAR: оно ничего не принимало %2 с")
                    .arg(QString::fromLatin1(find(socket)->label))
                    .arg(QString::number(double(timeout.count()) / 1000.0)));
        closePeer(socket);
    }
    if (!stalled.empty())
        m_ch.resumeFromPort();
}

void ServerSide::tick()
{
    closeSlowHandshakes();
    closeStalledPeers();
    tellHeldRefusals();
}

// ---- port to peers ----

bool ServerSide::room()
{
    bool full = false;
    for (const auto &peer : m_peers) {
        if (peer->queued() > Channel::QueueBound) {
            full = true;
            if (!peer->fullSince.isValid())
                peer->fullSince.start();
        } else {
            peer->fullSince.invalidate();
        }
    }
    return !full;
}

QString ServerSide::nobodyText() const
{
    return m_peers.empty() ? QStringLiteral("нет подключений") : QString();
}

void ServerSide::sendTo(QTcpSocket *socket, const char *data, qsizetype count, uint64_t owner)
{
    if (count <= 0 || socket->state() != QAbstractSocket::ConnectedState)
        return;
    ServerPeer *peer = find(socket);
    if (!peer)
        return;
    peer->sent += count;
    // Straight to the kernel while nothing waits before it (the byte path's usual case); what
    // it does not take waits in the peer's own queue beyond the socket's HandOff.
    qsizetype taken = 0;
    if (peer->waitingOut() == 0 && !peer->comPort.suspended) {
        taken = SendUpTo(socket, data, count, ServerPeer::HandOff);
        // A send that failed has closed the peer, and its record with it.
        peer = find(socket);
        if (!peer)
            return;
    }
    if (taken < count) {
        if (peer->outHead > 0 && peer->outHead >= peer->out.size() / 2) {
            peer->out.remove(0, peer->outHead);
            peer->outHead = 0;
        }
        peer->out.append(data + taken, count - taken);
        peer->outRuns.append(owner, count - taken);
    }
}

void ServerSide::pump(QTcpSocket *socket)
{
    for (int round = 0; round < 64; ++round) {
        ServerPeer *peer = find(socket);
        if (!peer || peer->comPort.suspended || peer->waitingOut() == 0)
            return;
        const qsizetype n = SendUpTo(socket, peer->out.constData() + peer->outHead,
                                     peer->waitingOut(), ServerPeer::HandOff);
        peer = find(socket);
        if (!peer || n <= 0)
            return;
        peer->outHead += n;
        peer->outRuns.sync(peer->waitingOut());
        if (peer->waitingOut() == 0) {
            peer->out.clear();
            peer->outHead = 0;
        }
    }
}

void ServerSide::onBytesWritten(QTcpSocket *socket)
{
    pump(socket);
    m_ch.resumeFromPort();
    ServerPeer *peer = find(socket);
    if (peer && peer->queued() <= ConnectionQueueBound && socket->bytesAvailable() > 0)
        ChannelServerClientRead(socket);
}

void ServerSide::send(const char *data, qsizetype count)
{
    // A peer that a send closes gets nothing more, and the ones after it still get their turn.
    std::vector<QPointer<QTcpSocket>> peers;
    peers.reserve(m_peers.size());
    for (const auto &peer : m_peers)
        peers.emplace_back(peer->socket);
    for (const auto &peer : peers) {
        if (peer && contains(peer))
            sendTo(peer, data, count, ServerPeer::Data);
    }
}

void ServerSide::purge(const LineFrame &frame)
{
    m_ch.traceFrameSent(frame, QStringLiteral(" всем подключениям"));
    send(frame.bytes.constData(), frame.bytes.size());
}

void ServerSide::tellLine(const LineSettings &portLine)
{
    // Every peer, in the order of acceptance. They are normally told the same, and then the
    // trace says so once.
    std::vector<QPointer<QTcpSocket>> peers;
    std::vector<QList<LineFrame>> frames;
    for (const auto &peer : m_peers) {
        peers.emplace_back(peer->socket);
        frames.push_back(LineFrames(portLine, peer->told));
    }
    const bool alike = std::all_of(frames.begin(), frames.end(), [&](const QList<LineFrame> &f) {
        return f.size() == frames.front().size() &&
               std::equal(
                   f.begin(), f.end(), frames.front().begin(),
                   [](const LineFrame &a, const LineFrame &b) { return a.bytes == b.bytes; });
    });
    if (alike && !frames.empty()) {
        for (const LineFrame &frame : frames.front())
            m_ch.traceFrameSent(frame, QStringLiteral(" всем подключениям"));
    }
    for (size_t k = 0; k < peers.size(); ++k) {
        if (ServerPeer *peer = peers[k] ? find(peers[k]) : nullptr)
            sendFrames(*peer, portLine, frames[k], alike);
    }
}

void ServerSide::sendFrames(ServerPeer &peer, const LineSettings &line,
                            const QList<LineFrame> &frames, bool traced)
{
    peer.told = line;
    QTcpSocket *socket = peer.socket;
    for (const LineFrame &frame : frames) {
        // A send that failed has closed the peer, and its record with it.
        ServerPeer *still = find(socket);
        if (!still)
            return;
        if (!traced)
            traceFrame(frame, *still);
        sendTo(socket, frame.bytes.constData(), frame.bytes.size());
    }
}

void ServerSide::traceFrame(const LineFrame &frame, const ServerPeer &peer)
{
    if (m_ch.tracing())
        m_ch.traceFrameSent(frame,
                            QStringLiteral(" подключению ") + QString::fromLatin1(peer.label));
}

// ---- peers to port ----

void ServerSide::ChannelServerClientRead(QTcpSocket *socket)
{
    const bool capture = m_ch.m_trace->capturing();
    if (m_ch.toPortHeldBack(capture))
        return;
    ServerPeer *peer = find(socket);
    if (!peer)
        return;
    // A peer whose own queue is past the bound is not read: its questions wait in TCP until
    // it takes its answers (read again by onBytesWritten). Bytes of a closing peer are read.
    if (peer->queued() > ConnectionQueueBound && !m_ch.m_flushingToPort)
        return;
    const qsizetype d = m_ch.receive(socket, peer->decoder);
    if (d < 0)
        return;
    m_ch.toPort(d, peer->label, capture, peer->id);
    if (m_ch.hasTelnetCommands())
        m_ch.takeTelnetCommands(
            peer->negotiation,
            {.send = [this, socket](const QByteArray &bytes) { sendTelnet(socket, bytes); },
             .comPort = [this, socket](const QByteArray &payload) { answerPeer(socket, payload); },
             // A terminal's stream is NVT text; an RFC 2217 client's or a raw peer's binary.
             .negotiated =
                 [this, socket] {
                     if (ServerPeer *p = find(socket))
                         p->decoder.setTextMode(IsTextPeer(p->negotiation));
                 },
             .open = [this, socket] { return contains(socket); },
             .label = peer->label});
    m_ch.addBytesIn(d);
}

void ServerSide::resume()
{
    for (qsizetype k = 0; k < count(); ++k) {
        QTcpSocket *socket = connection(k);
        if (socket->bytesAvailable() > 0)
            ChannelServerClientRead(socket);
    }
}

// ---- Telnet and RFC 2217 ----

void ServerSide::sendTelnet(QTcpSocket *socket, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_ch.tracing())
        m_ch.traceTelnetSent(bytes, QStringLiteral(" подключению ") +
                                        QString::fromLatin1(find(socket)->label));
    sendTo(socket, bytes.constData(), bytes.size());
}

void ServerSide::answerPeer(QTcpSocket *socket, const QByteArray &payload)
{
    ServerPeer *peer = find(socket);
    if (!peer)
        return;
    // The port takes what a pseudo-terminal can be given by this side: the speed, which the
    // local program then reads (once no program holds the port: see setBaudrate). Its stop
    // bits and flow control stay the program's own, and a peer is answered with them, as
    // with the 8 bits and no parity a pty always has.
    const PeerAsk ask = ReadPeerRequest(payload);
    if (ask.line.baud != 0)
        m_ch.m_port->setBaudrate(ask.line.baud);
    if (ask.purge != 0)
        purgeFor(*peer, ask.purge);
    const bool wasSuspended = peer->comPort.suspended;
    // A speed kept while a program holds the port is the one this side has taken: the peer
    // hears it, and the program reads it once it lets go.
    ComPortLine line = portLine();
    if (m_ch.m_port->pendingBaudrate() != 0)
        line.baud = m_ch.m_port->pendingBaudrate();
    const QByteArray answer = AnswerPeer(peer->comPort, payload, line, ComPort::OwnSignature);
    if (m_ch.tracing())
        m_ch.traceEvent(
            QStringLiteral("подключение %1 просит %2")
                .arg(QString::fromLatin1(peer->label), PeerRequestWords(payload, answer)));
    if (peer->comPort.suspended != wasSuspended) {
        // Held in its own queue while suspended (the port's bytes wait there as for a full
        // peer); one suspended past the stalled-peer timeout is closed by the tick.
        if (peer->comPort.suspended) {
            peer->suspendedSince.start();
        } else {
            peer->suspendedSince.invalidate();
            pump(socket);
            m_ch.resumeFromPort();
        }
    }
    peer = find(socket);
    if (!peer || answer.isEmpty())
        return;
    // An answer is telling: after it a change to any other value is told to this peer.
    peer->told = ToldAfter(peer->told, answer);
    // The same answer still waiting in its queue answers this question too.
    if (!peer->answers.admit(answer, peer->sent, peer->queued()))
        return;
    sendTo(socket, answer.constData(), answer.size());
}

void ServerSide::purgeFor(ServerPeer &peer, uint8_t purge)
{
    // The access server's buffers as this peer sees them: what the line delivered and waits
    // for it (its own queue's port data), and what it sent that waits for the line (its bytes
    // in the queue toward the program). Nothing another peer sent or is owed.
    if (purge & ComPort::PurgeReceive) {
        const auto ranges = peer.outRuns.rangesOf(ServerPeer::Data);
        if (!ranges.empty()) {
            peer.out = WithoutRanges(
                QByteArrayView(peer.out.constData() + peer.outHead, peer.waitingOut()), ranges);
            peer.outHead = 0;
            peer.outRuns.drop(ServerPeer::Data);
            m_ch.resumeFromPort();
        }
    }
    if (purge & ComPort::PurgeTransmit)
        m_ch.dropToPortOf(peer.id);
}

ComPortLine ServerSide::portLine() const
{
    ComPortLine line = ComPortLineOf(m_ch.m_port->line());
    line.dataSize = 8; // a pseudo-terminal is always 8 bits without parity
    line.parity = 1;
    return line;
}
