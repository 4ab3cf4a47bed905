#pragma once

#include "platform/linesettings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// RFC 2217's COM-PORT-OPTION as this program speaks it, in one vocabulary for both roles: the
// commands, their frame, the port's line in RFC 2217's numbers (one mapping from
// LineSettings), the frames a client sends to tell its far end the line, the far end's
// answers and notices understood, and a server's answers to a peer. Pure: the channel feeds
// each whole sub-negotiation's payload (ParseTelnetCommand: the command byte, then its value)
// and sends or applies what comes out.

namespace ComPort
{
// The client's commands; a server answers each with the command + ServerOffset.
enum Command : uint8_t {
    Signature = 0,
    SetBaudrate = 1,
    SetDatasize = 2,
    SetParity = 3,
    SetStopsize = 4,
    SetControl = 5,
    NotifyLinestate = 6,
    NotifyModemstate = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLinestateMask = 10,
    SetModemstateMask = 11,
    PurgeData = 12,
};
inline constexpr uint8_t ServerOffset = 100;
// What this program tells a far end that asks who it is (SIGNATURE without text).
inline constexpr QByteArrayView OwnSignature = "LINVAR";
inline constexpr uint8_t LastCommand = PurgeData;

// SET-CONTROL's values.
enum Control : uint8_t {
    FlowRequest = 0,
    FlowNone = 1,
    FlowXonXoff = 2,
    FlowHardware = 3,
    BreakRequest = 4,
    BreakOn = 5,
    BreakOff = 6,
    DtrRequest = 7,
    DtrOn = 8,
    DtrOff = 9,
    RtsRequest = 10,
    RtsOn = 11,
    RtsOff = 12,
    InFlowRequest = 13,
    InFlowNone = 14,
    InFlowXonXoff = 15,
    InFlowHardware = 16,
    FlowDcd = 17,
    InFlowDtr = 18,
    FlowDsr = 19,
};

// PURGE-DATA's values: the access server's buffers, as seen from its serial line.
enum Purge : uint8_t {
    PurgeReceive = 1,  // what the line delivered, not yet sent to the network
    PurgeTransmit = 2, // what the network delivered, not yet sent on the line
    PurgeBoth = 3,
};
} // namespace ComPort

// IAC SB COM-PORT-OPTION command value IAC SE, with each 0xFF of the value doubled. The one
// builder of every frame both roles send.
QByteArray ComPortFrame(uint8_t command, QByteArrayView value);
// A number as RFC 2217 carries it: width bytes (1 to 4), big-endian.
QByteArray ComPortValue(uint32_t value, int width);

inline QByteArray SetBaudrateFrame(uint32_t baud)
{
    return ComPortFrame(ComPort::SetBaudrate, ComPortValue(baud, 4));
}

// A serial line's format in RFC 2217's numbers; 0 in a field: not known (of a far end: not
// confirmed yet; of a request: not asked for).
struct ComPortLine {
    uint32_t baud = 0;    // baud
    uint8_t dataSize = 0; // bits, 5 to 8
    uint8_t parity = 0;   // 1 none, 2 odd, 3 even, 4 mark, 5 space
    uint8_t stopSize = 0; // 1 one, 2 two, 3 one and a half
    uint8_t flow = 0;     // as SET-CONTROL: 1 none, 2 XON/XOFF, 3 RTS/CTS, 17 DCD, 19 DSR
    bool operator==(const ComPortLine &) const = default;
};

// The port's line in RFC 2217's numbers: the one mapping between LineSettings and them, for
// the frames a client sends and the answers a server gives (its 0 fields stay 0: data bits
// and parity a port leaves to the channel's settings).
ComPortLine ComPortLineOf(const LineSettings &line);

// Whether value is one of RFC 2217's for the line's field that command sets (SET-BAUDRATE,
// -DATASIZE, -PARITY, -STOPSIZE; SET-CONTROL's flow control), and if so that field of line
// set to it; a query (0) and anything else change nothing. The one reading of a line's
// values, for a far end's answers and a peer's requests alike.
bool TakeLineValue(ComPortLine &line, uint8_t command, QByteArrayView value);

// The speeds a serial line can have: a peer's SET-BAUDRATE outside them is not set on the
// port (it is answered with the port's speed); 0 stays a query.
inline constexpr uint32_t LowestSpeed = 50;       // baud
inline constexpr uint32_t HighestSpeed = 4000000; // baud
inline constexpr bool SpeedALineCanHave(uint32_t baud)
{
    return baud >= LowestSpeed && baud <= HighestSpeed;
}

// One frame that tells the far end a property of the port's line.
struct LineFrame {
    const char *name; // the command's name, for the trace: "SET-BAUDRATE"
    uint32_t value;   // the command's value (RFC 2217's numbers)
    QByteArray bytes; // the whole frame
};

// What a connection that has been told nothing yet is taken to have: no speed (so the speed
// is always told), and the stop bits and flow control every port starts with, which are told
// only once a program sets others. A converter that never hears of them sees the bytes it
// always saw.
inline constexpr LineSettings NothingTold{.baudrate = 0,
                                          .stopBits = LineSettings::StopBits::One,
                                          .flowControl = LineSettings::FlowControl::None};

// The frames that bring a far end that has been told told to line: one per property whose
// value differs, in a fixed order (the speed first); a 0 (data bits and parity left as they
// are) is never sent.
QList<LineFrame> LineFrames(const LineSettings &line, const LineSettings &told);

// What a connection counts as told once it has been sent frame: told, with the value of the
// line that frame carries in place (an answer to its request, or a query's answer, tells it
// as a frame of LineFrames does). So after an answer a change to any other value is told,
// even back to the value it was told before. A frame that carries no value of the line (a
// signature, DTR, a purge) leaves told as it is.
LineSettings ToldAfter(const LineSettings &told, QByteArrayView frame);

// The properties that differ between before and line, in words, for the trace: "the speed to
// 19200", "2 stop bits", "flow control to RTS/CTS".
QStringList LineChanges(const LineSettings &before, const LineSettings &line);

// PURGE-DATA for a flush of the local program (PortFlush bits): its input is the data the far
// end's port has received (1), its output what the far end's port has still to send (2).
LineFrame PurgeFrame(unsigned flush);

// "9600 бод, 8 бит, чёт, 1 стоп-бит, RTS/CTS": the known fields, in that order (the words of
// the trace); empty when none is known.
QString ComPortLineWords(const ComPortLine &line);
// The same for the channel page, in the short form: "9600 бод, 8E1, RTS/CTS" ("?" in 8E1 for
// a part not known: "19200 бод, 8?1").
QString ComPortLineText(const ComPortLine &line);
// "SET-BAUDRATE", also for its answer (command + 100); "команда 77" for an unknown one.
QString ComPortCommandName(uint8_t command);
// A command's value in words: "19200 бод", "чёт", "DTR вкл.", "оба буфера", "вкл.: CTS, DSR;
// изменились: CTS", "\"ser2net\""; "(запрос)" for a value that asks what holds.
QString ComPortValueWords(uint8_t command, QByteArrayView value);

// A client channel: one sub-negotiation from its far end taken in.
struct FarEndStep {
    bool lineChanged = false; // the far end confirmed a line other than the one it had
    QString words; // the trace's event, always set: "удалённая сторона: 9600 бод"
    QByteArray answer; // to send back: this program's signature when the far end asks
};
// payload: the command byte and its value. confirmed: the line as the far end last confirmed
// it, updated by its answers to SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE and SET-CONTROL's
// flow control. A value outside RFC 2217's numbers changes nothing and is told as it came.
// signature: this program's, sent when the far end asks for it (SIGNATURE without text).
FarEndStep TakeFarEndCommand(ComPortLine &confirmed, QByteArrayView payload,
                             QByteArrayView signature);

// A server channel: what a peer's command asks the port to take, in a line whose 0 fields are
// not asked for (a query asks nothing), and a purge. The channel applies what the port can
// carry, then answers with AnswerPeer.
struct PeerAsk {
    ComPortLine line;
    uint8_t purge = 0; // ComPort::Purge, 0: none
    bool asksSomething() const { return line != ComPortLine() || purge != 0; }
};
PeerAsk ReadPeerRequest(QByteArrayView payload);

// What the server side keeps per peer for what a pseudo-terminal does not have: it has no
// modem lines and no break, so a peer is told what it set (a port opened by a program has DTR
// and RTS up).
struct ComPortPeer {
    bool dtr = true;
    bool rts = true;
    bool breakOn = false;
    uint8_t lineStateMask = 0;
    uint8_t modemStateMask = 0xFF;
    bool suspended = false; // the peer asked to hold data (FLOWCONTROL-SUSPEND)
};
// The answer to one peer's command (payload as above) with the line the port has now, after
// what ReadPeerRequest asked was applied: the frame to send back, empty when none is due
// (FLOWCONTROL-SUSPEND and -RESUME, a signature given, an answer's number, an unknown
// command or value). The pseudo-terminal reports no line event and no modem line, so a poll
// of either is answered with none. signature: this program's, for SIGNATURE without text.
QByteArray AnswerPeer(ComPortPeer &peer, QByteArrayView payload, const ComPortLine &port,
                      QByteArrayView signature);
// The answers one connection has waiting in its send queue, so that a question asked again
// while the same answer still waits is not answered twice: a far end that asks without pause
// and never reads holds one answer per distinct question, not one per question asked.
// Positions count the bytes handed to the connection since it opened.
class PendingAnswers
{
public:
    // Whether answer is to be queued now, behind sent bytes handed over so far of which
    // waiting are still in the connection's queue: not while the same bytes wait there. A
    // true result notes it as waiting until the queue has sent past it.
    bool admit(const QByteArray &answer, qint64 sent, qint64 waiting);
    // The connection starts anew (its queue went with the old one).
    void clear() { m_waiting.clear(); }
    qsizetype count() const { return qsizetype(m_waiting.size()); }

private:
    struct Waiting {
        QByteArray bytes;
        qint64 end; // its position's end in the stream
    };
    std::vector<Waiting> m_waiting;
};

// Most bytes a connection's send queue may hold: past it nothing more is read from that
// connection (its questions wait in TCP) and nothing but the port's data, held in the port,
// waits for it.
inline constexpr qint64 ConnectionQueueBound = 1024 * 1024; // bytes

// A peer's command and the answer AnswerPeer gave, for the trace: "SET-BAUDRATE 19200 бод,
// ответ: 9600 бод"; "FLOWCONTROL-SUSPEND, без ответа".
QString PeerRequestWords(QByteArrayView payload, const QByteArray &answer);
