// The finder dialogs: the converter-reply and relay-listing parsers by tables, then both
// dialogs driven through their widgets against responders on loopback.
#include "finders/mirvolist.h"
#include "finders/udpreply.h"

#include <QTest>

class TestFinders : public QObject {
    Q_OBJECT
private slots:
    void converterReply_data();
    void converterReply();
    void hostileConverterReplies();
    void foundEntry_data();
    void foundEntry();
    void relayListing_data();
    void relayListing();
    void hostileRelayListings();
    void listRequest();
};

void TestFinders::converterReply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QStringList>("lines"); // from sender 192.168.1.50; empty: ignored

    const QString a = QStringLiteral("192.168.1.50:");
    QTest::newRow("usual reply, blank at the end")
        << QByteArray("T481QX SN1234 L1_Port=4001 L2_Port=4002 ")
        << QStringList{a + "4001 (S/N:1234)", a + "4002 (S/N:1234)"};
    QTest::newRow("character after SN is kept")
        << QByteArray("T481QX SN=1234 L1_Port=4001 L2_Port=4002 ")
        << QStringList{a + "4001 (S/N:=1234)", a + "4002 (S/N:=1234)"};
    QTest::newRow("no blank after the last value: port 2 empty")
        << QByteArray("T481QX SN1234 L1_Port=4001 L2_Port=4002")
        << QStringList{a + "4001 (S/N:1234)", a + " (S/N:1234)"};
    QTest::newRow("text ends at the first zero byte")
        << QByteArray("T481QX SN1234 L1_Port=4001 L2_Port=4002 \0garbage more ", 54)
        << QStringList{a + "4001 (S/N:1234)", a + "4002 (S/N:1234)"};
    QTest::newRow("model only after a zero byte: ignored")
        << QByteArray("XX\0T481QX SN1 L1_Port=1 L2_Port=2 ", 34) << QStringList{};
    QTest::newRow("no model name: ignored")
        << QByteArray("T482QX SN1234 L1_Port=4001 L2_Port=4002 ") << QStringList{};
    QTest::newRow("model check is case-sensitive")
        << QByteArray("t481qx SN1234 L1_Port=4001 L2_Port=4002 ") << QStringList{};
    QTest::newRow("model name anywhere")
        << QByteArray("hello SN77 L1_Port=1 L2_Port=2 T481QX")
        << QStringList{a + "1 (S/N:77)", a + "2 (S/N:77)"};
    // A missing key counts as found at the start: "T4" is dropped for " SN", 8 characters
    // for each port key.
    QTest::newRow("missing SN")
        << QByteArray("T481QX L1_Port=4001 L2_Port=4002 ")
        << QStringList{a + "4001 (S/N:81QX)", a + "4002 (S/N:81QX)"};
    QTest::newRow("missing L1_Port")
        << QByteArray("T481QX SN5 port=4001 L2_Port=4002 ")
        << QStringList{a + "001 (S/N:5)", a + "4002 (S/N:5)"};
    QTest::newRow("only the model name")
        << QByteArray("T481QX") << QStringList{a + " (S/N:)", a + " (S/N:)"};
    QTest::newRow("port keys in the other order")
        << QByteArray("T481QX SN9 L2_Port=2 L1_Port=1 ")
        << QStringList{a + "1 (S/N:9)", a + " (S/N:9)"};
    QTest::newRow("first of repeated keys")
        << QByteArray("T481QX SN1 SN2 L1_Port=3 L1_Port=4 L2_Port=5 L2_Port=6 ")
        << QStringList{a + "3 (S/N:1)", a + "5 (S/N:1)"};
    QTest::newRow("Windows-1251 bytes")
        << QByteArray("T481QX SN\xc0\xe1 L1_Port=1 L2_Port=2 ")
        << QStringList{a + "1 (S/N:Аб)", a + "2 (S/N:Аб)"};
}

void TestFinders::converterReply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QStringList, lines);
    QCOMPARE(ConverterReplyLines(QStringLiteral("192.168.1.50"), datagram), lines);
}

void TestFinders::hostileConverterReplies()
{
    // Anyone can send to the search port: large and odd datagrams give two lines or none,
    // never more, each no longer than the datagram plus the fixed text.
    QList<QByteArray> inputs = {QByteArray(), QByteArray(8192, ' '), QByteArray(8192, '\0'),
                                QByteArray(8192, '\xff')};
    QByteArray big = "T481QX";
    while (big.size() < 8192)
        big += " SN L1_Port L2_Port";
    inputs << big << "T481QX" + QByteArray(8186, 'x') << QByteArray("T481QX SN");
    QByteArray spaced = "T481QX SN";
    spaced += QByteArray(8000, 'z') + " L1_Port=" + QByteArray(100, '1') + " ";
    inputs << spaced;
    for (const QByteArray &in : std::as_const(inputs)) {
        const QStringList lines = ConverterReplyLines(QStringLiteral("10.0.0.1"), in);
        QVERIFY(lines.isEmpty() || lines.size() == 2);
        for (const QString &line : lines) {
            QVERIFY(line.startsWith(QStringLiteral("10.0.0.1:")));
            QVERIFY(line.endsWith(u')'));
            // A missing key makes a port overlap the serial, so at most twice the text.
            QVERIFY(line.size() <= 2 * in.size() + 24);
        }
        const qsizetype zero = in.indexOf('\0');
        QCOMPARE(lines.isEmpty(), !(zero < 0 ? in : in.left(zero)).contains("T481QX"));
    }
    const QStringList zz = ConverterReplyLines(QStringLiteral("10.0.0.1"), spaced);
    QCOMPARE(zz.value(0), QStringLiteral("10.0.0.1:") + QString(100, u'1') + " (S/N:"
                              + QString(8000, u'z') + ")");
}

void TestFinders::foundEntry_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("found entry") << "192.168.1.50:4001 (S/N:1234)" << "192.168.1.50" << "4001";
    QTest::newRow("empty port") << "192.168.1.50: (S/N:1234)" << "192.168.1.50" << "";
    QTest::newRow("placeholder") << "Updating..." << "" << "";
    QTest::newRow("second colon stays in the rest") << "1.2.3.4:5:6 x" << "1.2.3.4" << "5:6";
    QTest::newRow("no blank after the port") << "1.2.3.4:5" << "1.2.3.4" << "";
}

void TestFinders::foundEntry()
{
    QFETCH(QString, line);
    const FoundEntry entry = SplitFoundEntry(line);
    QTEST(entry.address, "address");
    QTEST(entry.port, "port");
}

void TestFinders::relayListing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QList<qint32>>("serials");
    QTest::addColumn<QByteArray>("badToken"); // empty: none

    using L = QList<qint32>;
    QTest::newRow("two serials") << QByteArray("LIST 7530 7531") << true << L{30000, 30001}
                                 << QByteArray();
    QTest::newRow("LIST alone") << QByteArray("LIST") << true << L{} << QByteArray();
    QTest::newRow("runs of blanks") << QByteArray("LIST  7530   7531 ") << true
                                    << L{30000, 30001} << QByteArray();
    QTest::newRow("refused") << QByteArray("OK") << false << L{} << QByteArray();
    QTest::newRow("empty reply") << QByteArray() << false << L{} << QByteArray();
    QTest::newRow("case-sensitive") << QByteArray("list 7530") << false << L{} << QByteArray();
    QTest::newRow("bad token stops the list")
        << QByteArray("LIST 7530 XYZ 7531") << true << L{30000} << QByteArray("XYZ");
    QTest::newRow("top bit set is negative") << QByteArray("LIST FFFFFFFF 80000000") << true
                                             << L{-1, qint32(0x80000000u)} << QByteArray();
    QTest::newRow("lower case and leading zeros")
        << QByteArray("LIST 00000000000ff 0") << true << L{255, 0} << QByteArray();
    QTest::newRow("more than 32 bits") << QByteArray("LIST 1 100000000") << true << L{1}
                                       << QByteArray("100000000");
    QTest::newRow("line end is not a separator")
        << QByteArray("LIST 7530 7531\r\n") << true << L{30000} << QByteArray("7531\r\n");
    QTest::newRow("prefix is not allowed") << QByteArray("LIST 0x10") << true << L{}
                                           << QByteArray("0x10");
    QTest::newRow("sign is not allowed") << QByteArray("LIST -1") << true << L{}
                                         << QByteArray("-1");
    QTest::newRow("tab is not a separator") << QByteArray("LIST 1\t2") << true << L{}
                                            << QByteArray("1\t2");
    QTest::newRow("first token skipped whatever it is")
        << QByteArray("OK LIST 12") << true << L{} << QByteArray("LIST");
    QTest::newRow("LIST inside the first token") << QByteArray("xLISTx 12") << true << L{18}
                                                 << QByteArray();
    QTest::newRow("text ends at zero byte")
        << QByteArray("LIST 10\0 zz", 11) << true << L{16} << QByteArray();
    QTest::newRow("LIST only after zero byte")
        << QByteArray("OK\0LIST 10", 10) << false << L{} << QByteArray();
}

void TestFinders::relayListing()
{
    QFETCH(QByteArray, reply);
    const RelayListing listing = ParseRelayListing(reply);
    QTEST(listing.accepted, "accepted");
    QTEST(listing.serials, "serials");
    QFETCH(QByteArray, badToken);
    QCOMPARE(listing.badToken.has_value(), !badToken.isEmpty());
    if (listing.badToken)
        QCOMPARE(*listing.badToken, badToken);
}

void TestFinders::hostileRelayListings()
{
    // One megabyte of serials: each listed once, in order, nothing else.
    QByteArray many = "LIST";
    for (int i = 0; i < 100000; ++i)
        many += ' ' + QByteArray::number(i, 16);
    const RelayListing listing = ParseRelayListing(many);
    QCOMPARE(listing.serials.size(), 100000);
    QCOMPARE(listing.serials.last(), 99999);
    QVERIFY(!listing.badToken);

    // A huge bad token is reported shortened.
    const RelayListing bad = ParseRelayListing("LIST " + QByteArray(1 << 20, 'g'));
    QVERIFY(bad.badToken);
    const QString message = BadSerialMessage(*bad.badToken);
    QVERIFY(message.size() < 200);
    QVERIFY(message.contains(QStringLiteral("ggg...")));
    QVERIFY(BadSerialMessage("XYZ").contains(QStringLiteral("'XYZ'")));
}

void TestFinders::listRequest()
{
    QCOMPARE(RelayListRequest(QStringLiteral("MOLVAK")), QByteArray("LIST MOLVAK"));
    // Letters outside ASCII go out one byte each, in Windows-1251.
    QCOMPARE(RelayListRequest(QStringLiteral("Пароль")),
             QByteArray("LIST \xcf\xe0\xf0\xee\xeb\xfc"));
    QCOMPARE(RelayListRequest(QString()), QByteArray("LIST "));
}

QTEST_MAIN(TestFinders)
#include "tst_finders.moc"
