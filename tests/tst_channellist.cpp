// The channel list's operations on several channels at once, engine side: the names of a
// range, the record a copy gives, the far end a row shows, and the engine's operations over
// its settings file (a range added, settings copied, several switched on and off).
#include "support/converteremu.h"
#include "support/enginerig.h"

#include "engine/errors.h"
#include "engine/settings/channelcopy.h"
#include "engine/settings/settings.h"
#include "platform/virtualport.h"

#include <QFileInfo>
#include <QTest>

class TestChannelList : public QObject
{
    Q_OBJECT
private slots:
    void rangeNames_data();
    void rangeNames();
    void copiedSettingsKeepTheTargetsOwn();
    void farEndText_data();
    void farEndText();
    void addRange();
    void copyToStoppedAndRunning();
    void switchSeveral();
    void exportImportRoundTrip();
};

void TestChannelList::rangeNames_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("number counts on") << "COM40" << 3 << QStringList{"COM40", "COM41", "COM42"};
    QTest::newRow("past a power of ten") << "/tmp/p9" << 2 << QStringList{"/tmp/p9", "/tmp/p10"};
    QTest::newRow("leading zeros dropped") << "tty007" << 2 << QStringList{"tty007", "tty8"};
    QTest::newRow("no number: from 2") << "dev" << 3 << QStringList{"dev", "dev2", "dev3"};
    QTest::newRow("one") << "COM6" << 1 << QStringList{"COM6"};
    QTest::newRow("none") << "COM6" << 0 << QStringList();
    QTest::newRow("no name") << "" << 2 << QStringList();
    QTest::newRow("digits too many for a number: a stem")
        << "x12345678901" << 2 << QStringList{"x12345678901", "x123456789012"};
}

void TestChannelList::rangeNames()
{
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(QStringList, names);
    QCOMPARE(RangeNames(first, count), names);
}

void TestChannelList::copiedSettingsKeepTheTargetsOwn()
{
    VcpChannel source = DefaultChannelSettings(0, "MOLVAK");
    source.Mode = ModeServer;
    source.UseNVT = true;
    source.MaxConnection = 7;
    source.AllowedPeers = QStringLiteral("10.0.0.0/8");
    source.Trace = true;
    source.Enabled = true;
    VcpChannel target = DefaultChannelSettings(5, "MOLVAK");
    VcpChannel expected = source;
    expected.COMName = QStringLiteral("COM11");
    expected.LocalPort = 5005;
    expected.Enabled = false;
    QCOMPARE(CopiedSettings(source, target), expected);
}

void TestChannelList::farEndText_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("localAddress");
    QTest::addColumn<QString>("text");
    QTest::newRow("direct") << int(ModeClient) << int(ClientDirect) << ""
                            << "192.168.1.100:1000";
    QTest::newRow("relay") << int(ModeClient) << int(ClientRelay) << ""
                           << "Mirvo 4294967295";
    QTest::newRow("server") << int(ModeServer) << int(ClientDirect) << ""
                            << ":5000";
    QTest::newRow("server on an address") << int(ModeServer) << int(ClientDirect) << "192.168.10.1"
                                          << "192.168.10.1:5000";
    QTest::newRow("server on IPv6") << int(ModeServer) << int(ClientDirect) << "::1"
                                    << "[::1]:5000";
}

void TestChannelList::farEndText()
{
    QFETCH(int, mode);
    QFETCH(int, kind);
    QFETCH(QString, localAddress);
    QFETCH(QString, text);
    VcpChannel record = DefaultChannelSettings(0, "MOLVAK");
    record.Mode = ChannelMode(mode);
    record.ClientType = ClientKind(kind);
    record.ConverterSN = -1; // shown unsigned
    record.LocalAddress = localAddress;
    QCOMPARE(FarEndText(record), text);
}

// A range goes after the last channel, its names and local ports counting on, saved with the
// count; a name that is taken, too many channels or a port past 65535 change nothing.
void TestChannelList::addRange()
{
    EngineRig rig;
    ChannelEngine &engine = *rig.engine;
    QCOMPARE(engine.addChannels(3, QStringLiteral("COM7"), 7000),
             QStringLiteral("Имя COM7 уже занято другим каналом."));
    QVERIFY(!engine.addChannels(255, QStringLiteral("X1"), 7000).isEmpty());
    QVERIFY(!engine.addChannels(3, QStringLiteral("X1"), 65534).isEmpty());
    QVERIFY(!engine.addChannels(0, QStringLiteral("X1"), 7000).isEmpty());
    QCOMPARE(engine.channelCount(), 2);

    QCOMPARE(engine.addChannels(3, QStringLiteral("COM40"), 7000), QString());
    QCOMPARE(engine.channelCount(), 5);
    QCOMPARE(engine.portNames(), (QStringList{"COM6", "COM7", "COM40", "COM41", "COM42"}));
    const SettingsRead read = ReadSettings(rig.settings);
    QCOMPARE(read.globals.ChannelCount, 5);
    for (int i = 2; i < 5; ++i) {
        QCOMPARE(read.channels[size_t(i)].COMName, QStringLiteral("COM%1").arg(38 + i));
        QCOMPARE(read.channels[size_t(i)].LocalPort, 6998 + i);
        QVERIFY(!read.channels[size_t(i)].Enabled);
        // Otherwise the defaults of its number.
        QCOMPARE(read.channels[size_t(i)].RemoteIP, DefaultChannelSettings(i, "MOLVAK").RemoteIP);
        QCOMPARE(engine.channel(i).settings(), read.channels[size_t(i)]);
    }
    // Up to the most, and no further.
    QCOMPARE(engine.addChannels(ChannelEngine::MaxChannelCount - 5, QStringLiteral("R1"), 10000),
             QString());
    QCOMPARE(engine.channelCount(), ChannelEngine::MaxChannelCount);
    QVERIFY(!engine.addChannels(1, QStringLiteral("S1"), 10000).isEmpty());
}

// A copy into a stopped channel is its record and its section; into a running one the
// channel starts again with the copied values (its port stays) and connects where the source
// points.
void TestChannelList::copyToStoppedAndRunning()
{
    ConverterEmu before;
    QVERIFY(before.listen());
    ConverterEmu after;
    QVERIFY(after.listen());
    EngineRig rig;
    ChannelEngine &engine = *rig.engine;
    QCOMPARE(engine.addChannels(1, QStringLiteral("COM8"), 6002), QString());
    // The target that runs: a client of the first converter.
    VcpChannel &running = engine.channel(1).settings();
    running.RemoteIP = "127.0.0.1";
    running.RemotePort = before.port();
    QVERIFY(failureOf(engine.switchOn(1, {})).isEmpty());
    QTRY_COMPARE(before.connectionCount(), 1);
    const QString device = engine.channel(1).port()->devicePath();
    // The source: a client of the second, with NVT and a reconnect timeout.
    VcpChannel &source = engine.channel(0).settings();
    source.RemoteIP = "127.0.0.1";
    source.RemotePort = after.port();
    source.UseNVT = true;
    source.ReconnectTimeout = 3;

    QCOMPARE(engine.copySettings(0, {1, 2}), QStringList());
    for (int i : {1, 2}) {
        const VcpChannel &c = engine.channel(i).settings();
        QCOMPARE(c, CopiedSettings(source, c));
        QCOMPARE(LoadChannelSettings(i, rig.settings, "MOLVAK"), c);
    }
    QCOMPARE(engine.channel(1).settings().COMName, QStringLiteral("COM7"));
    QCOMPARE(engine.channel(2).settings().LocalPort, 6002);
    QVERIFY(engine.channel(1).settings().Enabled);
    QVERIFY(!engine.channel(2).settings().Enabled);
    QTRY_COMPARE(after.connectionCount(), 1);
    QCOMPARE(engine.channel(1).port()->devicePath(), device);
    QVERIFY(!engine.channel(2).port()->PortCreated());
    QCOMPARE(engine.view(2).farEnd, QStringLiteral("127.0.0.1:%1").arg(after.port()));
}

// Several on at once: one that cannot start is named, the others start; several off.
void TestChannelList::switchSeveral()
{
    EngineRig rig;
    ChannelEngine &engine = *rig.engine;
    QCOMPARE(engine.addChannels(2, QStringLiteral("COM8"), closedPort()), QString());
    for (int i = 0; i < 4; ++i) {
        engine.channel(i).settings().RemoteIP = "127.0.0.1";
        engine.channel(i).settings().RemotePort = closedPort();
    }
    engine.channel(1).settings().RemotePort = 70000; // no start can use it
    const QStringList failures = engine.switchSeveral({0, 1, 2, 3}, true);
    QCOMPARE(failures.size(), qsizetype(1));
    QVERIFY2(failures.first().startsWith(QStringLiteral("COM7: ")), qPrintable(failures.first()));
    for (int i : {0, 2, 3}) {
        QVERIFY(engine.runs(i));
        QVERIFY(LoadChannelSettings(i, rig.settings, "MOLVAK").Enabled);
    }
    QVERIFY(!engine.runs(1));
    QCOMPARE(engine.switchSeveral({0, 2}, false), QStringList());
    QVERIFY(!engine.runs(0) && !engine.runs(2) && engine.runs(3));
    QVERIFY(!LoadChannelSettings(2, rig.settings, "MOLVAK").Enabled);
}

// Two chosen channels exported and imported on another machine's settings: every value comes
// back but the secret word, which the file does not hold (each channel keeps its own); a
// section beyond the count adds channels; a running channel starts again with the values.
void TestChannelList::exportImportRoundTrip()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    EngineRig here;
    ChannelEngine &engine = *here.engine;
    QCOMPARE(engine.addChannels(1, QStringLiteral("COM40"), 7000), QString());
    VcpChannel &relay = engine.channel(0).settings();
    relay.ClientType = ClientRelay;
    relay.ConverterSN = 4660;
    relay.MirvoID = "TOPSECRET";
    relay.UseNVT = true;
    relay.ReconnectTimeout = 7;
    VcpChannel &server = engine.channel(2).settings();
    server.Mode = ModeServer;
    server.AllowedPeers = QStringLiteral("10.0.0.0/8");
    server.MaxConnection = 6;
    server.MirvoID = "OTHERSECRET";
    const QString file = here.file("chosen.reg");
    engine.exportChannels({0, 2}, file);
    const QByteArray text = readFile(file);
    QVERIFY(!text.contains("MirvoID") && !text.contains("SECRET"));
    QVERIFY(text.contains("VCP[1]") && text.contains("VCP[3]") && !text.contains("VCP[2]"));
    QVERIFY(text.contains("\"AllowedPeers\"=\"10.0.0.0/8\""));

    EngineRig there;
    ChannelEngine &other = *there.engine;
    other.channel(0).settings().MirvoID = "MINE";
    other.channel(0).settings().RemoteIP = "127.0.0.1";
    other.channel(0).settings().RemotePort = converter.port();
    QVERIFY(failureOf(other.switchOn(0, {})).isEmpty()); // runs as a direct client
    QTRY_COMPARE(converter.connectionCount(), 1);
    const QStringList told = other.importChannels(file);
    QVERIFY2(told.first().contains(QStringLiteral("секретные слова в файле не хранятся")),
             qPrintable(told.join(u'\n')));
    QCOMPARE(other.channelCount(), 3);
    VcpChannel expected = relay;
    expected.MirvoID = "MINE";
    expected.Enabled = true; // its own state
    QCOMPARE(other.channel(0).settings(), expected);
    QCOMPARE(LoadChannelSettings(0, there.settings, "MOLVAK"), expected);
    expected = server;
    expected.MirvoID = "MOLVAK"; // the default of a channel added
    QCOMPARE(other.channel(2).settings(), expected);
    // Started again as what the file says: a relay client now, no longer the converter's.
    QTRY_VERIFY(!converter.connection(0)->isOpen());
    QVERIFY(other.channel(0).port()->PortCreated());

    writeFile(there.file("empty.reg"), "Windows Registry Editor Version 5.00\r\n");
    QVERIFY_THROWS_EXCEPTION(LinvarError, other.importChannels(there.file("empty.reg")));
    QVERIFY_THROWS_EXCEPTION(LinvarError, other.importChannels(there.file("none.reg")));
}

QTEST_GUILESS_MAIN(TestChannelList)
#include "tst_channellist.moc"
