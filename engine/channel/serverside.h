#pragma once

#include "engine/channel/channelside.h"
#include "engine/channel/queueruns.h"
#include "engine/net/allowedpeers.h"
#include "engine/notice/countednotice.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "platform/linesettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

class Channel;
struct StartResult;
struct VcpChannel;
class PeerListener;
class QHostAddress;
class QSslSocket;
class QTcpSocket;

// Everything about one peer of a server channel, in one record: its socket, its name for
// the trace, its decoder, its Telnet negotiation and RFC 2217 state, what it was told of the
// line, its own send queue, and since when that queue has been full or the peer suspended.
struct ServerPeer {
    // Bytes the socket's own buffer holds at most; the rest of what waits for the peer stays
    // in out, where a purge can still reach it.
    static constexpr qint64 HandOff = 64 * 1024;
    // Owners in outRuns.
    static constexpr uint64_t Control = 0; // this side's frames, negotiation and answers
    static constexpr uint64_t Data = 1;    // the port's bytes

    uint64_t id = 0; // its bytes' owner in the channel's queue toward the port (never 0)
    QTcpSocket *socket = nullptr;
    QByteArray label; // "address:port", kept: it is gone from the socket once it has closed
    NvtDecoder decoder;
    TelnetNegotiation negotiation;
    ComPortPeer comPort;
    LineSettings told = NothingTold; // the line it was told last (see ServerSide::tellLine)
    QByteArray out;                  // waiting for the socket, from outHead on
    qsizetype outHead = 0;
    QueueRuns outRuns;            // which of out's bytes are the port's data
    qint64 sent = 0;              // bytes queued for it since it joined
    PendingAnswers answers;       // its answers still waiting in its queue
    QElapsedTimer fullSince;      // its send queue above the bound since; invalid when it is not
    QElapsedTimer suspendedSince; // FLOWCONTROL-SUSPEND since; invalid while it is not
    qint64 waitingOut() const { return out.size() - outHead; }
    qint64 queued() const; // bytes for it not yet taken by the kernel: out and the socket's
};

// The server side of a channel: its listener (which only accepts and admits), its peers in
// the order of acceptance, each taken or refused by the channel's MaxConnection, leaving on
// an error after handing what they sent to the port, closed when they take nothing for the
// stalled-peer timeout while the others wait; strangers the allowed list refused counted,
// traced one event each and told to the journal at most once in refusalNoticeInterval.
class ServerSide final : public QObject, public ChannelSide
{
public:
    explicit ServerSide(Channel &channel);
    ~ServerSide() override;

    PeerListener *listener() const { return m_listener; }
    // The peers in the order of acceptance; their sockets are this object's children.
    qsizetype count() const { return qsizetype(m_peers.size()); }
    QTcpSocket *connection(qsizetype index) const;
    // Bytes waiting for peer index (its own queue and its socket's); 0 for no such peer.
    qint64 queued(qsizetype index) const;
    // "address:port" of each peer (the address in IPv4 form where it has one), in order.
    QStringList peerRows() const;
    // Peers the allowed list refused since the start.
    qint64 refusedCount() const { return m_refused; }

    // Listens with the record's LocalPort, LocalAddress and AllowedPeers; counts refusals
    // from here on. A listener that cannot take its port fails (Listener).
    StartResult start(const VcpChannel &c);
    // Every peer closed; the listener stays.
    void closePeers();
    // The record's AllowedPeers taken by the listener: new peers are judged by it from now on,
    // and the listed ones it excludes are closed (traced and told to the journal).
    void applyAllowedPeers();
    void resetRefusals() { m_refused = 0; }

    void send(const char *data, qsizetype count) override;
    bool room() override;
    QString nobodyText() const override;
    void tellLine(const LineSettings &portLine) override;
    void purge(const LineFrame &frame) override;
    void tick() override;
    void close() override;
    void resume() override;

    // The handlers of the listener's and the peers' notifications.
    void ChannelServerClientConnect(ServerPeer &peer);
    void ChannelServerAccept(QTcpSocket *socket);
    void ChannelServerClientRead(QTcpSocket *socket);
    void ChannelServerClientError(QTcpSocket *socket);
    // The allowed list refused a peer (already closed): counted, traced, told to the journal.
    void ChannelServerRefused(const QHostAddress &address, quint16 port, PeerVerdict why);

private:
    // The one place a peer's socket is made, from the descriptor the listener admitted: a
    // QSslSocket while the channel runs TLS.
    QTcpSocket *makeSocket(qintptr descriptor);
    void adopt(qintptr descriptor);
    // A peer admitted and listed: named, greeted, counted against MaxConnection.
    void join(QTcpSocket *socket);
    // A TLS peer before it joins: its handshake, its certificate judged (TlsVerdict), refused
    // (closed, counted and told as the allowed list's refusals are) or joined.
    struct Handshake {
        QSslSocket *socket = nullptr;
        QByteArray label;
        QString failure; // why its certificate failed, before errorOccurred tells it
        QElapsedTimer since;
    };
    void shakeHands(QSslSocket *socket);
    Handshake *findHandshake(const QSslSocket *socket);
    void refuseHandshake(QSslSocket *socket, const QString &why);
    // Handshakes not done within the deadline (a plain TCP peer that says nothing) refused.
    void closeSlowHandshakes();
    void dropHandshakes();
    ServerPeer *find(const QTcpSocket *socket);
    bool contains(const QTcpSocket *socket) const;
    // Closes one peer and drops its record; the socket is deleted later, never inside its own
    // notification.
    void closePeer(QTcpSocket *socket);
    void forget(QTcpSocket *socket);
    // Queues data for one peer (its own queue, then its socket, as the kernel takes them);
    // nothing when it is not connected. owner: ServerPeer::Data for the port's bytes.
    void sendTo(QTcpSocket *socket, const char *data, qsizetype count,
                uint64_t owner = ServerPeer::Control);
    // Hands the peer's queue to its socket as far as HandOff allows, unless it is suspended.
    void pump(QTcpSocket *socket);
    // The socket took bytes: more of the queue follows, the port may send again, and a peer
    // not read for its full queue is read again.
    void onBytesWritten(QTcpSocket *socket);
    // A PURGE-DATA a peer asked for, of its own bytes alone.
    void purgeFor(ServerPeer &peer, uint8_t purge);
    // The frames that bring peer from what it was told to line (told nothing yet: fresh), each
    // traced unless traced says the caller did so for every peer.
    void sendFrames(ServerPeer &peer, const LineSettings &line, const QList<LineFrame> &frames,
                    bool traced);
    void traceFrame(const LineFrame &frame, const ServerPeer &peer);
    void sendTelnet(QTcpSocket *socket, const QByteArray &bytes);
    // A peer's COM-PORT-OPTION command: what the port can take applied, the peer answered.
    void answerPeer(QTcpSocket *socket, const QByteArray &payload);
    // The line as the peers are told it: the port's, with what a pty lacks.
    ComPortLine portLine() const;
    void closeStalledPeers();
    // The journal's line for count refusals (nothing for 0); the tick's look at those held
    // back by the interval.
    void tellRefusals(int64_t count);
    void tellHeldRefusals();

    Channel &m_ch;
    PeerListener *m_listener = nullptr;
    std::vector<std::unique_ptr<ServerPeer>> m_peers;
    std::vector<std::unique_ptr<Handshake>> m_handshakes;
    uint64_t m_nextId = 1;
    qint64 m_refused = 0;  // peers the allowed list refused since the start
    QString m_lastRefusal; // "address:port: why" of the last one
    CountedNotice m_refusalNotice;
};
