// The traffic trace: its lines as pure functions, then a channel of the engine on a real
// pseudo-terminal (this process as the local program) and loopback peers, with the trace file
// and the monitor's batches read back; the file's bound and rotation, switching it mid-stream,
// a file that cannot be written, and the windowless program printing the file's path.
#include "engine/channelengine.h"
#include "engine/net/clientlink.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/linkstatus.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/controlescape.h"
#include "engine/trace/trace.h"
#include "engine/trace/tracewriter.h"
#include "platform/virtualport.h"
#include "support/bytes.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"
#include "support/programhome.h"
#include "support/relayemu.h"
#include "support/settingsfile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

// The pattern takes six fractional digits and the space after them, so a match covers 27
// characters. That space is why body() can cut at a fixed offset and still begin at the direction
// or at the "--" of an event.
const QRegularExpression
    TimeAtStart(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} "));

// Splits file or formatter text into lines. Text that ends in a line feed gives one empty last
// element, which is dropped, and empty text gives an empty list. An unfinished last line stays, so
// a caller that needs whole lines has to check endsWith('\n') itself.
QStringList lines(const QByteArray &text)
{
    QStringList out = QString::fromUtf8(text).split(u'\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

// A line without its time.
QString body(const QString &line)
{
    // 27 is the 26 characters of "2024-03-14 09:26:53.589793" plus one space. Lines can then be
    // compared without knowing when they were written. A line shorter than that gives an empty
    // body.
    return line.mid(27);
}

// Empty when want is a subsequence of the bodies of have, in order; else the first missing.
QString missingInOrder(const QStringList &have, const QStringList &want)
{
    // One greedy pass is enough, because taking the earliest match leaves the longest rest for the
    // lines still wanted. Lines of have that nobody asked for are skipped over, so this shows
    // presence and order but not absence. A test that must rule out a repeat counts the lines
    // separately.
    qsizetype at = 0;
    for (const QString &line : want) {
        while (at < have.size() && body(have.at(at)) != line)
            ++at;
        if (at == have.size())
            return line;
        // The matched line is used up. A want list that names the same line twice, as the
        // reconnect row does with its "установлено" line, therefore needs two such lines in the
        // trace.
        ++at;
    }
    return {};
}

// The fixed seed makes a failing run repeatable. Callers pass a different seed for each block of
// data, so bytes that turn up in the wrong direction or from the wrong block cannot compare equal
// by chance.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype k = 0; k < size; ++k)
        data[k] = char(random.generate() & 0xFF);
    return data;
}

// Gives the permission bits, including set-id and sticky, or -1 when the path cannot be examined.
// No real mode equals -1, so comparing the result with 0600 or 0700 also fails for a file that is
// not there.
int modeOf(const QString &path)
{
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Bytes a data line shows: its hex column has three characters per byte.
qsizetype bytesShown(const QString &line)
{
    // For "порт->сеть 5 | 48 65 6C 6C 6F | Hello" the hex column is 14 characters wide, as the
    // last byte has no space after it. Adding that space back gives 15, and 15 / 3 = 5 bytes. The
    // block's own count is no use here, since a wrapped block repeats its total on each of its
    // lines. A line without two separators counts as 0.
    const qsizetype first = line.indexOf(QStringLiteral(" | "));
    const qsizetype second = line.indexOf(QStringLiteral(" | "), first + 3);
    if (first < 0 || second < 0)
        return 0;
    return (second - first - 3 + 1) / 3;
}

// The text column of a data line.
QString textColumn(const QString &line)
{
    // The hex column cannot hold " | ", so the second separator found is the real one even when
    // the data contains those characters itself. Whatever follows it is returned unchanged, and a
    // line without a second separator gives an empty string.
    const qsizetype first = line.indexOf(QStringLiteral(" | "));
    const qsizetype second = line.indexOf(QStringLiteral(" | "), first + 3);
    return second < 0 ? QString() : line.mid(second + 3);
}

} // namespace

// The functions share one state directory, and the channel they trace writes to the same path
// there. They stay independent because init() clears that path before each function and each data
// row. The environment is set once in initTestCase(), ahead of the first engine, and a test that
// changes it has to put it back.
class TestTrace : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void dataLines_data();
    void dataLines();
    void eventLines();
    void controlsEscaped_data();
    void controlsEscaped();
    void connectLines_data();
    void connectLines();
    void nvtCommandsLogged_data();
    void nvtCommandsLogged();
    void linesOfASession_data();
    void linesOfASession();
    void rotationAtTheBound();
    void rotationCutsBeforeTheBound_data();
    void rotationCutsBeforeTheBound();
    void switchingMidStreamLosesNothing_data();
    void switchingMidStreamLosesNothing();
    void fileThatCannotBeWritten_data();
    void fileThatCannotBeWritten();
    void monitorBatches();
    void monitorFloodSummarised();
    void windowlessProgramPrintsThePath();
    void eachChannelHasItsOwnFile();

private:
    // This is the file of a channel whose port name is COM6, which is the name channel 0 has in
    // the rig. The directory is the one given as XDG_STATE_HOME in initTestCase(), so a rename of
    // the port in a test would leave this path behind.
    QString tracePath() const { return m_state.filePath(QStringLiteral("linvar/trace-COM6.log")); }
    QTemporaryDir m_home;
    QTemporaryDir m_state;
};

void TestTrace::initTestCase()
{
    // The directories are checked before their paths are exported. A QTemporaryDir that could not
    // be made has an empty path, and the variables set from it would no longer lead into a
    // directory of this test.
    QVERIFY(m_home.isValid());
    QVERIFY(m_state.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_STATE_HOME", m_state.path().toUtf8());
    // The lines' times are local: UTC here, so that they can be written down.
    qputenv("TZ", "UTC");
    ::tzset();
}

void TestTrace::init()
{
    // Both the current file and its rotated copy have to go. Many tests wait until the file
    // contains some line, and a line left from the row before would end such a wait at once.
    // monitorBatches() also relies on there being no file at the start.
    QFile::remove(tracePath());
    QFile::remove(tracePath() + QStringLiteral(".1"));
}

// 2024-03-14 09:26:53.589793 UTC
constexpr qint64 SomeTime = 1710408413589793;

void TestTrace::dataLines_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("want");

    const QString t = QStringLiteral("2024-03-14 09:26:53.589793 ");
    QTest::newRow("port to network, text")
        << int(TraceDirection::ToNetwork) << QByteArray() << QByteArray("Hello")
        << QStringList{t + "порт->сеть 5 | 48 65 6C 6C 6F | Hello"};
    // The nine bytes show the text column's rule at its edges: 20 and 7E stand for themselves,
    // while 00, 1F, 7F, 80, FF, 0D and 0A each become a dot. The column thus keeps one character
    // per byte, and a line feed in the data cannot break the trace line.
    QTest::newRow("network to port, every kind of byte")
        << int(TraceDirection::ToPort) << QByteArray() << hex("001f207e7f80ff0d0a")
        << QStringList{t + "сеть->порт 9 | 00 1F 20 7E 7F 80 FF 0D 0A | .. ~....."};
    // The peer's address stands between the direction and the count, and it is left out together
    // with its space when the peer is empty, as in the rows above.
    QTest::newRow("from a server channel's peer")
        << int(TraceDirection::ToPort) << QByteArray("127.0.0.1:50212") << QByteArray("hi")
        << QStringList{t + "сеть->порт 127.0.0.1:50212 2 | 68 69 | hi"};
    const QByteArray line32 = "0123456789abcdefghijklmnopqrstuv";
    QTest::newRow("exactly one line")
        << int(TraceDirection::ToNetwork) << QByteArray() << line32
        << QStringList{t + "порт->сеть 32 | " + QString::fromLatin1(line32.toHex(' ').toUpper()) +
                       " | " + QString::fromLatin1(line32)};
    // 40 bytes make a line of 32 and one of 8. Both lines state the block's total of 40, and the
    // second adds "+32", the offset of its first byte, so a reader can tell a continuation from a
    // new block.
    QTest::newRow("wrapped after 32 bytes")
        << int(TraceDirection::ToNetwork) << QByteArray() << line32 + "wxyz0123"
        << QStringList{t + "порт->сеть 40 | " + QString::fromLatin1(line32.toHex(' ').toUpper()) +
                           " | " + QString::fromLatin1(line32),
                       t + "порт->сеть 40 +32 | 77 78 79 7A 30 31 32 33 | wxyz0123"};
    // A length that is an exact multiple of 32 must end with its last full line. For 64 bytes that
    // means offsets 0 and 32, with no empty third line at +64.
    QTest::newRow("two full lines")
        << int(TraceDirection::ToPort) << QByteArray() << line32 + line32
        << QStringList{t + "сеть->порт 64 | " + QString::fromLatin1(line32.toHex(' ').toUpper()) +
                           " | " + QString::fromLatin1(line32),
                       t + "сеть->порт 64 +32 | " +
                           QString::fromLatin1(line32.toHex(' ').toUpper()) + " | " +
                           QString::fromLatin1(line32)};
}

void TestTrace::dataLines()
{
    QFETCH(int, direction);
    QFETCH(QByteArray, peer);
    QFETCH(QByteArray, data);
    QFETCH(QStringList, want);

    QByteArray text;
    // The direct formatter sets the reference text. The two other ways to the same lines, through
    // stored records and through the monitor's limited formatter, are then compared with it, so
    // the file and the monitor cannot drift apart in format.
    FormatTraceData(text, SomeTime, TraceDirection(direction), peer, data);
    QCOMPARE(lines(text), want);
    QVERIFY(text.endsWith('\n'));

    // As the file's writer makes them, from the records the engine keeps.
    QByteArray records;
    TraceRecords::appendData(records, SomeTime, TraceDirection(direction), peer, data);
    QByteArray written;
    // formatOne() returns the offset just after the record it formatted. With a single record that
    // is the size of the whole buffer, so this also shows that appendData() left nothing behind
    // it.
    QCOMPARE(TraceRecords::formatOne(written, records, 0), records.size());
    QCOMPARE(written, text);

    // As the monitor takes them when its batch has room for one line only.
    QByteArray first;
    // The last argument allows one line, and the result is the number of bytes that line covers: 5
    // for "Hello", but 32 for the 40-byte block. The caller needs that number to tell how much of
    // a block it left out.
    QCOMPARE(FormatTraceDataAt(first, FormatTraceTime(SomeTime), TraceDirection(direction), peer,
                               data, 1),
             std::min(data.size(), TraceBytesPerLine));
    QCOMPARE(lines(first), want.mid(0, 1));
}

void TestTrace::eventLines()
{
    QCOMPARE(FormatTraceTime(0), QByteArray("1970-01-01 00:00:00.000000"));
    // The time is in microseconds, so adding 1000000 moves only the seconds, from 53 to 54. Taking
    // 589793 away leaves a fraction of zero, which still has to be written as six digits to keep
    // the width body() depends on.
    QCOMPARE(FormatTraceTime(SomeTime + 1000000), QByteArray("2024-03-14 09:26:54.589793"));
    QCOMPARE(FormatTraceTime(SomeTime - 589793), QByteArray("2024-03-14 09:26:53.000000"));

    QByteArray text;
    // Both calls append to the same buffer, so the comparison below covers the separation of two
    // events as well. The second event holds a line feed, a carriage return and an escape
    // character and must still come out as one line, with its "ä" untouched.
    FormatTraceEvent(text, SomeTime, QStringLiteral("соединение с 127.0.0.1:1000 установлено"));
    FormatTraceEvent(text, SomeTime, QStringLiteral("a\nline\rend: ä\x1b[2J"));
    QCOMPARE(
        QString::fromUtf8(text),
        QStringLiteral("2024-03-14 09:26:53.589793 -- соединение с 127.0.0.1:1000 установлено\n"
                       "2024-03-14 09:26:53.589793 -- a\\nline\\rend: ä\\x1B[2J\n"));

    // The secret word never shows, nor its length.
    QCOMPARE(TraceConnLine(30000), QStringLiteral("Mirvo: отправлено \"CONN 7530 ******\""));
    QCOMPARE(TraceRelayReply("OK"), QStringLiteral("Mirvo ответил \"OK\": Converter Connected"));
    // The length 8 is given because the zero byte would otherwise end the string after "BUSY". The
    // meaning is still found from those first letters, while the quoted part shows the zero byte,
    // CR and LF as dots: "BUSY.x..".
    QCOMPARE(TraceRelayReply(QByteArray("BUSY\0x\r\n", 8)),
             QStringLiteral("Mirvo ответил \"BUSY.x..\": Converter busy"));
    // An answer that is not recognised is still quoted, so the reader of the trace sees what the
    // far end really sent beside the general explanation.
    QCOMPARE(TraceRelayReply("what?"),
             QStringLiteral("Mirvo ответил \"what?\": Unknown answer from MIRVO"));
    QCOMPARE(TraceNvtCommand(hex("fffb01")),
             QStringLiteral("получена команда NVT: FF FB 01 (WILL ECHO)"));
    QCOMPARE(TraceNvtCommand(hex("fff1")), QStringLiteral("получена команда NVT: FF F1 (NOP)"));
    // A sub-negotiation keeps its option, as WILL and DO do.
    QCOMPARE(
        TraceNvtCommand(hex("fffa2c0100002580fff0")),
        QStringLiteral("получена команда NVT: FF FA 2C 01 00 00 25 80 FF F0 (SB COM-PORT-OPTION)"));
    // Each count takes its own Russian form.
    QCOMPARE(TraceLeftOut(1, 3, 5), QStringLiteral("монитор: здесь пропущено 1 блок (3 байта) и 5 "
                                                   "событий, их слишком много для показа"));
    // 22 takes "блока" by its last digit, while 11 takes "байт" although it ends in 1, because the
    // numbers 11 to 14 are an exception in Russian. With 0 events the part about events is dropped
    // altogether, and monitorFloodSummarised() matches exactly that shorter form.
    QCOMPARE(TraceLeftOut(22, 11, 0),
             QStringLiteral("монитор: здесь пропущено 22 блока (11 байт), их слишком много для "
                            "показа"));
    QCOMPARE(TraceEndpoint(QHostAddress(QStringLiteral("::ffff:10.0.0.1")), 5000),
             QStringLiteral("10.0.0.1:5000"));
    QCOMPARE(TraceEndpoint(QHostAddress(QStringLiteral("::1")), 5000),
             QStringLiteral("[::1]:5000"));
    QCOMPARE(TraceEndpoint(QStringLiteral("converter.local"), 1000),
             QStringLiteral("converter.local:1000"));
}

void TestTrace::controlsEscaped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("line");
    // The input is a QByteArray so that a row can carry a zero byte with an explicit length. The
    // expected line can be a plain C string, because a zero byte in the input comes out as the
    // four characters \x00.
    const auto row = [](const char *name, QByteArray text, const char *line) {
        QTest::newRow(name) << text << QByteArray(line);
    };
    // The letter "К" is D0 9A in UTF-8, and 9A taken alone lies in the C1 range. Escaping byte by
    // byte would break such letters, so a byte in 80..9F counts as a control only after C2.
    row("plain, Cyrillic whose second bytes lie in 80..9F", "COM6: Канал связь",
        "COM6: Канал связь");
    row("line feed: no second line", "COM6\nlinvar: forged", "COM6\\nlinvar: forged");
    row("carriage return and tab", "a\rb\tc", "a\\rb\\tc");
    row("a terminal's escape sequence", "\x1b[2J", "\\x1B[2J");
    row("NUL and DEL", QByteArray("a\0b\x7f", 4), "a\\x00b\\x7F");
    row("C1 controls",
        "\xc2\x85x\xc2\x9b"
        "31m\xc2\x80",
        "\\u0085x\\u009B31m\\u0080");
    // A0 is the first second byte past the C1 range, so the no-break space passes unchanged. In C2
    // 7F the two bytes do not form a character: C2 is kept and 7F is escaped by itself as DEL.
    row("just outside C1: no-break space", "\xc2\xa0\xc2\x7f", "\xc2\xa0\xc2\\x7F");
    // 9B has no C2 before it, and the final C2 has nothing after it. The second case matters for
    // the look at the next byte, which has to stop at the end of the text.
    row("not UTF-8, kept as it is", "\x9b\xc2", "\x9b\xc2");
    // Backslashes are not doubled, so paths stay readable. In return, a backslash followed by "n"
    // in the input looks the same as an escaped line feed, and the result is meant for reading
    // rather than for turning back into the original.
    row("backslash kept", "HKEY_CURRENT_USER\\Software", "HKEY_CURRENT_USER\\Software");
    row("empty", "", "");
}

// Every line of the journal and every trace event goes through this: one line, whatever the
// names in it hold.
void TestTrace::controlsEscaped()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, line);
    QByteArray out = "before: ";
    // The function appends. The text already in the buffer is part of the comparison, so an
    // implementation that cleared its output or escaped it a second time would fail.
    AppendEscapingControls(out, text);
    QCOMPARE(out, "before: " + line);
}

void TestTrace::connectLines_data()
{
    QTest::addColumn<QString>("host");
    // The addresses tried: "address" for the one connected to (the last), "address=why" for one
    // that failed.
    QTest::addColumn<QStringList>("tried");
    QTest::addColumn<QString>("connected"); // the line when the last one connected
    QTest::addColumn<QString>("failed");    // the line when it failed too (why: "lookup")
    QTest::newRow("an address: itself, as ever")
        << "192.0.2.6" << QStringList{"192.0.2.6"} << "соединение с 192.0.2.6:1000 установлено"
        << "не удалось соединиться с 192.0.2.6:1000: Connection refused";
    // When the host is a name, the address reached is added in brackets, as the name alone does
    // not tell which machine answered. The row above has an address as its host, and there it is
    // not repeated.
    QTest::newRow("a name: the address it reached")
        << "converter.local" << QStringList{"192.0.2.7"}
        << "соединение с converter.local:1000 установлено (192.0.2.7)"
        << "не удалось соединиться с converter.local:1000: 192.0.2.7: Connection refused";
    QTest::newRow("a name: the dead addresses tried first and why")
        << "converter.local"
        << QStringList{"192.0.2.6=нет ответа за 10 с", "::ffff:192.0.2.8=Network is unreachable",
                       "2001:db8::7"}
        << "соединение с converter.local:1000 установлено (2001:db8::7; до него: 192.0.2.6: нет "
           "ответа "
           "за 10 с; 192.0.2.8: Network is unreachable)"
        << "не удалось соединиться с converter.local:1000: 192.0.2.6: нет ответа за 10 с; "
           "192.0.2.8: "
           "Network is unreachable; 2001:db8::7: Connection refused";
    // No address was found, so there is no attempt to report, and the failure line falls back on
    // the reason passed in separately, here "lookup". In the rows that have attempts that argument
    // must not appear.
    QTest::newRow("a name without addresses")
        << "nowhere.local" << QStringList{} << "соединение с nowhere.local:1000 установлено"
        << "не удалось соединиться с nowhere.local:1000: lookup";
}

// Which address a connect reached, or each it tried and why it failed.
void TestTrace::connectLines()
{
    QFETCH(QString, host);
    QFETCH(QStringList, tried);
    QFETCH(QString, connected);
    QFETCH(QString, failed);
    // Each entry is cut at the first "=": the address is before it and the reason after it. An
    // entry without "=" gets an empty reason, which marks the address that connected.
    QList<ConnectAttempt> attempts;
    for (const QString &one : std::as_const(tried))
        attempts.append({QHostAddress(one.section(u'=', 0, 0)), one.section(u'=', 1)});
    QCOMPARE(TraceConnected(host, 1000, attempts), connected);
    // The same list then serves for the failure line: the last attempt, which had succeeded, is
    // given a reason of its own. The check for an empty list comes first because last() must not
    // be called on one.
    if (!attempts.isEmpty() && attempts.last().failure.isEmpty())
        attempts.last().failure = QStringLiteral("Connection refused");
    QCOMPARE(TraceConnectFailed(host, 1000, attempts, QStringLiteral("lookup")), failed);
}

void TestTrace::nvtCommandsLogged_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<QByteArray>>("commands");
    using L = QList<QByteArray>;
    QTest::newRow("option between data") << hex("41fffb0142") << hex("4142") << L{hex("fffb01")};
    QTest::newRow("escaped 0xFF is data, not a command") << hex("41ffff42") << hex("41ff42") << L{};
    // The doubled FF inside the sub-negotiation is one data byte and not the start of its closing
    // FF F0. The log therefore holds 25 FF 80 where the stream has 25 FF FF 80, and only the final
    // 43 is left as data.
    QTest::newRow("SET-BAUDRATE from the far end, with an escaped 0xFF in it")
        << hex("fffa2c01000025ffff80fff043") << hex("43") << L{hex("fffa2c01000025ffff80fff0")};
    QTest::newRow("plain commands one after the other")
        << hex("fff1fff9fffd03") << QByteArray() << L{hex("fff1"), hex("fff9"), hex("fffd03")};
    // The new command ends the unfinished sub-negotiation. The log keeps what had arrived of it,
    // FF FA 2C 01 without an end marker, as an entry ahead of FF FB 01, and decoding then goes on
    // with 44 as ordinary data.
    QTest::newRow("sub-negotiation cut short by another command")
        << hex("fffa2c01fffb0144") << hex("44") << L{hex("fffa2c01"), hex("fffb01")};
}

// The decoder hands the trace every command it consumes, wherever a block boundary falls.
void TestTrace::nvtCommandsLogged()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, data);
    QFETCH(QList<QByteArray>, commands);
    // The stream is cut at every position, both ends included, so each command is also split
    // between its own bytes. A fresh decoder for each cut has to carry its state from the first
    // call to the second, and an empty block must be accepted.
    for (qsizetype split = 0; split <= stream.size(); ++split) {
        NvtDecoder decoder;
        QList<QByteArray> log;
        decoder.setCommandLog(&log);
        QByteArray out = stream;
        // Input and output are the same buffer. That works because decoding never lengthens the
        // data: escapes and commands only take bytes away. The result is the number of data bytes
        // now at the front, and the rest of the buffer is leftover.
        qsizetype n = decoder.decode(out.data(), split, out.data());
        QByteArray second = stream.mid(split);
        const qsizetype m = decoder.decode(second.constData(), second.size(), second.data());
        QCOMPARE(out.left(n) + second.left(m), data);
        QCOMPARE(log, commands);
    }
    // Without a log the decoder keeps nothing.
    NvtDecoder plain;
    QByteArray out = stream;
    QCOMPARE(out.left(plain.decode(out.data(), out.size(), out.data())), data);
}

void TestTrace::linesOfASession_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("want");

    // Steps: "port:<hex>" the local program writes, "net:<hex>" the far end (the converter,
    // the joined relay or the first peer) sends, "peer" / "peer2" a peer connects, "drop" the
    // far end closes, "speed" the program sets 19200 baud, "line" two stop bits and RTS/CTS
    // and then flushes its input, "close" the program closes the port, "writeclose:<hex>" it
    // writes and closes at once (as "printf ... > COM6").
    // In want, {port} is the far end's TCP port, {path} the port's path, {peer}/{peer2} the
    // peers' address:port.
    QTest::newRow("client: both directions, the program comes and goes")
        << "client" << QStringList{"port:68656c6c6f", "net:4f4b0d0a", "close"}
        << QStringList{
               "-- трассировка COM6 (VCP[1]) начата: клиент конвертера 127.0.0.1:{port}, NVT "
               "выключен, не запущен; время местное, UTC+00:00",
               "-- запущен, порт {path}",
               "-- установка соединения с 127.0.0.1:{port}",
               "-- соединение с 127.0.0.1:{port} установлено",
               "-- локальная программа открыла порт",
               "порт->сеть 5 | 68 65 6C 6C 6F | hello",
               "сеть->порт 4 | 4F 4B 0D 0A | OK..",
               "-- локальная программа закрыла порт",
           };
    // The close can be noticed while the bytes are still waiting in the terminal. The wanted order
    // says that they are read and traced first, as otherwise the trace would show data from a
    // program that had already gone.
    QTest::newRow("client: a program's close told after the bytes it wrote before it")
        << "client" << QStringList{"writeclose:6869210a"}
        << QStringList{
               "-- локальная программа открыла порт",
               "порт->сеть 4 | 68 69 21 0A | hi!.",
               "-- локальная программа закрыла порт",
           };
    // The far end sends 41, a command, 42 and an escaped FF. The trace shows the block's three
    // data bytes together and then the command, although the command arrived between them. The two
    // FF bytes count as one, since the trace shows data with the NVT escapes removed.
    QTest::newRow("NVT: frames sent and consumed are events, not data")
        << "nvt" << QStringList{"net:41fffb0142ffff", "speed"}
        << QStringList{
               "-- соединение с 127.0.0.1:{port} установлено",
               "-- SET-BAUDRATE 9600 отправлен",
               "сеть->порт 3 | 41 42 FF | AB.",
               "-- получена команда NVT: FF FB 01 (WILL ECHO)",
               "-- отправлена команда NVT: FF FE 01 (DONT ECHO)",
               "-- локальная программа установила скорость 19200",
               "-- SET-BAUDRATE 19200 отправлен",
           };
    QTest::newRow("NVT: stop bits, flow control and a flush, each told and framed")
        << "nvt" << QStringList{"line"}
        << QStringList{
               "-- SET-BAUDRATE 9600 отправлен",
               "-- локальная программа установила 2 стоповых бита",
               "-- локальная программа установила управление потоком: RTS/CTS",
               "-- SET-STOPSIZE 2 отправлен",
               "-- SET-CONTROL 3 отправлен",
               "-- локальная программа сбросила свой ввод",
               "-- PURGE-DATA 1 отправлен",
           };
    // The value 00 00 4B 00 is 4B00 in hexadecimal, 4 * 4096 + 11 * 256 = 19200, the speed told in
    // words. Its code 65 is 101, which RFC 2217 uses for the answer to SET-BAUDRATE, code 1, so it
    // is reported as the far side's state and not as a request.
    QTest::newRow("NVT: the far end's negotiation answered once, its answers in words")
        << "nvt" << QStringList{"net:fffd2cfffb01fffa2c6500004b00fff0fffd2c41"}
        << QStringList{
               "сеть->порт 1 | 41 | A",
               "-- получена команда NVT: FF FD 2C (DO COM-PORT-OPTION)",
               "-- отправлена команда NVT: FF FB 2C (WILL COM-PORT-OPTION)",
               "-- получена команда NVT: FF FB 01 (WILL ECHO)",
               "-- отправлена команда NVT: FF FE 01 (DONT ECHO)",
               "-- получена команда NVT: FF FA 2C 65 00 00 4B 00 FF F0 (SB COM-PORT-OPTION)",
               "-- удалённая сторона: 19200 бод",
               "-- получена команда NVT: FF FD 2C (DO COM-PORT-OPTION)",
           };
    // Here the peer sends code 1, a request, so the channel replies and the trace tells both the
    // speed asked for and the speed answered. The reply names the peer it went to, because a
    // server channel may have several.
    QTest::newRow("NVT server: a peer's negotiation and request answered with the port's line")
        << "nvt-server" << QStringList{"peer", "net:fffd2cfffa2c0100004b00fff041"}
        << QStringList{
               "-- подключение {peer} принято (1 из 1 возможных)",
               "сеть->порт {peer} 1 | 41 | A",
               "-- получена команда NVT: FF FD 2C (DO COM-PORT-OPTION)",
               "-- отправлена команда NVT подключению {peer}: FF FB 2C (WILL COM-PORT-OPTION)",
               "-- получена команда NVT: FF FA 2C 01 00 00 4B 00 FF F0 (SB COM-PORT-OPTION)",
               "-- подключение {peer} просит SET-BAUDRATE 19200 бод, ответ: 19200 бод",
           };
    // The limit is one peer, so the second is accepted by the system, refused by the channel and
    // closed, and both events carry its address. The final "drop" closes the first peer, whose
    // closing line must therefore come last.
    QTest::newRow("server: a peer, both directions, one refused")
        << "server" << QStringList{"peer", "net:6869", "port:6f6b", "peer2", "drop"}
        << QStringList{
               "-- приём подключений на порту {port}, подключений не более 1",
               "-- подключение {peer} принято (1 из 1 возможных)",
               "сеть->порт {peer} 2 | 68 69 | hi",
               "порт->сеть 2 | 6F 6B | ok",
               "-- подключение {peer2} отклонено: подключений не более 1",
               "-- подключение {peer2} закрыто",
               "-- подключение {peer} закрыто",
           };
    // The number in "CONN 7530" is hexadecimal: eventLines() gets the same text from 30000, which
    // is 7 * 4096 + 5 * 256 + 3 * 16. The six stars are a fixed mask and do not follow the length
    // of the secret.
    QTest::newRow("relay: the CONN line masked, the answer and its meaning")
        << "relay" << QStringList{"net:6869"}
        << QStringList{
               "-- установка соединения с 127.0.0.1:{port} (сервер Mirvo)",
               "-- соединение с 127.0.0.1:{port} установлено",
               "-- Mirvo: отправлено \"CONN 7530 ******\"",
               "-- Mirvo ответил \"OK\": Converter Connected",
               "сеть->порт 2 | 68 69 | hi",
           };
    QTest::newRow("client: lost and reconnected")
        << "client" << QStringList{"drop", "port:41"}
        << QStringList{
               "-- соединение с 127.0.0.1:{port} установлено",
               "-- связь потеряна: другая сторона закрыла соединение",
               "-- переподключение: установка соединения с 127.0.0.1:{port}",
               "-- соединение с 127.0.0.1:{port} установлено",
               "порт->сеть 1 | 41 | A",
           };
}

// Real sockets and a real port: what happens on the channel comes out as the lines it must
// give, in order, in the file and, identically, in the monitor's batches.
void TestTrace::linesOfASession()
{
    QFETCH(QString, role);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, want);

    // The emulators are declared before the rig and so outlive it: the engine, with its sockets,
    // is destroyed while its far end still exists. Of the two pointers at most one is set, and
    // both stay empty for the server roles.
    std::unique_ptr<ConverterEmu> emu;
    std::unique_ptr<RelayEmu> relay;
    EngineRig rig;
    quint16 port = 0;
    if (role == u"relay") {
        relay = std::make_unique<RelayEmu>();
        QVERIFY(relay->listen());
        relay->setReplies({"OK"});
        rig.engine->setRelayHostName(QStringLiteral("127.0.0.1")); // one address, as it listens
        rig.c().Mode = ModeClient;
        rig.c().ClientType = ClientRelay;
        port = relay->port();
        rig.engine->setRelayPort(port);
    } else if (role == u"server" || role == u"nvt-server") {
        // A server channel listens by itself, so it is given a port nobody uses yet. The other
        // roles work the other way round: the emulator listens first and the channel is told its
        // port.
        port = closedPort();
        rig.server(port, role == u"nvt-server", 1);
    } else {
        emu = std::make_unique<ConverterEmu>();
        QVERIFY(emu->listen());
        port = emu->port();
        rig.direct(port, role == u"nvt");
    }
    // This is null for the server roles. The steps below test it to choose the far end: the newest
    // connection of the emulator, or the first peer that the test itself connected.
    ConverterEmu *far = relay ? relay.get() : emu.get();

    QStringList monitored;
    QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                     [&monitored](int index, const QStringList &batch) {
                         if (index == 0)
                             monitored += batch;
                     });
    QSignalSpy changed(rig.engine.get(), &ChannelEngine::traceChanged);
    // Watching and the file are both switched on before StartChannel(), so that each has the
    // session from its opening line. The later comparison of the monitor's lines with the whole
    // file rests on this. Watching does not emit traceChanged, which is why one signal is expected
    // after both calls.
    rig.engine->setTraceWatched(0, true);
    rig.engine->setTrace(0, true);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first(), QVariantList({0, true}));
    QVERIFY(rig.c().Trace);
    QCOMPARE(rig.engine->traceFile(0), tracePath());
    QVERIFY(readFile(rig.settings).contains("\"Trace\"=dword:00000001"));

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    // The client roles wait until the link is up before the program opens the port. The rows want
    // the connection lines ahead of the program's opening line, and without this wait the two
    // could come in either order.
    if (far) {
        QTRY_COMPARE_WITH_TIMEOUT(far->connectionCount(), 1, 5000);
        QTRY_VERIFY(rig.ch().status() == LinkConnected ||
                    rig.ch().status() == LinkConverterConnected);
    }
    LocalProgram program;
    QVERIFY(program.open(rig.portPath()));
    program.readAsItComes();
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());

    std::vector<std::unique_ptr<RecordingConnection>> peers;
    QString peerNames[2];
    // Each step waits until its effect can be seen at the other end before the next one begins.
    // That keeps the order of the trace lines fixed and keeps two writes from merging into one
    // block, which would change the counts in the wanted lines.
    for (const QString &step : std::as_const(steps)) {
        const QString arg = step.section(u':', 1);
        if (step.startsWith(u"port:")) {
            const QByteArray bytes = QByteArray::fromHex(arg.toLatin1());
            program.write(bytes);
            if (far)
                QTRY_VERIFY(
                    far->connection(far->connectionCount() - 1)->received().endsWith(bytes));
            else
                QTRY_VERIFY(peers.front()->received().endsWith(bytes));
        } else if (step.startsWith(u"net:")) {
            const QByteArray bytes = QByteArray::fromHex(arg.toLatin1());
            const qsizetype before = program.received().size();
            if (far)
                far->connection(far->connectionCount() - 1)->send(bytes);
            else
                peers.front()->send(bytes);
            // The wait is for at least one more byte at the program. A "net:" step therefore has
            // to include some data: with NVT commands alone nothing would reach the program, and
            // the step would time out. The NVT rows carry a 41 for this.
            QTRY_VERIFY(program.received().size() > before);
        } else if (step.startsWith(u"peer")) {
            peers.emplace_back(RecordingConnection::connectTo(port));
            QVERIFY(peers.back());
            // The peer's own port number becomes known only once it has connected, so the names
            // are noted here and put into the wanted lines later. The array has room for two
            // peers, which is also the most a row may connect.
            peerNames[peers.size() - 1] =
                QStringLiteral("127.0.0.1:%1").arg(peers.back()->localPort());
            if (peers.size() == 1)
                QTRY_COMPARE(rig.ch().server()->count(), qsizetype(1));
            else
                QTRY_VERIFY(!peers.back()->isOpen());
        } else if (step == u"drop") {
            if (far) {
                // The client reconnects on its own after the close. The step ends when the
                // emulator has seen one connection more and the status is back to connected, so a
                // following "port:" step writes to the new link and not to the dead one.
                const int before = far->connectionCount();
                far->connection(before - 1)->close();
                QTRY_COMPARE_WITH_TIMEOUT(far->connectionCount(), before + 1, 5000);
                QTRY_COMPARE(rig.ch().status(), LinkConnected);
            } else {
                peers.front()->close();
                QTRY_COMPARE(rig.ch().server()->count(), qsizetype(0));
            }
        } else if (step == u"speed") {
            QVERIFY(program.setSpeed(B19200));
            QTRY_COMPARE(rig.ch().port()->Baudrate(), 19200);
        } else if (step == u"line") {
            QVERIFY(program.setLineAndFlush());
            QTRY_VERIFY(rig.ch().port()->line().stopBits == LineSettings::StopBits::Two);
        } else if (step == u"close") {
            program.close();
            QTRY_VERIFY(!rig.ch().port()->isOpenByProgram());
        } else if (step.startsWith(u"writeclose:")) {
            const QByteArray bytes = QByteArray::fromHex(arg.toLatin1());
            // There is no wait between the write and the close, as that haste is what the row
            // tests. The bytes must arrive at the far end all the same, and only after that is the
            // port expected to be seen as closed.
            program.write(bytes);
            program.close();
            QTRY_VERIFY(far->connection(far->connectionCount() - 1)->received().endsWith(bytes));
            QTRY_VERIFY(!rig.ch().port()->isOpenByProgram());
        }
    }
    // The placeholders are filled in last because the peers' ports come from the steps. The order
    // of the replacements does not matter: "{peer}" with its closing brace is not a part of
    // "{peer2}".
    for (QString &line : want) {
        line.replace(QStringLiteral("{port}"), QString::number(port));
        line.replace(QStringLiteral("{path}"), rig.portPath());
        line.replace(QStringLiteral("{peer}"), peerNames[0]);
        line.replace(QStringLiteral("{peer2}"), peerNames[1]);
    }

    QStringList file;
    // The file is written by another thread, so it is read anew on each try. The assignment inside
    // the condition keeps the last text read, and a failure message then shows the very lines in
    // which something was missing.
    QTRY_VERIFY2_WITH_TIMEOUT(missingInOrder(file = lines(readFile(tracePath())), want).isEmpty(),
                              qPrintable(QStringLiteral("missing \"%1\" in\n%2")
                                             .arg(missingInOrder(file, want), file.join(u'\n'))),
                              5000);
    // Every line has its time, and time goes forward.
    for (qsizetype k = 0; k < file.size(); ++k) {
        QVERIFY2(TimeAtStart.match(file.at(k)).hasMatch(), qPrintable(file.at(k)));
        // Times of fixed width with leading zeros sort as text in the order of time, so strings
        // can be compared directly. Equal times are allowed, since one block may give several
        // lines with the same time.
        if (k > 0)
            QVERIFY2(file.at(k - 1).left(26) <= file.at(k).left(26), qPrintable(file.at(k)));
    }
    // The program opened the port once (and closed it once where it did): the port's own
    // look at a closed device is not a program's.
    QTest::qWait(300);
    file = lines(readFile(tracePath()));
    // missingInOrder() passes over extra lines, so a second opening or closing of the port would
    // go unnoticed there. These events are counted exactly, after a pause in which a late one
    // could still be written.
    const auto count = [&file](const QString &event) {
        return std::count_if(file.begin(), file.end(),
                             [&event](const QString &line) { return body(line) == event; });
    };
    QCOMPARE(count(QStringLiteral("-- локальная программа открыла порт")), 1);
    QCOMPARE(count(QStringLiteral("-- локальная программа закрыла порт")),
             steps.contains(QStringLiteral("close")) ||
                     steps.filter(QStringLiteral("writeclose:")).size() > 0
                 ? 1
                 : 0);
    // The secret word never reaches the file.
    QVERIFY(!readFile(tracePath()).contains(rig.c().MirvoID));
    // The monitor got the same lines as the file, none more and none less.
    QTRY_COMPARE(monitored, lines(readFile(tracePath())));
    QCOMPARE(QFileInfo(tracePath()).permissions() &
                 ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFileDevice::Permissions());
    QCOMPARE(modeOf(QFileInfo(tracePath()).absolutePath()), 0700);

    // Off: the file says so, and nothing more reaches it.
    rig.engine->setTrace(0, false);
    QVERIFY(!rig.c().Trace);
    QVERIFY(readFile(rig.settings).contains("\"Trace\"=dword:00000000"));
    // Turning the trace off changes the setting at once, but the closing line goes through the
    // writer's thread and has to be waited for. endsWith() makes it the very last line of the
    // file.
    QTRY_VERIFY(readFile(tracePath()).endsWith("-- трассировка остановлена\n"));
}

// At its bound the file becomes "<file>.1" and a new one starts, each cut at a line end; the
// two together hold the latest lines without a gap.
void TestTrace::rotationAtTheBound()
{
    // A traced message of five bytes takes 73 bytes here: 27 for the time, 18 for the direction in
    // UTF-8 and 28 for the rest with its line feed. 160 messages make 11680 bytes, more than two
    // files of 4096, so the older copy is itself replaced at least once.
    constexpr qint64 Bound = 4096;
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), false);
    rig.engine->setTraceFileBound(Bound);
    rig.engine->setTrace(0, true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    LocalProgram program;
    QVERIFY(program.open(rig.portPath()));
    program.readAsItComes();

    QByteArray sent;
    for (int k = 0; k < 160; ++k) {
        const QByteArray message = QByteArray("m") + QByteArray::number(k).rightJustified(4, '0');
        sent += message;
        program.write(message);
        QTRY_VERIFY(emu.connection(0)->received().endsWith(message)); // a block of its own
    }
    const QString older = tracePath() + QStringLiteral(".1");
    // The emulator's receipt says nothing about the file, which the writer fills later. Waiting
    // for the last message here makes sure that no rotation is still to come when both files are
    // read below.
    QTRY_VERIFY(readFile(tracePath()).contains("| m0159"));
    QVERIFY(readFile(older).size() > Bound / 2);
    for (const QString &path : {older, tracePath()}) {
        const QByteArray text = readFile(path);
        QVERIFY2(!text.isEmpty() && text.size() <= Bound, qPrintable(path));
        QVERIFY(text.endsWith('\n'));
        for (const QString &line : lines(text))
            QVERIFY2(TimeAtStart.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(modeOf(path), 0600);
    }
    // The text columns of the older file and then the current one are joined. The result must be
    // an exact tail of all that was sent: a lost, repeated or reordered line at the cut between
    // the files would break the match. The beginning may be missing, as it was rotated away.
    QString shown;
    for (const QString &line : lines(readFile(older) + readFile(tracePath()))) {
        if (body(line).startsWith(u"порт->сеть"))
            shown += textColumn(line);
    }
    // 40 messages of five characters are required, so that the tail comparison cannot pass on an
    // empty or very short string.
    QVERIFY2(shown.size() > 40 * 5, qPrintable(shown));
    QVERIFY2(QString::fromLatin1(sent).endsWith(shown), qPrintable(shown));

    // A file the user removes comes back with what follows.
    QVERIFY(QFile::remove(tracePath()));
    program.write("again");
    QTRY_VERIFY(readFile(tracePath()).contains("| again\n"));
    QCOMPARE(modeOf(tracePath()), 0600);

    // One found there readable by others (made by hand, say) is made private as it is taken.
    QVERIFY(QFile::remove(tracePath()));
    // O_EXCL makes the call fail if the file exists, so the file taken over by the writer is
    // certainly the one made here with mode 0644. The mode is then set again on the descriptor,
    // because open() applies the umask.
    const int made = ::open(QFile::encodeName(tracePath()).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(made >= 0);
    const bool readable = ::fchmod(made, 0644) == 0; // whatever the umask
    ::close(made);
    QVERIFY(readable);
    program.write("taken");
    QTRY_VERIFY(readFile(tracePath()).contains("| taken\n"));
    QCOMPARE(modeOf(tracePath()), 0600);

    // A file the user empties fills from its start: the older copy is not replaced early.
    for (int k = 0; k < 200 && QFileInfo(tracePath()).size() <= Bound - 300; ++k) {
        // Lines of 73 bytes are added until the file is larger than 3796 bytes, so it stops at no
        // more than 3869 and does not yet reach the bound of 4096. The limit of 200 turns keeps
        // the loop from running on if the file does not grow.
        const QByteArray message = QByteArray("f") + QByteArray::number(k).rightJustified(4, '0');
        program.write(message);
        QTRY_VERIFY(readFile(tracePath()).contains("| " + message + "\n"));
    }
    QVERIFY(QFileInfo(tracePath()).size() > Bound - 300);
    const QByteArray olderBefore = readFile(older);
    QVERIFY(QFile::resize(tracePath(), 0));
    // Eight lines add 584 bytes. On top of the 3797 or more that were there they would pass 4096
    // and cause a rotation if the writer still counted from the old size. From the emptied file
    // they give 584, well below half the bound, and the older copy keeps its content.
    for (int k = 0; k < 8; ++k) {
        const QByteArray message = QByteArray("e") + QByteArray::number(k).rightJustified(4, '0');
        program.write(message);
        QTRY_VERIFY(readFile(tracePath()).contains("| " + message + "\n"));
    }
    QVERIFY(readFile(older) == olderBefore);
    QVERIFY(QFileInfo(tracePath()).size() < Bound / 2);
}

void TestTrace::rotationCutsBeforeTheBound_data()
{
    QTest::addColumn<int>("past"); // where the second line ends, in bytes past the bound
    QTest::newRow("the second line ends at the bound: one file") << 0;
    QTest::newRow("the second line ends one byte past the bound: rotated") << 1;
}

// Two lines whose end falls at the file's bound or a byte past it, straight to the writer.
void TestTrace::rotationCutsBeforeTheBound()
{
    QFETCH(int, past);
    constexpr qsizetype Bound = 1000;
    // Builds the exact bytes the writer will produce for one event, by the same records and the
    // same formatter. Sizes can then be measured instead of assumed, and the fixed SomeTime keeps
    // them the same for both rows.
    const auto lineOf = [](const QString &text) {
        QByteArray records, line;
        TraceRecords::appendEvent(records, SomeTime, text);
        TraceRecords::formatOne(line, records, 0);
        return line;
    };
    const QString firstText(400, u'a');
    // An event with no text takes 31 bytes: 27 for the time, 3 for "-- " and the line feed. The
    // first line is 431 bytes, so the second text gets 1000 - 431 - 31 = 538 characters, or 539 in
    // the other row, and the two lines end at 1000 or 1001.
    const QString secondText(Bound + past - lineOf(firstText).size() - lineOf(QString()).size(),
                             u'b');
    const QByteArray first = lineOf(firstText), second = lineOf(secondText);
    QCOMPARE(first.size() + second.size(), Bound + past);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trace.log"));
    QStringList failures; // written by the writer's thread, read once it has ended
    {
        // The writer lives in a block of its own, as its end finishes the pending writes and its
        // thread. Only after that may the files be compared and the failures read without a lock.
        TraceWriter writer([&failures](int, quint64, const QString &why) { failures << why; },
                           [](int) {});
        writer.setFileBound(Bound);
        QByteArray records;
        TraceRecords::appendEvent(records, SomeTime, firstText);
        TraceRecords::appendEvent(records, SomeTime, secondText);
        // Both events go in with one submission, so the decision to rotate has to be made between
        // two lines of the same batch and not just between submissions.
        writer.submit(0, path, 1, records);
    }
    QCOMPARE(failures, QStringList());
    if (past == 0) {
        QCOMPARE(readFile(path), first + second);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".1")));
    } else {
        // The line that would pass the bound goes whole into the new file. The old file ends at
        // the line before it, below the bound, and no line is divided between the two.
        QCOMPARE(readFile(path + QStringLiteral(".1")), first);
        QCOMPARE(readFile(path), second);
    }
}

void TestTrace::switchingMidStreamLosesNothing_data()
{
    QTest::addColumn<bool>("switching");
    QTest::newRow("on all along, the channel waiting for the writer") << false;
    QTest::newRow("switched on and off, watched and not") << true;
}

// Bulk data flows both ways (through NVT, with a writer allowed to lag only a little, so the
// channel waits for it often) while the trace is on, or is switched on and off and watched
// and not: not a byte of the channel is lost, changed or repeated.
void TestTrace::switchingMidStreamLosesNothing()
{
    QFETCH(bool, switching);
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), true);
    rig.engine->setTraceBacklogBounds(64 * 1024, 16 * 1024);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    // An NVT link begins with the SET-BAUDRATE command for the port's first speed. It stands ahead
    // of the data in all that the emulator receives, so each later size and comparison has to
    // count it in.
    const QByteArray frame = SetBaudrateFrame(9600);
    QTRY_COMPARE(emu.connection(0)->received(), frame);
    LocalProgram program;
    QVERIFY(program.open(rig.portPath()));
    program.readAsItComes();
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());

    // Kept within one file when the trace is on all along, so that it can be read back whole.
    const qsizetype size = (switching ? 2 : 1) * 1024 * 1024;
    const QByteArray toNet = randomBytes(size, 1);
    const QByteArray toPort = randomBytes(size, 2);
    // The channel's wait for the writer ends with roomAgain: on all along it must wait.
    int roomAgain = 0;
    for (ChannelTrace *trace : rig.engine->findChildren<ChannelTrace *>())
        QObject::connect(trace, &ChannelTrace::roomAgain, rig.engine.get(),
                         [&roomAgain] { ++roomAgain; });
    int switches = 0;
    QTimer toggler;
    // Odd ticks flip the trace and even ticks set watching, off at tick 2 and on at tick 4. Four
    // ticks thus contain two flips of the trace and both states of watching, in combinations that
    // change while data is on its way.
    QObject::connect(&toggler, &QTimer::timeout, &toggler, [&] {
        ++switches;
        if (switches % 2)
            rig.engine->setTrace(0, !rig.c().Trace);
        else
            rig.engine->setTraceWatched(0, switches % 4 == 0);
    });
    // Switching, each way goes in pieces, the next one once the one before has arrived and a
    // switch has happened since it was sent: a fast machine cannot end the transfer before
    // the switches, and a slow one switches within the pieces as well.
    constexpr int Pieces = 8;
    const qsizetype piece = size / Pieces;
    // Entry k holds the size on the wire of the first k pieces, with each FF of the data doubled.
    // The pacer compares received totals with it, because the emulator sees escaped bytes while
    // the program at the port sees plain ones.
    std::array<qsizetype, Pieces + 1> escapedToNet{}; // escaped bytes of the first pieces
    for (int k = 1; k <= Pieces; ++k)
        escapedToNet[size_t(k)] = NvtEscaped(toNet.left(k * piece)).size();
    int sent = 0;
    int switchesAtSend = 0;
    const auto sendPiece = [&] {
        program.write(toNet.mid(sent * piece, piece));
        emu.connection(0)->send(NvtEscaped(toPort.mid(sent * piece, piece)));
        ++sent;
        switchesAtSend = switches;
    };
    QTimer pacer;
    QObject::connect(&pacer, &QTimer::timeout, &pacer, [&] {
        // Three things must hold before the next piece goes: a switch since the last piece was
        // sent, and that piece fully arrived in each direction. Pieces 2 to 8 each need a new
        // switch, so a complete transfer includes at least seven, and the check for four below
        // cannot fail on a fast machine.
        if (sent < Pieces && switches > switchesAtSend &&
            program.received().size() >= sent * piece &&
            emu.connection(0)->received().size() >= frame.size() + escapedToNet[size_t(sent)])
            sendPiece();
    });
    if (switching) {
        toggler.start(20);
        pacer.start(5);
        sendPiece();
    } else {
        rig.engine->setTrace(0, true);
        program.write(toNet);
        emu.connection(0)->send(NvtEscaped(toPort));
    }
    QTRY_VERIFY_WITH_TIMEOUT(program.received().size() >= toPort.size() &&
                                 emu.connection(0)->received().size() >=
                                     frame.size() + NvtEscaped(toNet).size(),
                             60000);
    toggler.stop();
    pacer.stop();
    // The wait above ends as soon as the sizes are reached, so bytes sent twice could still be on
    // their way. After this pause the exact comparisons would show them.
    QTest::qWait(200); // nothing more may come
    QVERIFY(program.received() == toPort);
    QVERIFY(emu.connection(0)->received() == frame + NvtEscaped(toNet));
    QCOMPARE(rig.ch().status(), LinkConnected);
    const QByteArray text = readFile(tracePath());
    QVERIFY(text.contains("-- трассировка COM6 (VCP[1]) начата"));
    if (switching) {
        QVERIFY2(switches >= 4, qPrintable(QString::number(switches)));
        QVERIFY(text.contains("-- трассировка остановлена"));
        return;
    }
    // Without a single wait the row would pass without having tested what it is for. A signal from
    // the channel's trace proves that the backlog did fill and that the channel was stopped and
    // then let go on.
    QVERIFY2(roomAgain >= 1, "the channel never waited for the writer");
    // On all along: the file has every byte, each way.
    QByteArray out, in;
    for (const QString &line : lines(text)) {
        const QString b = body(line);
        // Event lines have no separator: indexOf() gives -1 and what is cut from them is of no
        // use, but they match neither direction below and are passed over. In the data lines
        // fromHex() ignores the spaces between the bytes.
        const qsizetype hexAt = b.indexOf(QStringLiteral(" | ")) + 3;
        const QByteArray bytes = QByteArray::fromHex(
            b.mid(hexAt, b.indexOf(QStringLiteral(" | "), hexAt) - hexAt).toLatin1());
        if (b.startsWith(u"порт->сеть"))
            out += bytes;
        else if (b.startsWith(u"сеть->порт"))
            in += bytes;
    }
    // The comparison is with the plain data, not with its NVT form: the trace shows bytes as the
    // port has them, and the commands of the link appear as events.
    QVERIFY(out == toNet);
    QVERIFY(in == toPort);
}

void TestTrace::fileThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("sizeLimit"); // else: the trace directory cannot be made
    QTest::newRow("a file-size limit stops the writes") << true;
    QTest::newRow("the trace directory cannot be made") << false;
}

// The trace stops with one message; the channel goes on and loses nothing.
void TestTrace::fileThatCannotBeWritten()
{
    QFETCH(bool, sizeLimit);
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), false);
    QSignalSpy problems(rig.engine.get(), &ChannelEngine::problem);
    QSignalSpy changed(rig.engine.get(), &ChannelEngine::traceChanged);

    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    sighandler_t xfsz = SIG_ERR;
    // This runs up to twice, once in the middle of the test and once from the guard when the
    // function ends, early returns included. Exchanging the saved handler with SIG_ERR makes the
    // second run leave the signal alone. Setting the limit and the variable again does no harm.
    const auto lift = [&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        qputenv("XDG_STATE_HOME", state);
        if (xfsz != SIG_ERR)
            ::signal(SIGXFSZ, std::exchange(xfsz, SIG_ERR));
    };
    const auto restore = qScopeGuard(lift);
    QString expected;
    if (sizeLimit) {
        // Root writes through any permission: only a limit stops it. SIGXFSZ keeps its default
        // action, as under a shell's `ulimit -f`: it ends the whole process unless the
        // writer's thread blocks it.
        xfsz = ::signal(SIGXFSZ, SIG_DFL);
        QVERIFY(xfsz != SIG_ERR);
        rlimit small = before;
        // Only the soft limit is lowered, and the process may raise that again up to its hard
        // limit without special rights. The limit holds for the whole process and for each file it
        // writes. The trace of 1 MiB passes 256 KiB early, as one byte takes more than three
        // characters there.
        small.rlim_cur = 256 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        expected = QString::fromLocal8Bit(std::strerror(EFBIG));
    } else {
        // A regular file stands where the state directory should be. No directory can be made
        // beneath a file, not even by root, so the failure does not depend on who runs the test.
        const QString blocker = rig.file("not-a-directory");
        QVERIFY(writeFile(blocker, "x"));
        qputenv("XDG_STATE_HOME", QFile::encodeName(blocker));
        expected = QStringLiteral("каталог трассировки");
    }
    const QString path = rig.engine->traceFile(0);
    rig.engine->setTrace(0, true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    LocalProgram program;
    QVERIFY(program.open(rig.portPath()));
    program.readAsItComes();

    const QByteArray bulk = randomBytes(1024 * 1024, 3);
    program.write(bulk);
    QTRY_VERIFY_WITH_TIMEOUT(emu.connection(0)->received().size() >= bulk.size(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(problems.size(), 1, 5000);
    const QString message = problems.first().first().toString();
    QVERIFY2(message.contains(u"COM6") && message.contains(expected), qPrintable(message));
    // The trace is switched off in memory and announced by traceChanged, while the settings file
    // still says 1. The two differ on purpose: a failure to write is not the user's decision to
    // turn the trace off.
    QVERIFY(!rig.c().Trace);
    QCOMPARE(changed.last(), QVariantList({0, false}));
    // The user's choice stays in the settings file for the next start.
    QVERIFY(readFile(rig.settings).contains("\"Trace\"=dword:00000001"));

    // The channel goes on, and the message is not repeated.
    const QByteArray more = randomBytes(256 * 1024, 4);
    program.write(more);
    emu.connection(0)->send(more);
    QTRY_VERIFY_WITH_TIMEOUT(emu.connection(0)->received().size() >= bulk.size() + more.size() &&
                                 program.received().size() >= more.size(),
                             60000);
    QVERIFY(emu.connection(0)->received() == bulk + more);
    QVERIFY(program.received() == more);
    // All the data has passed by now. The pause gives a second message time to appear before the
    // count is checked again.
    QTest::qWait(300);
    QCOMPARE(problems.size(), 1);
    if (sizeLimit)
        QVERIFY(QFileInfo(path).size() <= 256 * 1024);

    // The cause lifted, the trace switched on again writes again.
    lift();
    rig.engine->setTrace(0, true);
    QVERIFY(rig.c().Trace);
    program.write("written again");
    QTRY_VERIFY(emu.connection(0)->received().endsWith("written again"));
    // The path is asked for again and not taken from the variable above, because in the directory
    // row lift() has moved the state directory back and with it the place of the file.
    QTRY_VERIFY(readFile(rig.engine->traceFile(0)).contains("| written again\n"));
    QCOMPARE(problems.size(), 1);
}

// While watched, lines come in batches at most ten times a second, and only while there is
// something to send.
void TestTrace::monitorBatches()
{
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), false);
    QList<qint64> at;
    QStringList got;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                     [&](int index, const QStringList &batch) {
                         QCOMPARE(index, 0);
                         at.append(clock.elapsed());
                         got += batch;
                     });
    rig.engine->setTraceWatched(0, true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    LocalProgram program;
    QVERIFY(program.open(rig.portPath()));
    program.readAsItComes();

    QStringList want;
    // Each message is waited for at the far end, so it forms a block and a line of its own. With
    // the 10 ms pauses the loop takes at least 400 ms, long enough at ten batches a second for
    // more than one batch to come.
    for (int k = 0; k < 40; ++k) {
        const QByteArray message = "b" + QByteArray::number(k);
        program.write(message);
        want.append(QStringLiteral("порт->сеть %1 | %2 | %3")
                        .arg(message.size())
                        .arg(QString::fromLatin1(message.toHex(' ').toUpper()),
                             QString::fromLatin1(message)));
        QTRY_VERIFY(emu.connection(0)->received().endsWith(message));
        QTest::qWait(10);
    }
    QTRY_VERIFY(missingInOrder(got, want).isEmpty());
    QVERIFY(!QFileInfo::exists(tracePath())); // watched only: no file
    QVERIFY2(at.size() >= 2, qPrintable(QString::number(at.size())));
    // Ten batches a second means 100 ms between them. The times are taken at arrival in the event
    // loop, where one batch may be late and the next on time, so 80 ms is accepted as the shortest
    // gap.
    for (qsizetype k = 1; k < at.size(); ++k)
        QVERIFY2(at.at(k) - at.at(k - 1) >= 80,
                 qPrintable(QStringLiteral("batches %1 ms apart").arg(at.at(k) - at.at(k - 1))));
    // Nothing to send: nothing comes.
    const qsizetype batches = at.size();
    QTest::qWait(400);
    QCOMPARE(at.size(), batches);
    // Not watched: nothing comes either.
    rig.engine->setTraceWatched(0, false);
    program.write("after");
    QTRY_VERIFY(emu.connection(0)->received().endsWith("after"));
    QTest::qWait(300);
    QCOMPARE(at.size(), batches);
}

// A flood reaches the monitor summarised: no batch over its bound, the bytes left out counted,
// and what was shown plus what was left out is all that went.
void TestTrace::monitorFloodSummarised()
{
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), false);
    QList<QStringList> batches;
    QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                     [&](int, const QStringList &batch) { batches.append(batch); });
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    LocalProgram program;
    QVERIFY(program.open(rig.portPath()));
    program.readAsItComes();
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    // Watching starts only once the link is up and the port is open, so that the flood is what
    // fills the batches. The pattern below matches a summary without events, and a summary that
    // also counted events would not be recognised by it.
    rig.engine->setTraceWatched(0, true);

    const QByteArray flood = randomBytes(4 * 1024 * 1024, 5);
    program.write(flood);
    QTRY_VERIFY_WITH_TIMEOUT(emu.connection(0)->received().size() >= flood.size(), 60000);
    QTest::qWait(300);
    QVERIFY(emu.connection(0)->received() == flood);

    const QRegularExpression summary(QStringLiteral(
        "^-- монитор: здесь пропущено (\\d+) (?:блок|блока|блоков) \\((\\d+) (?:байт|байта)\\), их "
        "слишком много для показа$"));
    qint64 shown = 0;
    qint64 leftOut = 0;
    int summarised = 0;
    for (const QStringList &batch : std::as_const(batches)) {
        // The one line above BatchLines is the room for the summary. It has to be the last line,
        // and it may appear only in a batch that is otherwise full, which the two comparisons
        // below check.
        QVERIFY2(batch.size() <= ChannelTrace::BatchLines + 1,
                 qPrintable(QString::number(batch.size())));
        for (qsizetype k = 0; k < batch.size(); ++k) {
            const QString line = body(batch.at(k));
            const QRegularExpressionMatch m = summary.match(line);
            if (m.hasMatch()) {
                QCOMPARE(k, batch.size() - 1); // the batch's last line
                QCOMPARE(batch.size(), qsizetype(ChannelTrace::BatchLines + 1));
                leftOut += m.captured(2).toLongLong();
                ++summarised;
            } else if (line.startsWith(u"порт->сеть")) {
                shown += bytesShown(line);
            }
        }
    }
    QVERIFY(summarised > 0);
    // Each byte is either in a hex column or in a summary's count, so the sum must be exactly 4
    // MiB. A block shown in part has to be divided between the two, and counting it twice or
    // dropping its rest would show here.
    QCOMPARE(shown + leftOut, flood.size());
}

// Without a window the program prints where each trace goes, and the file holds the session.
void TestTrace::windowlessProgramPrintsThePath()
{
    ConverterEmu emu;
    QVERIFY(emu.listen());
    ProgramHome home;
    QVERIFY(writeFile(
        home.settings(),
        settingsText(textValue("CreateOnStartUp", "1") + textValue("PortDirectory", home.ports()),
                     channelKey(1, dwordValue("Enabled", 1) + textValue("RemoteIP", "127.0.0.1") +
                                       dwordValue("RemotePort", emu.port()) +
                                       dwordValue("Trace", 1)))));
    const QString path = home.stateHome() + QStringLiteral("/linvar/trace-COM6.log");

    QProcess run;
    run.setProcessEnvironment(home.environment());
    run.start(QStringLiteral(LINVAR_BINARY), {QStringLiteral("--no-window")});
    QVERIFY(run.waitForStarted(10000));
    QByteArray output;
    // The output is gathered over the tries, because one read may return only a part of the line.
    // Reading just the newest piece could miss a line that arrived in two.
    QTRY_VERIFY_WITH_TIMEOUT(
        (output += run.readAllStandardOutput())
            .contains(QStringLiteral("Канал 1: трассировка в %1\n").arg(path).toUtf8()),
        15000);
    QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 1, 10000);
    QTRY_VERIFY(readFile(path).contains(
        QStringLiteral("-- соединение с 127.0.0.1:%1 установлено\n").arg(emu.port()).toUtf8()));
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(modeOf(QFileInfo(path).absolutePath()), 0700);
    // SIGTERM has to lead to an orderly end: exit code 0 and a closing line in the trace. That
    // line is checked as the end of the file, so nothing may be traced after it and the writer has
    // to finish before the process does.
    QVERIFY(::kill(pid_t(run.processId()), SIGTERM) == 0);
    QVERIFY(run.waitForFinished(20000));
    QCOMPARE(run.exitCode(), 0);
    const QByteArray text = readFile(path);
    QVERIFY2(text.contains("-- трассировка COM6 (VCP[1]) начата: клиент конвертера 127.0.0.1:"),
             text.constData());
    QVERIFY2(text.endsWith("-- LINVAR завершает работу\n"), text.constData());
}

LINVAR_EPOLL_TEST_MAIN(TestTrace)
#include "tst_trace.moc"

// Three channels, the third given the first one's port name: each trace still writes a file of
// its own, and the first keeps the name's file.
void TestTrace::eachChannelHasItsOwnFile()
{
    EngineRig rig;
    QCOMPARE(rig.engine->setChannelCount(3), QString());
    // The third channel now has the same port name as the first. Names alone would send both
    // traces into one file, where two writers would mix their lines and rotate it under each
    // other.
    rig.engine->channel(2).settings().COMName = QStringLiteral("COM6");
    for (int i : {0, 1, 2})
        rig.engine->setTrace(i, true);
    QStringList files;
    for (int i : {0, 1, 2})
        files.append(rig.engine->traceFile(i));
    QCOMPARE(files.at(0), tracePath());
    // The clash is settled by adding the channel's number, counted from 1, so index 2 gives
    // "-VCP3". The first channel keeps the plain name, which leaves the path of its trace as it
    // was.
    QCOMPARE(files.at(2), m_state.filePath(QStringLiteral("linvar/trace-COM6-VCP3.log")));
    files.removeDuplicates();
    QCOMPARE(files.size(), qsizetype(3));
    // The opening line carries the channel's number, as in "(VCP[1]) начата", and so identifies
    // the writer even though two channels share a port name. Each file must have its own such line
    // and neither of the other two.
    for (int i : {0, 1, 2}) {
        const QString file = rig.engine->traceFile(i);
        QTRY_VERIFY2(
            readFile(file).contains(QStringLiteral("(VCP[%1]) начата").arg(i + 1).toUtf8()),
            qPrintable(file));
        for (int other : {0, 1, 2}) // nobody else's lines in it
            QVERIFY(other == i || !readFile(file).contains(
                                      QStringLiteral("(VCP[%1]) начата").arg(other + 1).toUtf8()));
    }
    for (int i : {0, 1, 2})
        rig.engine->setTrace(i, false);
}
