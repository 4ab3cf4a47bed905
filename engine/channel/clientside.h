#pragma once

#include "engine/channel/channelside.h"
#include "engine/channel/linksession.h"
#include "engine/notice/countednotice.h"
#include "engine/notice/linknotice.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "platform/linesettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

class Channel;
class ClientLink;
struct StartResult;
struct VcpChannel;

// The client side of a channel: its link to the converter (directly, or through the relay
// after the CONN line) and everything about that connection: the link's session (each
// notification and tick a step of StepLink), the Telnet negotiation, the line the far end
// confirmed and the line it was told.
class ClientSide final : public QObject, public ChannelSide
{
public:
    explicit ClientSide(Channel &channel);
    ~ClientSide() override;

    ClientLink *link() const { return m_link; }
    LinkStatus status() const { return m_session.status; }
    // As the far end last confirmed it (RFC 2217's answers); nothing known on a new connection.
    const ComPortLine &farEndLine() const { return m_farEndLine; }
    // A block from the link is the relay's answer now, not the converter's data.
    bool awaitsRelayReply() const;

    // Opens the link to the record's converter or to the relay (the role's values as of this
    // start), traced.
    StartResult start(const VcpChannel &c);
    // Back at LinkWaiting, as after a load.
    void resetSession() { m_session = LinkSession{}; }
    // The record's DataBits or Parity changed: told to a far end the link carries frames to
    // now (any other learns them with the frames of its next connect).
    void tellStoredLine();
    // Closes the link at the channel's own wish.
    void closeLink();

    void send(const char *data, qsizetype count) override;
    bool room() override;
    QString nobodyText() const override;
    void tellLine(const LineSettings &portLine) override;
    void purge(const LineFrame &frame) override;
    // The link's reconnect step.
    void tick() override;
    void close() override;
    void resume() override;

    // The handlers of the link's notifications.
    void ChannelClientConnect();
    void ChannelClientRead();
    // A block while the relay's answer is awaited: the answer, and any converter data behind it
    // for the port (SplitRelayReply).
    void ChannelRelayReply(const QByteArray &block);
    void ChannelClientError();
    void ChannelClientDisconnect();

private:
    // A far end that took nothing of what waits for it for the stalled-peer timeout: the
    // link is closed (told in the trace and the journal) and opened again by the next tick.
    bool closeIfStalled();
    // The one place the link is made.
    ClientLink *makeLink();
    LinkInput linkInput(LinkEvent event) const;
    void step(const LinkInput &input);
    void sendConnLine();
    void markLinkLost();
    // The line the far end is asked for: the port's, with what a pty cannot carry taken from
    // the channel's settings (DataBits, Parity).
    LineSettings withStoredLine(const LineSettings &portLine) const;
    // The frames that bring the far end from what it was told (nothing, fresh) to portLine.
    void sendLineFrames(const LineSettings &portLine, bool fresh);
    void sendTelnet(const QByteArray &bytes);
    // After each negotiation answered: the first time COM-PORT-OPTION holds on a connection,
    // the whole line is told again.
    void tellLineOnceAgreed();
    // The far end's COM-PORT-OPTION command: its answers taken into the line it confirmed.
    void takeFarEnd(const QByteArray &payload);

    // The journal's line for count refused TLS handshakes (nothing for 0).
    void tellTlsRefusals(int64_t count);

    Channel &m_ch;
    ClientLink *m_link = nullptr;
    // Refused handshakes told to the journal at most once in LinkNoticeInterval.
    CountedNotice m_tlsNotice{LinkNoticeInterval};
    QString m_lastTlsRefusal;
    LinkSession m_session;
    bool m_closingLink = false;      // the channel itself closes the link
    TelnetNegotiation m_negotiation; // of the link's connection
    bool m_comPortAgreed = false;    // COM-PORT-OPTION has held on this connection
    PendingAnswers m_answers;        // this side's answers still waiting in the link's queue
    // Since when bytes have waited for the far end with none of them taken (a far end that
    // reads nothing), and how many it had taken then; invalid while nothing waits.
    QElapsedTimer m_waitingSince;
    qint64 m_takenAtMark = 0;
    ComPortLine m_farEndLine;
    LineSettings m_told = NothingTold; // the line the far end was told last
};
