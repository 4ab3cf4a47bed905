// Pure protocol functions: NVT coding, the COM-PORT-OPTION frames of a port's line, the CONN
// line, the relay's answers, the steps of a client link's session, the whole-number conversion
// of the number fields and the server's list of allowed peers.
#include "engine/channel/linksession.h"
#include "engine/channel/queueruns.h"
#include "engine/errors.h"
#include "engine/net/allowedpeers.h"
#include "engine/protocol/linkstatus.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/settings/valuetable.h"
#include "engine/settings/wholenumber.h"

#include <QRandomGenerator>
#include <QTest>

namespace
{
// QByteArray::fromHex skips characters that are not hex digits instead of failing, so a mistyped
// digit in a table gives shorter or shifted bytes with no error of its own.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Feeds the wire to one decoder piece by piece and joins what comes out. The cuts must ascend and
// stay within the wire; equal cuts are allowed and give an empty piece. With no cuts the whole
// wire goes in as one block, which is the reference the split tests compare with.
QByteArray decodeInPieces(const QByteArray &wire, const QList<qsizetype> &cuts)
{
    // One decoder serves all the pieces: a command begun in one piece is finished in the next only
    // through the state it keeps between calls. A decoder made anew for each piece would forget a
    // pending IAC.
    NvtDecoder decoder;
    QByteArray out;
    qsizetype from = 0;
    QList<qsizetype> bounds = cuts;
    // The wire's end is the last bound, so the tail behind the last cut is decoded too.
    bounds.append(wire.size());
    for (qsizetype to : bounds) {
        // When the piece is the whole wire, mid() may share the wire's buffer; the non-const
        // data() below detaches first, so decoding in place leaves the caller's wire unchanged.
        QByteArray block = wire.mid(from, to - from);
        // Decode in place, as the data path does.
        block.truncate(decoder.decode(block.constData(), block.size(), block.data()));
        out += block;
        from = to;
    }
    return out;
}
} // namespace

// Most tests are table driven: Qt Test pairs a slot with the slot of the same name ending in _data
// and runs it once for each row, so the column names and types there must match the QFETCH lines
// of the test. Nothing here needs an event loop, sockets or files.
class TestProtocol : public QObject
{
    Q_OBJECT
private slots:
    void queueRuns();
    void escape_data();
    void escape();
    void decode_data();
    void decode();
    void decodeSurvivesEverySplit();
    void escapeDecodeRoundTrip();
    void randomStreamsSplitAnywhere();
    void baudrateFrame_data();
    void baudrateFrame();
    void lineFrames_data();
    void lineFrames();
    void purgeFrame();
    void connLine_data();
    void connLine();
    void relayReply_data();
    void relayReply();
    void relaySplit_data();
    void relaySplit();
    void statusTexts();
    void linkSteps_data();
    void linkSteps();
    void relayAnswerDeadline_data();
    void relayAnswerDeadline();
    void relayReplyOrData();
    void comNameCut_data();
    void comNameCut();
    void wholeNumber_data();
    void wholeNumber();
    void allowedPeers_data();
    void allowedPeers();
};

// Escaping doubles each 0xFF and leaves other bytes alone, so the result is at most twice the
// input. The row of 100 bytes of FF is that worst case: 200 bytes out.
void TestProtocol::escape_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("no IAC") << hex("414243") << hex("414243");
    QTest::newRow("one IAC") << hex("41ff42") << hex("41ffff42");
    QTest::newRow("IAC pair") << hex("00ffff01") << hex("00ffffffff01");
    QTest::newRow("100 x FF") << QByteArray(100, '\xff') << QByteArray(200, '\xff');
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

// The comparison is made on spaced hex, so a failing row prints readable bytes.
void TestProtocol::escape()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QByteArray got;
    NvtEscape(in.constData(), in.size(), got);
    QCOMPARE(got.toHex(' '), out.toHex(' '));
}

// Each row gives a wire and the data left once the telnet commands are taken out. A command byte
// has a meaning only after IAC (0xFF), and how many bytes go with it depends on the command: none
// after NOP or GA, one option after WILL, WONT, DO or DONT, and everything up to IAC SE after SB.
void TestProtocol::decode_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("escaped IAC") << hex("41ffff42") << hex("41ff42");
    // An IAC before a byte that is no command is dropped and the byte is kept: ff 41 gives 41. The
    // next row shows the same for a line end.
    QTest::newRow("IAC before a data byte") << hex("ff41") << hex("41");
    QTest::newRow("IAC before CR LF") << hex("ff0d0a") << hex("0d0a");
    QTest::newRow("two escaped pairs and a tail") << hex("61ffff62") << hex("61ff62");
    // The values of DONT and SE without an IAC before them are plain data and pass through.
    QTest::newRow("plain 0xFE and 0xF0 data") << hex("fef0") << hex("fef0");
    QTest::newRow("sub-negotiation is consumed") << hex("41fffa2c6500002580fff042") << hex("4142");
    // The doubled FF inside the sub-negotiation is an escaped value byte and does not end it. The
    // 00 behind it is therefore still swallowed, and data begins again only after ff f0, with 43.
    QTest::newRow("escaped IAC inside sub-negotiation")
        << hex("fffa2c6500ffff00fff043") << hex("43");
    QTest::newRow("WILL with option") << hex("fffb2c41") << hex("41");
    QTest::newRow("DO, DONT, WONT in a row") << hex("fffd01fffe03fffc1842") << hex("42");
    QTest::newRow("NOP and GA") << hex("fff141fff942") << hex("4142");
    QTest::newRow("stray SE outside a sub-negotiation") << hex("41fff042") << hex("4142");
    QTest::newRow("option byte 0xFF is an option, not data") << hex("fffbff41") << hex("41");
    // IAC followed by something other than SE or a second IAC closes the sub-negotiation, and that
    // byte is already data: 2c 01 are swallowed, while 41 and 42 come out.
    QTest::newRow("IAC then non-SE inside sub ends it") << hex("fffa2c01ff4142") << hex("4142");
    // A sub-negotiation that never ends is bounded. After MaxSubnegotiation bytes the decoder goes
    // back to data; the swallowed bytes are not returned, only what follows them. Without the
    // bound one lost IAC SE would swallow the rest of the stream.
    QTest::newRow("runaway sub-negotiation gives data back")
        << hex("fffa") + QByteArray(NvtDecoder::MaxSubnegotiation, 'x') + hex("4142")
        << hex("4142");
}

// Decodes each row as a single block; cutting the stream is left to the split tests below.
void TestProtocol::decode()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, data);
    QCOMPARE(decodeInPieces(wire, {}).toHex(' '), data.toHex(' '));
}

// The wires are listed here and not taken from decode_data, so a new form of command has to be
// added in both places to be tested cut as well as whole.
void TestProtocol::decodeSurvivesEverySplit()
{
    // Every row of the table, cut at every position and at every pair of positions,
    // gives what the whole block gives.
    const QList<QByteArray> wires = {
        hex("41ffff42ffff"), hex("41fffa2c6500002580fff042"), hex("fffb2cfffd01ff4142"),
        hex("ffffffffffff"), hex("fffa2c01ffff00fff0ff0d"),
    };
    for (const QByteArray &wire : wires) {
        const QByteArray whole = decodeInPieces(wire, {});
        // Both ends are included, so the decoder also meets empty blocks, at the start and at the
        // end. A wire of 6 bytes gives 7 single cuts and 28 pairs.
        for (qsizetype a = 0; a <= wire.size(); ++a) {
            QCOMPARE(decodeInPieces(wire, {a}).toHex(), whole.toHex());
            // Starting b at a includes the empty middle piece: a call with no bytes must leave a
            // half-read command as it was.
            for (qsizetype b = a; b <= wire.size(); ++b)
                QCOMPARE(decodeInPieces(wire, {a, b}).toHex(), whole.toHex());
        }
    }
}

// Escapes a long block and decodes it again in unequal pieces; the result must be the very same
// bytes, whatever values they have.
void TestProtocol::escapeDecodeRoundTrip()
{
    QByteArray data;
    // Every third byte is FF, so escaped pairs are frequent. The others step by 37, which is odd,
    // so modulo 256 they go through all the byte values: i = 1 gives 0x25, i = 2 gives 0x4a, i = 7
    // gives 0x03.
    for (int i = 0; i < 4096; ++i)
        data.append(char(i % 3 == 0 ? 0xff : (i * 37) & 0xff));
    QByteArray wire;
    NvtEscape(data.constData(), data.size(), wire);
    // The wire starts ff ff 25 4a, so the cut at 1 parts the first escaped pair. At least 1366 of
    // the 4096 bytes are doubled, which makes the wire 5462 bytes or more and keeps the last cut,
    // 5000, inside it.
    QCOMPARE(decodeInPieces(wire, {1, 2, 3, 1000, 1001, 5000}), data);
}

// The seed is fixed, so each run makes the same 500 streams and a failure can be repeated.
// Changing the order or the number of the random calls changes all the streams after that point.
void TestProtocol::randomStreamsSplitAnywhere()
{
    // Streams dense in command bytes, cut at random places, decode as the whole stream does,
    // and never give more bytes than they hold.
    QRandomGenerator random(20261215);
    for (int round = 0; round < 500; ++round) {
        QByteArray wire;
        const int size = random.bounded(1, 64);
        for (int k = 0; k < size; ++k) {
            // Of the eight values, 0 to 2 give an IAC, 3 to 5 a byte from F0 to FF, where the
            // telnet commands lie, and 6 and 7 any byte. Evenly spread bytes would seldom put a
            // command right behind an IAC.
            const quint32 r = random.bounded(8);
            wire.append(char(r < 3   ? 0xff
                             : r < 6 ? 0xf0 + random.bounded(16)
                                     : random.bounded(256)));
        }
        QList<qsizetype> cuts;
        // Pieces are 1 to 3 bytes long, so commands with an option and sub-negotiations are often
        // spread over several blocks. The step is at least 1, which keeps the cuts ascending and
        // the loop finite.
        for (qsizetype at = random.bounded(1, 4); at < wire.size(); at += random.bounded(1, 4))
            cuts.append(at);
        const QByteArray whole = decodeInPieces(wire, {});
        // Decoding in place depends on this: output longer than its input would overwrite bytes
        // not read yet, or run past the block.
        QVERIFY(whole.size() <= wire.size());
        QCOMPARE(decodeInPieces(wire, cuts).toHex(), whole.toHex());
    }
}

// A frame is IAC SB, the COM-PORT option 2c, the command 01, the speed as four bytes with the
// highest first, and IAC SE. So 9600, which is 0x2580, travels as 00 00 25 80.
void TestProtocol::baudrateFrame_data()
{
    QTest::addColumn<quint32>("baud");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("9600") << 9600u << hex("fffa2c0100002580fff0");
    QTest::newRow("57600") << 57600u << hex("fffa2c010000e100fff0");
    QTest::newRow("19200") << 19200u << hex("fffa2c0100004b00fff0");
    // Only the value is escaped, never the frame's own IACs: 00 01 ff 00 becomes 00 01 ff ff 00,
    // and the frame grows by one byte for each FF.
    QTest::newRow("value byte FF is doubled") << 0x0001ff00u << hex("fffa2c010001ffff00fff0");
    // The longest frame: four value bytes of FF become eight, followed by the closing ff f0.
    QTest::newRow("all FF") << 0xffffffffu
                            << hex("fffa2c01ffffffffffffffffff"
                                   "f0");
}

void TestProtocol::baudrateFrame()
{
    QFETCH(quint32, baud);
    QFETCH(QByteArray, frame);
    QCOMPARE(SetBaudrateFrame(baud).toHex(' '), frame.toHex(' '));
}

namespace
{
// A line as the table gives it: speed, stop bits (1 or 2), flow (0 none, 1 XON/XOFF, 2 RTS/CTS).
LineSettings lineOf(uint baud, int stop, int flow, int dataBits = 0, int parity = 0)
{
    // The table's numbers are cast to the enums unchecked, so a row must use values the enums
    // have. Data bits and parity default to 0, which means the line's own setting is left as it
    // is.
    return {.baudrate = baud,
            .stopBits = LineSettings::StopBits(stop),
            .flowControl = LineSettings::FlowControl(flow),
            .dataBits = uint8_t(dataBits),
            .parity = uint8_t(parity)};
}
} // namespace

// A line is a list of speed, stop bits and flow control, optionally followed by data bits and
// parity. Each row gives the line wanted, the line last told to the other side, the frames that
// bring the second to the first, and the trace's words for the same change.
void TestProtocol::lineFrames_data()
{
    QTest::addColumn<QList<int>>("line");
    QTest::addColumn<QList<int>>("told"); // empty: nothing told yet
    QTest::addColumn<QByteArrayList>("frames");
    QTest::addColumn<QStringList>("changes"); // from told, for the trace

    const auto F = [](const char *h) { return hex(h); };
    // With nothing told yet the speed is still sent, but one stop bit and no flow control are not:
    // those two are sent only when they differ from what a new port has.
    QTest::newRow("nothing told, a new port's line: the speed alone, as always")
        << QList<int>{9600, 1, 0} << QList<int>{} << QByteArrayList{F("fffa2c0100002580fff0")}
        << QStringList{"скорость 9600"};
    // Commands 04 and 05 carry stop bits and flow control. The flow value on the wire is one more
    // than the table's: RTS/CTS is 2 here and 03 in the frame, and none is 0 here and 01 there.
    QTest::newRow("nothing told, two stop bits and RTS/CTS: each after the speed")
        << QList<int>{19200, 2, 2} << QList<int>{}
        << QByteArrayList{F("fffa2c0100004b00fff0"), F("fffa2c0402fff0"), F("fffa2c0503fff0")}
        << QStringList{"скорость 19200", "2 стоповых бита", "управление потоком: RTS/CTS"};
    // An unchanged line costs no traffic: both the frames and the trace's list are empty.
    QTest::newRow("told the same: nothing")
        << QList<int>{19200, 2, 2} << QList<int>{19200, 2, 2} << QByteArrayList{} << QStringList{};
    QTest::newRow("the speed alone changed")
        << QList<int>{57600, 1, 0} << QList<int>{9600, 1, 0}
        << QByteArrayList{F("fffa2c010000e100fff0")} << QStringList{"скорость 57600"};
    QTest::newRow("two stop bits")
        << QList<int>{9600, 2, 0} << QList<int>{9600, 1, 0} << QByteArrayList{F("fffa2c0402fff0")}
        << QStringList{"2 стоповых бита"};
    // Once a line has been told, going back to a default has to be sent as well; leaving it out
    // would keep the other side at two stop bits.
    QTest::newRow("back to one stop bit")
        << QList<int>{9600, 1, 0} << QList<int>{9600, 2, 0} << QByteArrayList{F("fffa2c0401fff0")}
        << QStringList{"1 стоповый бит"};
    QTest::newRow("XON/XOFF") << QList<int>{9600, 1, 1} << QList<int>{9600, 1, 0}
                              << QByteArrayList{F("fffa2c0502fff0")}
                              << QStringList{"управление потоком: XON/XOFF"};
    QTest::newRow("none again after RTS/CTS")
        << QList<int>{9600, 1, 0} << QList<int>{9600, 1, 2} << QByteArrayList{F("fffa2c0501fff0")}
        << QStringList{"управление потоком: нет"};
    // Data bits and parity (a client channel's settings, the last two numbers of a line).
    QTest::newRow("nothing told, data bits and parity: after the speed, in RFC 2217's order")
        << QList<int>{9600, 1, 0, 7, 3} << QList<int>{}
        << QByteArrayList{F("fffa2c0100002580fff0"), F("fffa2c0207fff0"), F("fffa2c0303fff0")}
        << QStringList{"скорость 9600", "7 бит данных", "чётность: чёт"};
    // Seven data bits stay as told, so only the parity's frame goes out: command 03 with 02, odd.
    QTest::newRow("the parity alone changed")
        << QList<int>{9600, 1, 0, 7, 2} << QList<int>{9600, 1, 0, 7, 3}
        << QByteArrayList{F("fffa2c0302fff0")} << QStringList{"чётность: нечёт"};
    // The one case where the two results part. No frame can say "leave it as it is", so nothing is
    // sent and the other side keeps 7 bits and even parity, yet the trace still tells of both
    // changes.
    QTest::newRow("left as they are again: nothing sent")
        << QList<int>{9600, 1, 0, 0, 0} << QList<int>{9600, 1, 0, 7, 3} << QByteArrayList{}
        << QStringList{"биты данных: не менять", "чётность: не менять"};
}

// Checks the frames and the trace's words from the same pair of lines. The order of the frames
// counts as well as their bytes.
void TestProtocol::lineFrames()
{
    QFETCH(QList<int>, line);
    QFETCH(QList<int>, told);
    QFETCH(QByteArrayList, frames);
    QFETCH(QStringList, changes);
    // value() gives 0 for an index the list does not have, so rows with three numbers leave data
    // bits and parity alone. The first three are read with [] and must be present.
    const LineSettings now = lineOf(uint(line[0]), line[1], line[2], line.value(3), line.value(4));
    // NothingTold differs from a told line of defaults: against it the speed is sent even when the
    // port has just been opened.
    const LineSettings before =
        told.isEmpty() ? NothingTold
                       : lineOf(uint(told[0]), told[1], told[2], told.value(3), told.value(4));
    QByteArrayList got;
    for (const LineFrame &frame : LineFrames(now, before))
        got << frame.bytes.toHex();
    QByteArrayList want;
    for (const QByteArray &frame : frames)
        want << frame.toHex();
    QCOMPARE(got, want);
    // The arguments go in the opposite order to LineFrames: first what was told, then what is
    // wanted. Both have the same type, so the compiler accepts a swap.
    QCOMPARE(LineChanges(before, now), changes);
}

// The flush flags become the value of command 0c: 01 for input, 02 for output, and 03 for both in
// one frame rather than two.
void TestProtocol::purgeFrame()
{
    QCOMPARE(PurgeFrame(FlushInput).bytes.toHex(), QByteArray("fffa2c0c01fff0"));
    QCOMPARE(PurgeFrame(FlushOutput).bytes.toHex(), QByteArray("fffa2c0c02fff0"));
    QCOMPARE(PurgeFrame(FlushInput | FlushOutput).bytes.toHex(), QByteArray("fffa2c0c03fff0"));
    QCOMPARE(QByteArray(PurgeFrame(FlushOutput).name), QByteArray("PURGE-DATA"));
}

// The number is written in upper-case hex with at least four digits and never cut: 255 gives 00FF,
// 30000 gives 7530 and 70000 gives the five digits 11170. A negative one is taken as unsigned 32
// bits, so -1 gives FFFFFFFF.
void TestProtocol::connLine_data()
{
    QTest::addColumn<qint32>("sn");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("30000") << 30000 << QByteArray("MOLVAK") << QByteArray("CONN 7530 MOLVAK");
    QTest::newRow("padded to four") << 255 << QByteArray("x") << QByteArray("CONN 00FF x");
    QTest::newRow("more than four") << 70000 << QByteArray("x") << QByteArray("CONN 11170 x");
    QTest::newRow("negative as unsigned") << -1 << QByteArray("x") << QByteArray("CONN FFFFFFFF x");
    // The space behind the number stays even when nothing follows it, so the line keeps its
    // two-field form.
    QTest::newRow("empty secret keeps the space")
        << 30000 << QByteArray() << QByteArray("CONN 7530 ");
    QTest::newRow("cp1251 secret passes as bytes")
        << 10 << QByteArray("\xcf\xe0\xf0\xee\xeb\xfc")
        << QByteArray("CONN 000A \xcf\xe0\xf0\xee\xeb\xfc");
}

// The secret is compared as raw bytes, since a conversion through a text encoding would change the
// bytes above 0x7F. The expected line has no line end.
void TestProtocol::connLine()
{
    QFETCH(qint32, sn);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, line);
    QCOMPARE(ConnLine(sn, secret), line);
}

// The status column holds LinkStatus numbers: 5 joined, 6 not found, 7 busy, 8 an answer not
// understood. The words are searched for anywhere in the block and in upper case only.
void TestProtocol::relayReply_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("status");
    QTest::newRow("OK") << QByteArray("OK") << 5;
    QTest::newRow("OK with data behind") << QByteArray("OK\r\n\x01\x02", 6) << 5;
    QTest::newRow("BUSY") << QByteArray("BUSY") << 7;
    QTest::newRow("NONE") << QByteArray("NONE") << 6;
    QTest::newRow("lower-case ok") << QByteArray("ok") << 8;
    // When several words are present, rank decides and not position: OK goes before BUSY, and BUSY
    // before NONE. The next three rows fix the same order with the words in other places.
    QTest::newRow("NONE and OK") << QByteArray("NONE OK") << 5;
    QTest::newRow("OK and NONE") << QByteArray("xOKxNONE") << 5;
    QTest::newRow("BUSY and NONE") << QByteArray("NONEBUSY") << 7;
    QTest::newRow("BUSY and OK") << QByteArray("BUSY OK") << 5;
    // The search ends at the first zero byte, so an OK behind it is not seen, while in the next
    // row the OK before it still counts.
    QTest::newRow("zero before OK") << hex("004f4b") << 8;
    QTest::newRow("OK before zero") << hex("4f4b00") << 5;
    QTest::newRow("garbage") << QByteArray("HELLO") << 8;
}

void TestProtocol::relayReply()
{
    QFETCH(QByteArray, block);
    QFETCH(int, status);
    QCOMPARE(int(ClassifyRelayReply(block)), status);
}

// The answer runs up to and including the first LF that follows its text. What is behind it is
// data for the port, but only when the answer is OK.
void TestProtocol::relaySplit_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("data"); // for the port
    QTest::addColumn<int>("status");      // of the answer
    QTest::newRow("OK alone") << QByteArray("OK") << QByteArray("OK") << QByteArray() << 5;
    QTest::newRow("OK and its line end")
        << QByteArray("OK\r\n") << QByteArray("OK\r\n") << QByteArray() << 5;
    QTest::newRow("OK, then the converter's bytes")
        << QByteArray("OK\r\nhello") << QByteArray("OK\r\n") << QByteArray("hello") << 5;
    QTest::newRow("a bare LF ends it too")
        << QByteArray("OK\nhi\r\n") << QByteArray("OK\n") << QByteArray("hi\r\n") << 5;
    // The lengths are given because the block holds a zero byte; without them the literal would
    // end there. The 8 bytes are 4 of answer and 4 of data, and the CR and LF among the data are
    // left untouched.
    QTest::newRow("every byte value behind OK")
        << QByteArray("OK\r\n\xff\x00\n\r", 8) << QByteArray("OK\r\n")
        << QByteArray("\xff\x00\n\r", 4) << 5;
    // An empty line does not count as the answer. If the first LF ended it, the answer would be
    // blank and the OK would go to the port as data.
    QTest::newRow("line ends before the answer belong to it")
        << QByteArray("\r\nOK\r\n\x01") << QByteArray("\r\nOK\r\n") << QByteArray("\x01") << 5;
    // Without a line end there is no telling where the answer stops, so the whole block belongs to
    // it and the port gets nothing.
    QTest::newRow("no line end: all answer, as ever")
        << QByteArray("OK hello") << QByteArray("OK hello") << QByteArray() << 5;
    QTest::newRow("BUSY joins nothing: what follows is dropped")
        << QByteArray("BUSY\r\nhello") << QByteArray("BUSY\r\n") << QByteArray() << 7;
    // Splitting before classifying matters here: the whole block contains OK, which outranks NONE
    // and would give 5. The first line alone gives 6.
    QTest::newRow("the answer is the first line, not an OK in the bytes behind it")
        << QByteArray("NONE\r\nOK") << QByteArray("NONE\r\n") << QByteArray() << 6;
    QTest::newRow("the converter's bytes may hold another OK")
        << QByteArray("OK\r\nOK\r\n") << QByteArray("OK\r\n") << QByteArray("OK\r\n") << 5;
}

// The relay's answer and the converter's first bytes in one block: the answer decides, the
// bytes behind its line end go to the port.
void TestProtocol::relaySplit()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, data);
    QFETCH(int, status);
    const RelayReplyParts parts = SplitRelayReply(block);
    QCOMPARE(parts.answer.toByteArray(), answer);
    QCOMPARE(parts.data.toByteArray(), data);
    // The status is taken from the answer part only, so the converter's own bytes cannot change
    // the verdict.
    QCOMPARE(int(ClassifyRelayReply(parts.answer.toByteArray())), status);
}

// Each row is one call of StepLink. Times and the tick's period are in milliseconds, but the
// reconnect timeout is in seconds. Kind 1 is the relay.
void TestProtocol::linkSteps_data()
{
    // before: status, lost at (ms, -1: never); the input; after: status, lost at, action.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("lostAt");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("nvt");
    QTest::addColumn<int>("now");
    QTest::addColumn<int>("timeout"); // seconds
    QTest::addColumn<int>("period");  // ms
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("lostAfter");
    QTest::addColumn<QString>("action");

    // The typed parameters let rows name the statuses while the columns hold plain ints, and they
    // make the compiler refuse a row with a value missing or in the wrong place where the types
    // differ.
    const auto row = [](const char *name, LinkStatus status, int lostAt, const char *event,
                        int kind, bool nvt, int now, int timeout, int period,
                        const QByteArray &reply, LinkStatus after, int lostAfter,
                        const char *action) {
        QTest::newRow(name) << int(status) << lostAt << QString::fromLatin1(event) << kind << nvt
                            << now << timeout << period << reply << int(after) << lostAfter
                            << QString::fromLatin1(action);
    };
    row("open", LinkWaiting, -1, "open", 0, false, 0, 0, 1000, {}, LinkConnecting, -1, "open");
    // Opening does not clear the time of the loss; only switching off does. The next rows from
    // LinkError measure the timeout from it.
    row("reopen keeps the loss", LinkError, 7, "open", 0, false, 9, 0, 1000, {}, LinkConnecting, 7,
        "open");
    row("direct connects", LinkConnecting, -1, "connected", 0, false, 0, 0, 1000, {}, LinkConnected,
        -1, "none");
    // With NVT the line's settings are sent as soon as the far end is reached. For a relay that is
    // not on connecting but on its OK, since before that the other side is the relay and not the
    // converter.
    row("direct with NVT sends the speed", LinkConnecting, -1, "connected", 0, true, 0, 0, 1000, {},
        LinkConnected, -1, "line");
    row("relay sends CONN", LinkConnecting, -1, "connected", 1, true, 0, 0, 1000, {},
        LinkTryConverter, -1, "conn");
    row("kind 2 connects as direct", LinkConnecting, -1, "connected", 2, false, 0, 0, 1000, {},
        LinkConnected, -1, "none");
    row("OK", LinkTryConverter, -1, "reply", 1, false, 0, 0, 1000, "OK", LinkConverterConnected, -1,
        "none");
    row("OK with NVT sends the speed", LinkTryConverter, -1, "reply", 1, true, 0, 0, 1000, "OK",
        LinkConverterConnected, -1, "line");
    row("BUSY", LinkTryConverter, -1, "reply", 1, true, 0, 0, 1000, "BUSY", LinkConverterBusy, -1,
        "none");
    row("NONE", LinkTryConverter, -1, "reply", 1, false, 0, 0, 1000, "NONE", LinkConverterNotFound,
        -1, "none");
    row("garbage", LinkTryConverter, -1, "reply", 1, false, 0, 0, 1000, "HELLO", LinkUnknownAnswer,
        -1, "none");
    row("lost", LinkConnected, -1, "lost", 0, false, 5000, 0, 1000, {}, LinkError, 5000, "none");
    // A failed attempt counts as a new loss: the time moves from 10 to 20, so the timeout runs
    // from the latest failure.
    row("lost while connecting", LinkConnecting, 10, "lost", 0, false, 20, 0, 1000, {}, LinkError,
        20, "none");
    // After NONE, BUSY or an unknown answer the tick sends the CONN line again on the connection
    // that is still open, without opening a new one.
    row("tick after not found", LinkConverterNotFound, -1, "tick", 1, false, 0, 0, 1000, {},
        LinkTryConverter, -1, "conn");
    row("tick after busy", LinkConverterBusy, -1, "tick", 1, false, 0, 0, 1000, {},
        LinkTryConverter, -1, "conn");
    row("tick after unknown", LinkUnknownAnswer, -1, "tick", 1, false, 0, 0, 1000, {},
        LinkTryConverter, -1, "conn");
    row("tick while up", LinkConnected, -1, "tick", 0, false, 0, 0, 1000, {}, LinkConnected, -1,
        "none");
    // While an answer is awaited the tick sends no second CONN line, which could bring two answers
    // for one question.
    row("tick while awaiting the answer", LinkTryConverter, -1, "tick", 1, false, 0, 0, 1000, {},
        LinkTryConverter, -1, "none");
    row("tick while connecting", LinkConnecting, -1, "tick", 0, false, 0, 0, 1000, {},
        LinkConnecting, -1, "none");
    row("tick of a server channel", LinkWaiting, -1, "tick", 0, false, 0, 0, 1000, {}, LinkWaiting,
        -1, "none");
    row("error, no timeout: next tick", LinkError, 0, "tick", 0, false, 10, 0, 1000, {},
        LinkConnecting, 0, "open");
    // A timeout no longer than the tick's period opens at the very next tick, here 10 ms after the
    // loss. With a period of 50 ms the same second is really waited for, as the rows further down
    // show.
    row("error, 1 s at a 1 s tick: next tick", LinkError, 0, "tick", 0, false, 10, 1, 1000, {},
        LinkConnecting, 0, "open");
    // With no loss recorded there is nothing to measure the 3 seconds from, so the link opens at
    // once.
    row("error, never lost: next tick", LinkError, -1, "tick", 0, false, 10, 3, 1000, {},
        LinkConnecting, -1, "open");
    row("error, 3 s, 1.5 s after: waits", LinkError, 1000, "tick", 0, false, 2500, 3, 1000, {},
        LinkError, 1000, "none");
    // A tick may come slightly early, so a tenth of the period is forgiven: 3000 - 100 = 2900 ms
    // are enough, and 3900 - 1000 is just that. One millisecond less, in the next row, waits for
    // another tick.
    row("error, 3 s, a tenth of a tick short: opens", LinkError, 1000, "tick", 0, false, 3900, 3,
        1000, {}, LinkConnecting, 1000, "open");
    row("error, 3 s, more than a tenth short: waits", LinkError, 1000, "tick", 0, false, 3899, 3,
        1000, {}, LinkError, 1000, "none");
    row("error, 1 s at a 50 ms tick: waits", LinkError, 0, "tick", 0, false, 900, 1, 50, {},
        LinkError, 0, "none");
    // The allowance shrinks with the period: a tenth of 50 ms is 5, so the link opens from 995 ms
    // on and still waits at 900.
    row("error, 1 s at a 50 ms tick: opens", LinkError, 0, "tick", 0, false, 995, 1, 50, {},
        LinkConnecting, 0, "open");
    // Switching off goes back to waiting from any state and forgets the loss, so a later start is
    // not delayed by an old failure.
    row("off", LinkConverterConnected, 5, "off", 1, true, 10, 0, 1000, {}, LinkWaiting, -1, "none");
}

// StepLink takes the session and the input and returns the new session with the action to carry
// out, so time and network are plain values here and each row stands alone.
void TestProtocol::linkSteps()
{
    QFETCH(int, status);
    QFETCH(int, lostAt);
    QFETCH(QString, event);
    QFETCH(int, kind);
    QFETCH(bool, nvt);
    QFETCH(int, now);
    QFETCH(int, timeout);
    QFETCH(int, period);
    QFETCH(QByteArray, reply);
    QFETCH(int, after);
    QFETCH(int, lostAfter);
    QFETCH(QString, action);

    const QHash<QString, LinkEvent> events{
        {"open", LinkEvent::Open}, {"connected", LinkEvent::Connected}, {"reply", LinkEvent::Reply},
        {"lost", LinkEvent::Lost}, {"tick", LinkEvent::Tick},           {"off", LinkEvent::Off}};
    // QHash::value() gives a default event for an unknown word, and a misspelt row could then pass
    // as another event; this check stops it first.
    QVERIFY(events.contains(event));
    LinkSession before;
    before.status = LinkStatus(status);
    // A time of 0 is a real moment, so "never" is an unset value and not zero. The table writes it
    // as -1, and value_or(-1) below turns it back for the comparison.
    if (lostAt >= 0)
        before.lostAtMs = lostAt;
    LinkInput in;
    in.event = events.value(event);
    in.kind = ClientKind(kind);
    in.nvt = nvt;
    in.nowMs = now;
    in.reconnectTimeout = timeout;
    in.periodMs = period;
    in.reply = reply;

    const LinkStep step = StepLink(before, in);
    // Indexed by the number of the action, so the words must stay in the order of LinkAction. A
    // new action needs its word here, or the lookup below reads past the end.
    const char *const actions[] = {"none", "open", "conn", "line", "give up"};
    QCOMPARE(int(step.session.status), after);
    QCOMPARE(step.session.lostAtMs.value_or(-1), int64_t(lostAfter));
    QCOMPARE(QString::fromLatin1(actions[int(step.action)]), action);
}

// The wait for a relay's answer starts when the CONN line goes out and is checked on ticks, with
// the same allowance of a tenth of the period as the reconnect timeout.
void TestProtocol::relayAnswerDeadline_data()
{
    // before: status and when the CONN line went out (-1: not awaited); the event at now with
    // the deadline and the tick's period; after: status, when the wait began, when lost, the
    // action.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("askedAt");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("now");
    QTest::addColumn<int>("deadline"); // ms
    QTest::addColumn<int>("period");   // ms
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("askedAfter");
    QTest::addColumn<int>("lostAfter");
    QTest::addColumn<bool>("givesUp");

    const auto row = [](const char *name, LinkStatus status, int askedAt, const char *event,
                        int now, int deadline, int period, LinkStatus after, int askedAfter,
                        int lostAfter, bool givesUp) {
        QTest::newRow(name) << int(status) << askedAt << QString::fromLatin1(event) << now
                            << deadline << period << int(after) << askedAfter << lostAfter
                            << givesUp;
    };
    row("the CONN line on connect starts the wait", LinkConnecting, -1, "connected", 500, 10000,
        1000, LinkTryConverter, 500, -1, false);
    // Each repeated CONN line gets a full deadline of its own: the wait starts at 3000, and the
    // earlier 100 is forgotten.
    row("the CONN line again after a no starts it anew", LinkConverterBusy, 100, "tick", 3000,
        10000, 1000, LinkTryConverter, 3000, -1, false);
    row("silent, within the deadline: waits", LinkTryConverter, 0, "tick", 9899, 10000, 1000,
        LinkTryConverter, 0, -1, false);
    // 10000 less a tenth of the 1000 ms tick is 9900, so the wait ends here and went on at 9899.
    // The start of the wait is cleared and the moment is recorded as the loss, from which the
    // reconnect timeout counts.
    row("silent, a tenth of a tick short: a failed connection", LinkTryConverter, 0, "tick", 9900,
        10000, 1000, LinkError, -1, 9900, true);
    row("silent, long past the deadline", LinkTryConverter, 0, "tick", 60000, 10000, 1000,
        LinkError, -1, 60000, true);
    row("short deadline at a short tick: waits", LinkTryConverter, 1000, "tick", 1289, 300, 100,
        LinkTryConverter, 1000, -1, false);
    // The same rule with other numbers: 300 - 10 = 290 ms, reached at 1290 for a wait begun at
    // 1000.
    row("short deadline at a short tick: gives up", LinkTryConverter, 1000, "tick", 1290, 300, 100,
        LinkError, -1, 1290, true);
    // Only a tick ends the wait by the clock. An answer that arrives after the deadline but before
    // the next tick is still taken as the answer.
    row("the answer ends the wait", LinkTryConverter, 0, "reply", 20000, 10000, 1000,
        LinkConverterBusy, -1, -1, false);
    // The link's own loss ends in the same status as a missed deadline, but without the action of
    // giving up, because there is no open connection left to abandon.
    row("a lost link ends the wait", LinkTryConverter, 0, "lost", 20000, 10000, 1000, LinkError, -1,
        20000, false);
    row("switched off", LinkTryConverter, 0, "off", 20000, 10000, 1000, LinkWaiting, -1, -1, false);
    // Once the converter is joined, silence is normal: no wait is running, and a tick a minute
    // later changes nothing.
    row("a joined link has no deadline", LinkConverterConnected, -1, "tick", 60000, 10000, 1000,
        LinkConverterConnected, -1, -1, false);
}

// A relay that takes the connection and never answers costs one deadline, then counts as a
// failed connection: the next tick reopens the link (linkSteps' rows from LinkError).
void TestProtocol::relayAnswerDeadline()
{
    QFETCH(int, status);
    QFETCH(int, askedAt);
    QFETCH(QString, event);
    QFETCH(int, now);
    QFETCH(int, deadline);
    QFETCH(int, period);
    QFETCH(int, after);
    QFETCH(int, askedAfter);
    QFETCH(int, lostAfter);
    QFETCH(bool, givesUp);

    const QHash<QString, LinkEvent> events{{"connected", LinkEvent::Connected},
                                           {"reply", LinkEvent::Reply},
                                           {"lost", LinkEvent::Lost},
                                           {"tick", LinkEvent::Tick},
                                           {"off", LinkEvent::Off}};
    QVERIFY(events.contains(event));
    LinkSession before;
    before.status = LinkStatus(status);
    if (askedAt >= 0)
        before.askedAtMs = askedAt;
    LinkInput in;
    in.event = events.value(event);
    // Only a relay is asked anything, so the kind is fixed. The reply below is fixed too and
    // matters only in the row whose event is a reply, which ends as busy.
    in.kind = ClientRelay;
    in.nowMs = now;
    in.periodMs = period;
    in.relayAnswerDeadlineMs = deadline;
    in.reply = "BUSY";

    const LinkStep step = StepLink(before, in);
    QCOMPARE(int(step.session.status), after);
    QCOMPARE(step.session.askedAtMs.value_or(-1), int64_t(askedAfter));
    QCOMPARE(step.session.lostAtMs.value_or(-1), int64_t(lostAfter));
    // Only the difference between giving up and everything else is checked; the other actions are
    // covered by linkSteps.
    QCOMPARE(step.action == LinkAction::GiveUp, givesUp);
}

void TestProtocol::relayReplyOrData()
{
    // A direct link's blocks are always data; a relay link's only once the converter is joined.
    QVERIFY(!BlockIsRelayReply(ClientDirect, LinkConnected));
    QVERIFY(!BlockIsRelayReply(ClientDirect, LinkTryConverter));
    QVERIFY(BlockIsRelayReply(ClientRelay, LinkTryConverter));
    // After a refusal the connection stays open and the CONN line is repeated, so the next block
    // is again an answer and must not reach the port.
    QVERIFY(BlockIsRelayReply(ClientRelay, LinkConverterBusy));
    // Kind 2 is judged as the relay is, by whether a converter is joined, although linkSteps
    // connects it as a direct link.
    QVERIFY(BlockIsRelayReply(ClientKind(2), LinkConnected));
    QVERIFY(!BlockIsRelayReply(ClientRelay, LinkConverterConnected));
}

// Texts exist for the statuses 0 to 8. A number outside that range gives an empty string, on
// either side, instead of a read outside the table.
void TestProtocol::statusTexts()
{
    QCOMPARE(LinkStatusText(0), QStringLiteral("Waiting..."));
    QCOMPARE(LinkStatusText(4), QStringLiteral("Try connect to Converter"));
    QCOMPARE(LinkStatusText(8), QStringLiteral("Unknown answer from MIRVO"));
    QVERIFY(LinkStatusText(9).isEmpty());
    QVERIFY(LinkStatusText(-1).isEmpty());
}

// A name may hold 63 UTF-16 units. A character outside the basic plane takes two of them, and the
// cut must never leave half of one.
void TestProtocol::comNameCut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kept");
    const QString x62(62, u'x');
    const QString pair = QStringLiteral("\U0001F600"); // two UTF-16 units
    QTest::newRow("63 kept") << x62 + u'y' << x62 + u'y';
    QTest::newRow("70 cut to 63") << QString(70, u'z') << QString(63, u'z');
    // 62 letters and the pair make 64 units, so a plain cut at 63 would keep a lone high
    // surrogate. The whole pair is dropped and 62 units remain.
    QTest::newRow("pair across the cut goes whole") << x62 + pair + u'!' << x62;
    // Here 61 + 2 is exactly 63: the pair fits, and only the mark behind it goes.
    QTest::newRow("pair ending at 63 stays") << x62.left(61) + pair + u'!' << x62.left(61) + pair;
}

void TestProtocol::comNameCut()
{
    QFETCH(QString, name);
    QFETCH(QString, kept);
    QCOMPARE(CutComName(name), kept);
}

// The accepted form is blanks, one optional sign, then decimal digits or hex digits behind 0x, 0X
// or $, and nothing after them. For rejected rows the value is a filler that is not compared.
void TestProtocol::wholeNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    QTest::newRow("decimal") << "30000" << true << 30000;
    QTest::newRow("leading blanks and tab") << "  \t42" << true << 42;
    QTest::newRow("plus sign") << "+7" << true << 7;
    QTest::newRow("minus sign") << "-15" << true << -15;
    QTest::newRow("hex 0x") << "0x7530" << true << 30000;
    QTest::newRow("hex 0X upper digits") << "0X7FFFFFFF" << true << 2147483647;
    QTest::newRow("hex dollar") << "$ff" << true << 255;
    QTest::newRow("negative hex") << "-$10" << true << -16;
    QTest::newRow("leading zeros") << "000123" << true << 123;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int: the literal would take a
    // wider type before the minus applies.
    QTest::newRow("smallest") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("overflow") << "2147483648" << false << 0;
    QTest::newRow("underflow") << "-2147483649" << false << 0;
    // Hex gets the same range as decimal. 0x80000000 is 2147483648, one too many, and is refused
    // rather than wrapped to the smallest negative number.
    QTest::newRow("hex overflow") << "0x80000000" << false << 0;
    // This is beyond 64 bits as well, so a conversion that checks the range only after summing up
    // in a wider integer could overflow and let it through.
    QTest::newRow("long overflow") << "99999999999999999999" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("prefix only") << "0x" << false << 0;
    QTest::newRow("dollar only") << "$" << false << 0;
    QTest::newRow("trailing blank") << "12 " << false << 0;
    QTest::newRow("trailing letter") << "12a" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("hex digit in decimal") << "1f" << false << 0;
    QTest::newRow("blank after sign") << "- 5" << false << 0;
    QTest::newRow("double sign") << "--5" << false << 0;
    // U+FF11 is a digit to Unicode, so a test such as QChar::isDigit would accept it; only ASCII
    // digits count.
    QTest::newRow("full-width digits") << QString::fromUtf8("\xef\xbc\x91") << false << 0;
}

// Both conversions must agree on each text: where ParseWholeNumber gives no value, ToWholeNumber
// throws, and its message quotes the text so that the user can find the field.
void TestProtocol::wholeNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const auto parsed = ParseWholeNumber(text);
    QCOMPARE(parsed.has_value(), valid);
    if (valid) {
        QCOMPARE(*parsed, value);
        QCOMPARE(ToWholeNumber(text), value);
    } else {
        try {
            ToWholeNumber(text);
            QFAIL("a rejected text must throw");
        } catch (const LinvarError &error) {
            QVERIFY(QString::fromUtf8(error.what()).contains(u'\'' + text + u'\''));
        }
    }
}

// Entries are separated by commas, spaces or tabs in any mix. Each is an address or a range with a
// prefix length, and the peer is compared by its leading bits within its own address family.
void TestProtocol::allowedPeers_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<PeerVerdict>("verdict");
    QTest::addColumn<QStringList>("reported"); // the malformed entries, each named once, in order
    const auto in = PeerVerdict::Admitted;
    const auto out = PeerVerdict::NotListed;
    const auto closed = PeerVerdict::ListUnreadable;
    const auto row = [](const char *name, const char *list, const char *peer, PeerVerdict verdict,
                        const QStringList &reported = {}) {
        QTest::newRow(name) << QString::fromUtf8(list) << QString::fromLatin1(peer) << verdict
                            << reported;
    };
    row("empty: everyone", "", "203.0.113.9", in);
    row("separators only: everyone", " ,\t, ", "::1", in);
    row("one address", "10.0.0.5", "10.0.0.5", in);
    row("one address, its neighbour", "10.0.0.5", "10.0.0.6", out);
    row("/24 inside", "192.168.10.0/24", "192.168.10.254", in);
    row("/24 outside", "192.168.10.0/24", "192.168.11.1", out);
    row("/23 across a byte", "10.0.2.0/23", "10.0.3.255", in);
    row("/23 just beyond", "10.0.2.0/23", "10.0.4.0", out);
    row("host bits beyond the prefix ignored", "192.168.10.77/24", "192.168.10.1", in);
    row("/32", "10.0.0.5/32", "10.0.0.5", in);
    row("0.0.0.0/0: every IPv4 peer", "0.0.0.0/0", "198.51.100.1", in);
    // A zero prefix matches everything of its own family only. Opening a list to both families
    // takes two entries.
    row("0.0.0.0/0: no IPv6 peer", "0.0.0.0/0", "2001:db8::1", out);
    row("commas and spaces mixed", "10.0.0.1, 10.0.0.2 10.0.0.3,10.0.0.4\t10.0.0.9", "10.0.0.9",
        in);
    row("the second of two", "10.0.0.1,127.0.0.2", "127.0.0.2", in);
    row("::1", "::1", "::1", in);
    row("::1 is not 127.0.0.1", "::1", "127.0.0.1", out);
    row("127.0.0.1 is not ::1", "127.0.0.1", "::1", out);
    row("fd00::/8 inside", "fd00::/8", "fdab:1::2", in);
    row("fd00::/8 outside", "fd00::/8", "fe80::1", out);
    // Bit 33 is the top bit of the third group: 7fff has it clear, as the entry does, and 8000 in
    // the next row has it set.
    row("2001:db8::/33 across a bit", "2001:db8::/33", "2001:db8:7fff::1", in);
    row("2001:db8::/33 beyond", "2001:db8::/33", "2001:db8:8000::1", out);
    // A socket listening on both families reports an IPv4 peer as ::ffff:a.b.c.d. Such a peer is
    // turned into IPv4 before it is judged; otherwise an IPv4 entry would never match it.
    row("mapped peer judged by IPv4", "10.0.0.0/8", "::ffff:10.1.2.3", in);
    row("mapped peer outside", "10.0.0.0/8", "::ffff:11.0.0.1", out);
    row("mapped entry is its IPv4 range", "::ffff:10.0.0.0/104", "10.200.0.1", in);
    row("mapped entry, mapped peer", "::ffff:127.0.0.2", "::ffff:127.0.0.2", in);
    row("::/0 takes no IPv4 peer", "::/0", "::ffff:127.0.0.1", out);
    row("a part over 255", "10.0.0.300", "10.0.0.5", closed, {"10.0.0.300"});
    row("three parts", "10.0.0", "10.0.0.0", closed, {"10.0.0"});
    // Refused because some parsers read a leading zero as octal, which would make 010 the number 8
    // and admit a different address than the one meant.
    row("a leading zero", "010.0.0.1", "10.0.0.1", closed, {"010.0.0.1"});
    row("a host name", "converter.local", "10.0.0.1", closed, {"converter.local"});
    row("IPv6 with a zone", "fe80::1%eth0", "fe80::1", closed, {"fe80::1%eth0"});
    row("IPv6 of nine groups", "1:2:3:4:5:6:7:8:9", "::1", closed, {"1:2:3:4:5:6:7:8:9"});
    row("IPv4 prefix 33", "10.0.0.0/33", "10.0.0.1", closed, {"10.0.0.0/33"});
    row("IPv6 prefix 129", "fd00::/129", "fd00::1", closed, {"fd00::/129"});
    row("empty prefix", "10.0.0.0/", "10.0.0.1", closed, {"10.0.0.0/"});
    row("negative prefix", "10.0.0.0/-1", "10.0.0.1", closed, {"10.0.0.0/-1"});
    row("two slashes", "10.0.0.0/8/8", "10.0.0.1", closed, {"10.0.0.0/8/8"});
    // The peer's own address is in the list and well formed, yet it is not admitted: one
    // unreadable entry closes the whole list. The errors keep the order of the entries.
    row("good and bad: nobody, each bad one named", "10.0.0.5, 10.0.0.300 ::1 fd00::/200",
        "10.0.0.5", closed, {"10.0.0.300", "fd00::/200"});
}

// The list's reading and the verdict on one peer: an empty list admits everyone, and a list
// with any malformed entry nobody, each bad entry named.
void TestProtocol::allowedPeers()
{
    QFETCH(QString, list);
    QFETCH(QString, peer);
    QFETCH(PeerVerdict, verdict);
    QFETCH(QStringList, reported);
    const QHostAddress address(peer);
    // QHostAddress turns text it cannot read into a null address; a mistyped peer in a row fails
    // here and not with a misleading verdict.
    QVERIFY2(!address.isNull(), qPrintable(peer));
    const PeerAllowList parsed = ParseAllowedPeers(list);
    QCOMPARE(JudgePeer(parsed, address), verdict);
    // The sizes are compared first, so the loop below cannot index past the errors, and an entry
    // reported twice or without cause fails as well.
    QCOMPARE(parsed.errors.size(), reported.size());
    for (qsizetype k = 0; k < reported.size(); ++k)
        QVERIFY2(parsed.errors[k].contains(u'"' + reported[k] + u'"'),
                 qPrintable(parsed.errors[k]));
    // There is a text for each refusal and none for an admitted peer.
    QCOMPARE(PeerRefusalText(verdict).isEmpty(), verdict == PeerVerdict::Admitted);
}

// QueueRuns keeps only sources and lengths, not bytes, so it has to be told of each append and of
// each change in the queue's size. The steps build on one another and their order matters.
void TestProtocol::queueRuns()
{
    // Three sources' bytes in a queue whose front drains: one source's purge takes its bytes
    // alone, wherever they are.
    QueueRuns runs;
    // One letter stands for each byte, by source: a and A for 1, B and b for 2, c for 3. The
    // appends below must add up to these 13 bytes in the same order.
    const QByteArray queue = "aaBBBccAAbbbb";
    runs.append(1, 2);
    runs.append(2, 3);
    runs.append(3, 2);
    runs.append(1, 2);
    runs.append(2, 2);
    runs.append(2, 2); // the same source again: one run
    QCOMPARE(runs.size(), 13);
    QCOMPARE(runs.runs(), 5);
    using Ranges = std::vector<std::pair<qint64, qint64>>;
    // A range is an offset from the front and a length. Source 2 has BBB at 2 and, after 2 + 3 + 2
    // + 2 = 9 bytes, its two joined appends as one range of 4.
    QCOMPARE(runs.rangesOf(2), (Ranges{{2, 3}, {9, 4}}));
    QCOMPARE(WithoutRanges(queue, runs.rangesOf(2)), QByteArray("aaccAA"));
    // The kernel took 3 bytes from the front.
    runs.sync(10);
    // From 13 to 10 bytes, three left the front: both of aa and one B. The rest is BBccAAbbbb, so
    // source 1 keeps only AA, now at 4, and the offsets of the others move down by 3.
    QCOMPARE(runs.rangesOf(1), (Ranges{{4, 2}}));
    QCOMPARE(runs.rangesOf(2), (Ranges{{0, 2}, {6, 4}}));
    // Offsets count from the present front, so the bytes already gone must be cut off before the
    // ranges are applied.
    QCOMPARE(WithoutRanges(QByteArrayView(queue).sliced(3), runs.rangesOf(1)),
             QByteArray("BBccbbbb"));
    // Dropping removes the source's runs from the account alone; the bytes are taken out
    // separately with WithoutRanges. What remains is BB, cc and bbbb, 8 bytes in three runs.
    runs.drop(1);
    QCOMPARE(runs.size(), 8);
    QCOMPARE(runs.runs(), 3);
    QCOMPARE(runs.rangesOf(3), (Ranges{{2, 2}}));
    // More in the queue than was told: nobody's (0), at the end.
    runs.sync(9);
    // The account held 8 bytes and the queue 9, so the extra byte becomes a run of source 0 at
    // offset 8. This keeps the total equal to the queue, and a purge by a real source does not
    // touch it.
    QCOMPARE(runs.rangesOf(0), (Ranges{{8, 1}}));
    runs.sync(0);
    QCOMPARE(runs.size(), 0);
    QCOMPARE(runs.runs(), 0);
    // With nothing to take out the bytes come back unchanged.
    QCOMPARE(WithoutRanges("abc", {}), QByteArray("abc"));
}

// No application object is created, so a test that needs timers, sockets or an event loop does not
// belong in this program.
QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
