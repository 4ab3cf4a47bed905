// Settings store: the registry-format file, the read and write rules of the ini-style store,
// channel and global settings, the protected secret word and the Windows-1251 texts.

#include "engine/channelengine.h"
#include "engine/settings/settings.h"
#include "engine/settings/valuetable.h"
#include "platform/ansicodec.h"
#include "platform/regformat.h"
#include "platform/regstore.h"
#include "platform/secret.h"
#include "platform/virtualport.h"
#include "support/settingsfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>

namespace
{

// The channel keys are spelled with "Linvar" and the global key with "linvar". Key names match
// without regard to case, so both lead to the same parent. Tests that need another channel cut the
// last two characters off this constant and append their own number: chopped(2) leaves "...\VCP[",
// and adding "4]" gives the key of channel 4.
const QString kVcp1 = QStringLiteral("HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[1]");
const QString kVcp2 = QStringLiteral("HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[2]");
const QString kGlobal = QStringLiteral("HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar");
const QByteArray kHeader = SettingsHeader;

// The stored values in the order they are read and written: the table's.
const QStringList kFields = [] {
    // Built from ChannelValues, so a value added to the table is at once part of the loops over
    // kFields. Those loops then ask for test data for it: typeMismatch needs a good value, and
    // customChannel needs one that differs from the default.
    QStringList names;
    for (const ChannelValue &v : ChannelValues)
        names << QLatin1StringView(v.name);
    return names;
}();

// Reads one field of a channel by its name in the table, as a QVariant that test rows can hold. It
// searches ChannelValues for the name and lets WithField pass the matching member to the lambda,
// so no second list of names and members has to be kept here.
QVariant field(const VcpChannel &c, const QString &name)
{
    for (const ChannelValue &v : ChannelValues) {
        if (name != QLatin1StringView(v.name))
            continue;
        return WithField(v, c, [](const auto &f) {
            using T = std::remove_cvref_t<decltype(f)>;
            // Enum fields such as Mode and ClientType are turned into plain integers, because the
            // test rows write them as numbers: ChannelMode(7) comes back as QVariant(7) and
            // compares equal to the 7 of the row "Mode 7". Other types go into the QVariant as
            // they are.
            if constexpr (std::is_enum_v<T>)
                return QVariant(int(f));
            else
                return QVariant::fromValue(f);
        });
    }
    // Reached when no table entry has the name, so a misspelt row ends the run with the name
    // printed. qFatal does not return, which is why no value follows it.
    qFatal("unknown field %s", qPrintable(name));
}

// Files as the program wrote them before the values of a channel were one table: the first
// settings file, and after it channel 2 saved with every value away from its default and
// channel 3 with a path for its name and a negative port; the key file of their secret words.
const QByteArray kFirstFile = "Windows Registry Editor Version 5.00\r\n"
                              "\r\n"
                              "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar]\r\n"
                              "\"CreateOnStartUp\"=\"0\"\r\n"
                              "\"Minimize\"=\"0\"\r\n"
                              "\"AutoRun\"=\"0\"\r\n"
                              "\"RelayHostName\"=\"localhost\"\r\n"
                              "\"PortDirectory\"=\"\"\r\n"
                              "\"ChannelCount\"=dword:00000002\r\n"
                              "\r\n"
                              "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar\\VCP[1]]\r\n"
                              "\"COMName\"=\"COM6\"\r\n"
                              "\"Enabled\"=dword:00000000\r\n"
                              "\"Mode\"=dword:00000000\r\n"
                              "\"UseNVT\"=\"0\"\r\n"
                              "\"ClientType\"=dword:00000000\r\n"
                              "\"ReconnectTimeout\"=dword:00000000\r\n"
                              "\"RemoteIP\"=\"192.168.1.100\"\r\n"
                              "\"RemotePort\"=dword:000003e8\r\n"
                              "\"ConverterSN\"=\"30000\"\r\n"
                              "\"LocalPort\"=dword:00001388\r\n"
                              "\"MaxConnection\"=dword:00000004\r\n"
                              "\"Trace\"=dword:00000000\r\n"
                              "\r\n"
                              "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar\\VCP[2]]\r\n"
                              "\"COMName\"=\"COM7\"\r\n"
                              "\"Enabled\"=dword:00000000\r\n"
                              "\"Mode\"=dword:00000000\r\n"
                              "\"UseNVT\"=\"0\"\r\n"
                              "\"ClientType\"=dword:00000000\r\n"
                              "\"ReconnectTimeout\"=dword:00000000\r\n"
                              "\"RemoteIP\"=\"192.168.1.101\"\r\n"
                              "\"RemotePort\"=dword:000003e8\r\n"
                              "\"ConverterSN\"=\"30000\"\r\n"
                              "\"LocalPort\"=dword:00001389\r\n"
                              "\"MaxConnection\"=dword:00000004\r\n"
                              "\"Trace\"=dword:00000000\r\n"
                              "\r\n";

// ChannelCount is 2 although three sections follow, so a read by the count gives two channels and
// the third is loaded by its index. MirvoID stands last in section 2 but before LocalPort in
// section 3. Saving has to keep the order that each section already has, since the result is
// compared byte for byte. The numbers are hexadecimal: 00000fa1 is 4001, 00001771 is 6001 and
// fffffffb is -5.
const QByteArray kWrittenFile =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar]\r\n"
    "\"CreateOnStartUp\"=\"0\"\r\n"
    "\"Minimize\"=\"0\"\r\n"
    "\"AutoRun\"=\"0\"\r\n"
    "\"RelayHostName\"=\"localhost\"\r\n"
    "\"PortDirectory\"=\"\"\r\n"
    "\"ChannelCount\"=dword:00000002\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar\\VCP[1]]\r\n"
    "\"COMName\"=\"COM6\"\r\n"
    "\"Enabled\"=dword:00000000\r\n"
    "\"Mode\"=dword:00000000\r\n"
    "\"UseNVT\"=\"0\"\r\n"
    "\"ClientType\"=dword:00000000\r\n"
    "\"ReconnectTimeout\"=dword:00000000\r\n"
    "\"RemoteIP\"=\"192.168.1.100\"\r\n"
    "\"RemotePort\"=dword:000003e8\r\n"
    "\"ConverterSN\"=\"30000\"\r\n"
    "\"LocalPort\"=dword:00001388\r\n"
    "\"MaxConnection\"=dword:00000004\r\n"
    "\"Trace\"=dword:00000000\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar\\VCP[2]]\r\n"
    "\"COMName\"=\"COM12\"\r\n"
    "\"Enabled\"=dword:00000001\r\n"
    "\"Mode\"=dword:00000007\r\n"
    "\"UseNVT\"=\"1\"\r\n"
    "\"ClientType\"=dword:00000001\r\n"
    "\"ReconnectTimeout\"=dword:0000000f\r\n"
    "\"RemoteIP\"=\"сервер.local\"\r\n"
    "\"RemotePort\"=dword:00000fa1\r\n"
    "\"ConverterSN\"=\"3000000000\"\r\n"
    "\"LocalPort\"=dword:00001771\r\n"
    "\"MaxConnection\"=dword:00000008\r\n"
    "\"Trace\"=dword:00000001\r\n"
    "\"MirvoID\"=hex:4a,46,75,50,fe,84,15,14,ee,7d,65,9d,27,18,44,6c,bf,98,97,02,f0,\\\r\n"
    "  ca,77,b9,f4,96,f1,85,c4,bb,41,f5,fd,a5,49,be,2f,0a,a4,2e,38,ad,e2,c1,12,87,\\\r\n"
    "  ae,1e,06,cf,02,33\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar\\VCP[3]]\r\n"
    "\"COMName\"=\"/dev/shm/порт\"\r\n"
    "\"Enabled\"=dword:00000000\r\n"
    "\"Mode\"=dword:00000000\r\n"
    "\"UseNVT\"=\"0\"\r\n"
    "\"ClientType\"=dword:00000000\r\n"
    "\"ReconnectTimeout\"=dword:00000000\r\n"
    "\"RemoteIP\"=\"192.168.1.102\"\r\n"
    "\"RemotePort\"=dword:fffffffb\r\n"
    "\"ConverterSN\"=\"30000\"\r\n"
    "\"MirvoID\"=hex:2d,43,ed,37,f0,5b,ff,18,97,12,be,bb,58,de,6f,24,be,fa,4e,14,98,\\\r\n"
    "  5c,64,7a,8d,9a,27,3a,5a,2a,51,f1,1e,25,a4,c7,ba,eb,46,3d,f0,69,f2,7e,98,91\r\n"
    "\"LocalPort\"=dword:0000138a\r\n"
    "\"MaxConnection\"=dword:00000004\r\n"
    "\"Trace\"=dword:00000000\r\n"
    "\r\n";
// The binary MirvoID values in kWrittenFile can be read only with this key. The two constants
// belong together: changing one without the other makes ReadSettings report a problem in
// writtenFileStaysAsItWas, which expects none. The 64 hex digits give 32 bytes, the size
// saveRoundTrip expects of a key file.
const QByteArray kWrittenKey =
    QByteArray::fromHex("8cb3b134e10b71e4ca4af3ca74f0299fcdbc27a72395c3ab2c066769186e8fc0");

// A file that cannot be opened gives the same empty array as an empty file. The comparisons with
// stored text fail on that by themselves; where the expected content is itself empty, as in
// defaultsOnFirstStart, the existence of the file is checked separately.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the permission bits of a file, or -1 when stat fails, so a missing file cannot pass for
// one with the expected mode. The mask drops the file type but keeps the set-id and sticky bits,
// so a comparison with 0600 also proves that those are off.
int modeOf(const QString &path)
{
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Gives bytes the form that binary data has in the settings file: "\x01\x02" becomes "01,02". One
// test builds a stored value with it, and saveRoundTrip uses it to look for the secret word
// written out as hex bytes.
QByteArray hexList(const QByteArray &bytes)
{
    return bytes.toHex(',');
}

// Lists the file names in a directory that match a wildcard pattern, hidden ones included, so that
// a temporary file whose name starts with a dot would not escape the check. No match gives an
// empty list.
QStringList leftovers(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

// Runs the settings code against real files below one temporary directory. Qt Test calls init
// before each test function and again before each row of its _data function, so every case starts
// with its own path and no file there. A typical test writes bytes with writeFile, loads or saves
// through the functions under test, and then compares the record, the reported problems and the
// bytes left on disk. Larger cases go through ChannelEngine, whose problem signal is caught with a
// QSignalSpy.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Holds the directories of all cases and is removed together with this object. A test that
    // takes permissions away below it has to give them back, or the removal would fail.
    QTemporaryDir m_root;
    // Counts the cases run so far. init raises it to name a fresh directory, and
    // staleTempFilesRemoved uses it to give each row its own link target.
    int m_case = 0;
    QString m_file; // settings file of the running test, under its own XDG_CONFIG_HOME

    // Writes the settings file as a user or the registry editor would leave it.
    void writeFile(const QByteArray &bytes)
    {
        // Creates the missing parent directories with the default mode, and does nothing if they
        // are there. The 0700 check in defaultsOnFirstStart therefore applies only when the
        // program itself made the directory. A failed QVERIFY in this helper returns from the
        // helper alone; the test that called it is marked as failed but runs on.
        QVERIFY(QDir().mkpath(QFileInfo(m_file).absolutePath()));
        QFile f(m_file);
        // A second call in the same test replaces the whole content. The data reaches the disk
        // when f is destroyed at the end of the helper, so the caller can load the file straight
        // away.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // Loads a channel into a record whose run-time fields hold leftovers, as after a run.
    VcpChannel load(int index, QString *error = nullptr, const QByteArray &defaultWord = "MOLVAK")
    {
        // The index counts from 0 and the keys from 1: load(0) reads VCP[1] and load(2) reads
        // VCP[3]. The default word is a parameter so that a test can see whether a channel took
        // the word it was given or one from elsewhere.
        QStringList problems;
        const VcpChannel c = LoadChannelSettings(index, m_file, defaultWord, &problems);
        // Without an error pointer a problem is printed as a warning and the test goes on. With
        // one, the messages arrive joined by line breaks, so an empty string means that nothing
        // was reported and a string without a line break holds one message at most.
        if (!error && !problems.isEmpty())
            qWarning("unexpected: %s", qUtf8Printable(problems.join(u'\n')));
        else if (error)
            *error = problems.join(u'\n');
        return c;
    }

    // A record with every persistent field away from its default.
    static VcpChannel customChannel()
    {
        // saveRoundTrip compares this record with the defaults of channel 1, field by field, and
        // fails on the first one that is equal. A value new to the table must therefore be given a
        // line here, with something other than its default.
        VcpChannel c;
        c.COMName = QStringLiteral("COM12");
        c.Enabled = true;
        c.Mode = ChannelMode(7);
        c.UseNVT = true;
        c.ClientType = ClientRelay;
        c.ReconnectTimeout = 15;
        // The same Cyrillic host name stands here as Windows-1251 bytes and in LocalAddress as a
        // QString. A save has to bring both to the same text in the file, and a load has to take
        // each back to its own type.
        c.RemoteIP = ToAnsi(QStringLiteral("сервер.local"));
        c.RemotePort = 4001;
        // A serial number above the signed range. As int32_t it is 3000000000 - 4294967296 =
        // -1294967296, while the file has to show the unsigned text "3000000000".
        c.ConverterSN = int32_t(3000000000u);
        c.MirvoID = ToAnsi(QStringLiteral("Секрет"));
        c.LocalPort = 6001;
        c.MaxConnection = 8;
        c.Trace = true;
        c.LocalAddress = QStringLiteral("сервер.local");
        c.AllowedPeers = QStringLiteral("10.0.0.0/8, fd00::/8");
        c.DataBits = 7;
        c.Parity = 3;
        c.TLS = true;
        c.TLSCAFile = QStringLiteral("/etc/ссл/ca.pem");
        c.TLSServerName = QStringLiteral("converter.example");
        c.TLSFingerprint = QString(64, u'a');
        c.TLSCertFile = QStringLiteral("/home/me/channel.pem");
        c.TLSKeyFile = QStringLiteral("/home/me/channel.key");
        return c;
    }

private slots:
    void initTestCase()
    {
        // Runs once, before the first case. HOME is pointed into the temporary directory so that a
        // path built from it does not lead to the real settings of whoever runs the tests.
        QVERIFY(m_root.isValid());
        qputenv("HOME", QFile::encodeName(m_root.path()));
    }

    void init()
    {
        // Each row gets a directory that does not exist yet: the first case uses case1, the next
        // one case2. Tests thus cannot see each other's settings or key files, and a test that
        // needs a file has to write it or save one itself.
        const QString home = m_root.filePath(QStringLiteral("case%1").arg(++m_case));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        // Asked for after XDG_CONFIG_HOME is set, and compared with the full expected path. If the
        // variable were not followed, the mismatch would stop the case here before it wrote to
        // another place.
        m_file = SettingsFilePath();
        QCOMPARE(m_file, home + QStringLiteral("/linvar/settings.reg"));
    }

    // Four starting points that hold no value: no file, an empty one, and the bare header in UTF-8
    // and in UTF-16. The test expects the same defaults from each of them, without a report of a
    // problem.
    void defaultsOnFirstStart_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no file") << false << QByteArray();
        QTest::newRow("empty file") << true << QByteArray();
        QTest::newRow("header only") << true << kHeader;
        // The two bytes in front are the byte order mark of little-endian UTF-16. The text behind
        // it is taken from memory in the byte order of the machine, so the row counts on a
        // little-endian host. The header is plain ASCII, hence two bytes for each of its
        // characters.
        QTest::newRow("utf-16 header only")
            << true
            << QByteArray("\xff\xfe") +
                   QByteArray(reinterpret_cast<const char *>(QString::fromLatin1(kHeader).utf16()),
                              kHeader.size() * 2);
    }

    void defaultsOnFirstStart()
    {
        // Checks the two stages of a first start apart. Loading returns the defaults and leaves
        // the disk as it was; only loadSettings of the engine creates the file or adds the keys
        // that are missing.
        QFETCH(bool, exists);
        QFETCH(QByteArray, content);
        if (exists)
            writeFile(content);

        // The word passed in differs from the built-in "MOLVAK", so finding "WORD" in MirvoID
        // below proves that the channel took the argument.
        const VcpChannel c1 = load(0, nullptr, "WORD");
        const VcpChannel c2 = load(1, nullptr, "WORD");
        struct Expected {
            const VcpChannel &c;
            QString com;
            QByteArray ip;
            int localPort;
        } rows[] = {{c1, QStringLiteral("COM6"), "192.168.1.100", 5000},
                    {c2, QStringLiteral("COM7"), "192.168.1.101", 5001}};
        for (const Expected &e : rows) {
            QCOMPARE(e.c.COMName, e.com);
            QCOMPARE(e.c.Enabled, false);
            QCOMPARE(e.c.Mode, ModeClient);
            QCOMPARE(e.c.UseNVT, false);
            QCOMPARE(e.c.ClientType, ClientDirect);
            QCOMPARE(e.c.ReconnectTimeout, 0);
            QCOMPARE(e.c.RemoteIP, e.ip);
            QCOMPARE(e.c.RemotePort, 1000);
            QCOMPARE(e.c.ConverterSN, 30000);
            QCOMPARE(e.c.MirvoID, QByteArray("WORD"));
            QCOMPARE(e.c.LocalPort, e.localPort);
            QCOMPARE(e.c.MaxConnection, 4);
        }

        const GlobalSettings g = LoadGlobalSettings(m_file);
        QCOMPARE(g.RelayHostName, QStringLiteral("localhost"));
        QCOMPARE(g.DefaultSecretWord, QByteArray("MOLVAK"));
        QVERIFY(g.PortDirectory.isEmpty());
        QVERIFY(!g.Minimize && !g.AutoRun && !g.CreateOnStartUp);

        // The loads wrote nothing; the start leaves the keys in the file for the next one.
        QCOMPARE(QFileInfo::exists(m_file), exists);
        QCOMPARE(readBytes(m_file), content);
        // The first step here that may write. It has to come after the two comparisons above,
        // which show that the loads left the file as it was, or left it absent.
        ChannelEngine engine(m_file);
        QSignalSpy problems(&engine, &ChannelEngine::problem);
        engine.loadSettings();
        QCOMPARE(problems.size(), qsizetype(0));
        // The file names no default secret word, so the engine hands its built-in one to the
        // channels, not the "WORD" that was used for the direct loads above.
        QCOMPARE(engine.channel(1).settings(), DefaultChannelSettings(1, "MOLVAK"));
        const RegistryFile model = LoadRegistryFile(m_file);
        QVERIFY(model.keyExists(kVcp1));
        QVERIFY(model.keyExists(kVcp2));
        QVERIFY(model.keyExists(kGlobal));
        // Expected for the rows with an existing file too. writeFile created that one with the
        // default mode, so the engine's write has to narrow it as well as create new files
        // privately.
        QCOMPARE(modeOf(m_file), 0600);
        if (!exists) // a directory the user made keeps its mode
            QCOMPARE(modeOf(QFileInfo(m_file).absolutePath()), 0700);
    }

    // Each row gives the text of one value line, the name of the field to look at, and what that
    // field must hold after the load. The row's line is the only one in the section, so the
    // remaining fields are at their defaults.
    void readRules_data()
    {
        QTest::addColumn<QByteArray>("values");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("expected");
        const QString longName(70, u'x');
        QTest::newRow("empty COMName stays empty")
            << QByteArray("\"COMName\"=\"\"") << "COMName" << QVariant(QString());
        QTest::newRow("long COMName cut to 63")
            << QByteArray("\"COMName\"=\"" + longName.toLatin1() + "\"") << "COMName"
            << QVariant(longName.left(63));
        QTest::newRow("ConverterSN decimal text")
            << QByteArray("\"ConverterSN\"=\"123\"") << "ConverterSN" << QVariant(123);
        // The text is read as an unsigned 32-bit number and kept in a signed field: 4000000000 -
        // 4294967296 = -294967296. The save goes the other way and writes the unsigned text again,
        // as the 3000000000 in saveRoundTrip shows.
        QTest::newRow("ConverterSN above 2^31 wraps")
            << QByteArray("\"ConverterSN\"=\"4000000000\"") << "ConverterSN"
            << QVariant(int32_t(4000000000u));
        QTest::newRow("RemotePort negative text")
            << QByteArray("\"RemotePort\"=\"-5\"") << "RemotePort" << QVariant(-5);
        QTest::newRow("UseNVT as dword 1")
            << QByteArray("\"UseNVT\"=dword:00000001") << "UseNVT" << QVariant(true);
        QTest::newRow("Enabled as string 1")
            << QByteArray("\"Enabled\"=\"1\"") << "Enabled" << QVariant(true);
        // Two rules in one row: a dword may have fewer than eight digits, and a flag is on for a
        // number other than 0 and not just for 1.
        QTest::newRow("Enabled dword 2 is on")
            << QByteArray("\"Enabled\"=dword:2") << "Enabled" << QVariant(true);
        QTest::newRow("Mode 7") << QByteArray("\"Mode\"=dword:00000007") << "Mode" << QVariant(7);
        QTest::newRow("Mode as text") << QByteArray("\"Mode\"=\"7\"") << "Mode" << QVariant(7);
        QTest::newRow("dword with high bit is negative")
            << QByteArray("\"LocalPort\"=dword:ffffffff") << "LocalPort" << QVariant(-1);
        QTest::newRow("value names ignore case")
            << QByteArray("\"remoteport\"=dword:00000050") << "RemotePort" << QVariant(80);
        // A secret word that a user typed as plain text is accepted as it stands, without a key
        // file, and is converted to Windows-1251 bytes like RemoteIP in the next row.
        QTest::newRow("plain MirvoID is the word")
            << QByteArray("\"MirvoID\"=\"Пароль\"") << "MirvoID"
            << QVariant(QByteArray("\xcf\xe0\xf0\xee\xeb\xfc"));
        QTest::newRow("RemoteIP to Windows-1251")
            << QByteArray("\"RemoteIP\"=\"шлюз\"") << "RemoteIP"
            << QVariant(QByteArray("\xf8\xeb\xfe\xe7"));
        // The zero byte is added as an array of its own, because a zero inside a string literal
        // would end the conversion to QByteArray there and the row would lose its tail. The load
        // has to cut the text at that character and drop "tail".
        QTest::newRow("text ends at a zero character")
            << QByteArray("\"COMName\"=\"COM5") + QByteArray(1, '\0') + "tail\""
            << "COMName" << QVariant(QStringLiteral("COM5"));
        // Text may also be stored as raw bytes of type 1, which are UTF-16LE with a closing zero
        // character. The load treats it like the quoted form and does not let the zero become part
        // of the name.
        QTest::newRow("REG_SZ written as raw hex(1)")
            << QByteArray("\"COMName\"=hex(1):43,00,4f,00,4d,00,39,00,00,00") << "COMName"
            << QVariant(QStringLiteral("COM9"));
    }

    void readRules()
    {
        QFETCH(QByteArray, values);
        QFETCH(QString, name);
        QFETCH(QVariant, expected);
        // Builds a file with just the channel 1 section and the line of the row. load is called
        // without an error pointer, so a problem with the value would show as a warning next to
        // the failed comparison.
        writeFile(kHeader + "[" + kVcp1.toUtf8() + "]\r\n" + values + "\r\n");
        const VcpChannel c = load(0);
        QCOMPARE(field(c, name), expected);
    }

    // A number with a bound (MaxConnection, 1 to 8) stored outside it takes the nearest bound
    // and is reported as a value that cannot be read; the file keeps what the user wrote.
    void boundedValues_data()
    {
        // Rows at both bounds and outside them. The dwords are hexadecimal and signed: fffffffb is
        // -5, below the range, and gives 1; 000003e8 is 1000, above it, and gives 8. The last row
        // shows that a number stored as text is bounded in the same way.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("loaded");
        QTest::addColumn<bool>("reported");
        QTest::newRow("1") << QByteArray("dword:00000001") << 1 << false;
        QTest::newRow("8") << QByteArray("dword:00000008") << 8 << false;
        QTest::newRow("0") << QByteArray("dword:00000000") << 1 << true;
        QTest::newRow("-5") << QByteArray("dword:fffffffb") << 1 << true;
        QTest::newRow("1000") << QByteArray("dword:000003e8") << 8 << true;
        QTest::newRow("9 as text") << QByteArray("\"9\"") << 8 << true;
    }

    void boundedValues()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, loaded);
        QFETCH(bool, reported);
        const QByteArray text =
            kHeader + "[" + kVcp1.toUtf8() + "]\r\n\"MaxConnection\"=" + stored + "\r\n";
        writeFile(text);
        QString error;
        QCOMPARE(load(0, &error).MaxConnection, loaded);
        // Checked in both directions: a value inside the range must not be reported, and one
        // outside it must be. The message has to name the file, the key, the value and the allowed
        // range, so that the user can find the line to change.
        QCOMPARE(error.isEmpty(), !reported);
        if (reported)
            QVERIFY2(error.contains(m_file) && error.contains(kVcp1) &&
                         error.contains(QStringLiteral("\"MaxConnection\"")) &&
                         error.contains(QStringLiteral("от 1 до 8")),
                     qPrintable(error));
        // The bounded number lives in the loaded record only. If the load wrote it back, what the
        // user typed would be lost before they had read the report.
        QCOMPARE(readBytes(m_file), text);
    }

    // Values as users write them by hand: a number in text is read by the page's rules (hex
    // with 0x or $, unsigned serial numbers), and anything else is said with the value's name,
    // what was written and what is used instead; a value that reads is said nothing of.
    void valuesAsWritten_data()
    {
        QTest::addColumn<bool>("global"); // in the global key, else in VCP[1]
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("loaded");
        QTest::addColumn<QStringList>("said"); // parts of the one message; empty: none
        // Lets the rows be written with plain literals. Qt Test wants the exact column type for
        // each item it is given, so the parameters turn a name into QString and a number, flag or
        // text into QVariant before they are streamed.
        const auto row = [](const char *what, bool global, const QByteArray &line, const char *name,
                            const QVariant &loaded, const QStringList &said) {
            QTest::newRow(what) << global << line << QString::fromLatin1(name) << loaded << said;
        };
        const QString number = QStringLiteral("а ожидается целое число");
        // 0x1B58 is 4096 + 2816 + 80 + 8 = 7000. The next row has the same number with a dollar
        // sign and small letters and must give the same result.
        row("serial number in hex", false, textValue("ConverterSN", "0x1B58"), "ConverterSN", 7000,
            {});
        row("serial number in hex with $", false, textValue("ConverterSN", "$1b58"), "ConverterSN",
            7000, {});
        // The largest unsigned 32-bit number is accepted and has the bit pattern of -1 in the
        // signed field. One beyond that range, as in the row with 99999999999, is not wrapped but
        // replaced by the default and reported.
        row("serial number unsigned", false, textValue("ConverterSN", "4294967295"), "ConverterSN",
            -1, {});
        // Text that merely begins with a number is refused as a whole. The default 30000 is used,
        // not the leading 7000, and the message quotes all of what was written. "12abc" for the
        // local port is treated alike: 5000, not 12.
        row("serial number with a remark", false, textValue("ConverterSN", "7000 (office)"),
            "ConverterSN", 30000,
            {QStringLiteral("\"ConverterSN\""), QStringLiteral("\"7000 (office)\""), number,
             QStringLiteral("используется 30000 (значение по умолчанию)")});
        row("serial number beyond 32 bits", false, textValue("ConverterSN", "99999999999"),
            "ConverterSN", 30000, {QStringLiteral("\"99999999999\""), number});
        row("local port with letters", false, textValue("LocalPort", "12abc"), "LocalPort", 5000,
            {QStringLiteral("\"LocalPort\""), QStringLiteral("\"12abc\""),
             QStringLiteral("используется 5000")});
        row("peers a letter", false, textValue("MaxConnection", "x"), "MaxConnection", 4,
            {QStringLiteral("\"MaxConnection\""), QStringLiteral("\"x\""), number});
        row("converter port a word", false, textValue("RemotePort", "abc"), "RemotePort", 1000,
            {QStringLiteral("\"RemotePort\""), QStringLiteral("используется 1000")});
        row("converter port in hex", false, textValue("RemotePort", "0x1F90"), "RemotePort", 8080,
            {});
        row("converter port with blanks before", false, textValue("RemotePort", "  8080"),
            "RemotePort", 8080, {});
        row("flag a word", false, textValue("UseNVT", "yes"), "UseNVT", false,
            {QStringLiteral("\"UseNVT\""), QStringLiteral("\"yes\""),
             QStringLiteral("а ожидается 0 или 1"), QStringLiteral("используется 0")});
        row("flag as dword 2 is on", false, dwordValue("Enabled", 2), "Enabled", true, {});
        // The allowed data bits are 0 and the range 5 to 8. A 3 falls into the gap and gives 0,
        // although 5 is nearer, while the 9 of the next row is beyond the upper end and gives 8.
        // The message has to describe both parts of the range.
        row("data bits 3 is no data size", false, dwordValue("DataBits", 3), "DataBits", 0,
            {QStringLiteral("\"DataBits\""), QStringLiteral("равно 3"),
             QStringLiteral("ожидается 0 или от 5 до 8"), QStringLiteral("используется 0")});
        row("data bits 9", false, dwordValue("DataBits", 9), "DataBits", 8,
            {QStringLiteral("равно 9"), QStringLiteral("ожидается 0 или от 5 до 8"),
             QStringLiteral("используется 8")});
        row("data bits 7", false, dwordValue("DataBits", 7), "DataBits", 7, {});
        row("parity 6", false, textValue("Parity", "6"), "Parity", 5,
            {QStringLiteral("\"Parity\""), QStringLiteral("ожидается от 0 до 5")});
        row("peers 0", false, dwordValue("MaxConnection", 0), "MaxConnection", 1,
            {QStringLiteral("ожидается от 1 до 8"), QStringLiteral("используется 1")});
        // From here the rows also concern the global key. A count that is no number falls back to
        // the default of 2; a count of 1 is a number below the range and takes the lower bound,
        // which is 2 as well. The two messages differ in what they say was expected.
        row("channel count a letter", true, textValue("ChannelCount", "x"), "ChannelCount", 2,
            {QStringLiteral("\"ChannelCount\""), QStringLiteral("\"x\""),
             QStringLiteral("используется 2")});
        row("channel count in text", true, textValue("ChannelCount", "4"), "ChannelCount", 4, {});
        row("channel count 1", true, dwordValue("ChannelCount", 1), "ChannelCount", 2,
            {QStringLiteral("равно 1"), QStringLiteral("ожидается от 2 до"),
             QStringLiteral("используется 2")});
        row("option a word", true, textValue("CreateOnStartUp", "да"), "CreateOnStartUp", false,
            {QStringLiteral("\"CreateOnStartUp\""), QStringLiteral("\"да\"")});
    }

    void valuesAsWritten()
    {
        QFETCH(bool, global);
        QFETCH(QByteArray, line);
        QFETCH(QString, name);
        QFETCH(QVariant, loaded);
        QFETCH(QStringList, said);
        // The helpers put the line either into the global section or into that of channel 1, and
        // the other part stays without the value under test. ReadSettings then returns the
        // globals, the channels and the problems of one read together.
        const QByteArray text = global ? settingsText(line) : settingsText({}, channelKey(1, line));
        writeFile(text);
        const SettingsRead read = ReadSettings(m_file);
        QVariant value;
        // These two are the global names that the rows use. Other names are looked up among the
        // channel fields, and field ends the run for one it does not know, so a row for another
        // global value needs a branch here first.
        if (name == QLatin1String("ChannelCount"))
            value = read.globals.ChannelCount;
        else if (name == QLatin1String("CreateOnStartUp"))
            value = read.globals.CreateOnStartUp;
        else
            value = field(read.channels.at(0), name);
        QCOMPARE(value, loaded);
        if (said.isEmpty()) {
            QCOMPARE(read.problems, QStringList());
            return;
        }
        // One bad value must give one message. A second would mean that the value was reported
        // twice or that a good value was complained about as well.
        QCOMPARE(read.problems.size(), qsizetype(1));
        const QString message = read.problems.first();
        QVERIFY2(message.startsWith(m_file + QStringLiteral(": ")), qPrintable(message));
        QVERIFY2(message.contains(global ? kGlobal : kVcp1), qPrintable(message));
        for (const QString &part : said)
            QVERIFY2(message.contains(part), qPrintable(message + QStringLiteral(" / ") + part));
        QCOMPARE(readBytes(m_file), text); // the file keeps what the user wrote
    }

    // A list of allowed peers with a bad entry is kept as written (its default, empty, would
    // admit everyone) and reported with the entry and what it means meanwhile.
    void unusableListKeptAndReported()
    {
        const QByteArray text = kHeader + "[" + kVcp1.toUtf8() +
                                "]\r\n\"AllowedPeers\"=\"::1, 10.0.0.300 10.0.0.0/8\"\r\n";
        writeFile(text);
        QString error;
        QCOMPARE(load(0, &error).AllowedPeers, QStringLiteral("::1, 10.0.0.300 10.0.0.0/8"));
        // No line break in the text means that there is a single message, and it has to quote just
        // the bad entry. It must also say that meanwhile the channel accepts no connection, which
        // is how a list with a bad entry is applied despite its two good ones.
        QVERIFY2(error.count(u'\n') == 0 && error.contains(m_file) && error.contains(kVcp1) &&
                     error.contains(QStringLiteral("\"AllowedPeers\"")) &&
                     error.contains(QStringLiteral("\"10.0.0.300\"")) &&
                     error.contains(QStringLiteral("не принимает ни одного подключения")),
                 qPrintable(error));
        QCOMPARE(readBytes(m_file), text);
    }

    void keyNamesIgnoreCase()
    {
        // Neither section is spelled like the constants or like the other one. The first names the
        // parent in passing, as part of vcp[2]; the second is that parent itself with a third
        // spelling.
        writeFile(kHeader +
                  "[HKEY_CURRENT_USER\\SOFTWARE\\tamrisk\\LINVAR\\vcp[2]]\r\n\"Mode\"=dword:3\r\n" +
                  "[hkey_current_user\\software\\TAMRISK\\Linvar]\r\n\"AutoRun\"=\"1\"\r\n");
        // Finds the section vcp[2] although the program writes VCP in capitals. The same holds for
        // the global key in the next line, which lies under yet another mix of letters.
        QCOMPARE(load(1).Mode, ChannelMode(3));
        QVERIFY(LoadGlobalSettings(m_file).AutoRun);
        // A key has one name: the parent, first seen as part of vcp[2], keeps that spelling,
        // and saving adds no second key beside those that are there.
        SaveChannelSettings(customChannel(), 1, m_file);
        WriteGlobalOption(m_file, QStringLiteral("Minimize"), true);
        const QString parent = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\tamrisk\\LINVAR");
        // Two keys and no more, after both a channel save and a global save. The parent is listed
        // with the spelling from the vcp[2] section, since that came first, and not with that of
        // its own section or of the program.
        QCOMPARE(LoadRegistryFile(m_file).keys(),
                 QStringList({parent, parent + QStringLiteral("\\vcp[2]")}));
        QCOMPARE(load(1).Mode, ChannelMode(7));
        QVERIFY(LoadGlobalSettings(m_file).Minimize);
    }

    void typeMismatch_data()
    {
        // Each row puts a value of the wrong kind in place of one field and gives a part of the
        // message expected for it. For a plain type mismatch that part is the registry name of the
        // type found.
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QByteArray>("badValue");
        QTest::addColumn<QString>("message");
        QTest::newRow("binary where text") << "COMName" << QByteArray("hex:43,4f") << "REG_BINARY";
        QTest::newRow("binary where integer") << "Enabled" << QByteArray("hex:01") << "REG_BINARY";
        QTest::newRow("dword where text")
            << "RemoteIP" << QByteArray("dword:00000001") << "REG_DWORD";
        // The stored number is 1 and would fit the field. It is refused all the same, because the
        // type decides and not the size of the number.
        QTest::newRow("qword where integer")
            << "ConverterSN" << QByteArray("hex(b):01,00,00,00,00,00,00,00") << "REG_QWORD";
        QTest::newRow("dword where secret")
            << "MirvoID" << QByteArray("dword:00000001") << "REG_DWORD";
        // The value has the right type for a protected word but there is no key file in the
        // directory, so it cannot be opened. The message has to say that rather than complain
        // about the type.
        QTest::newRow("secret without key file")
            << "MirvoID" << QByteArray("hex:" + hexList(QByteArray(48, '\x5a')))
            << "файла ключа нет";
        QTest::newRow("multi-string last")
            << "MaxConnection" << QByteArray("hex(7):41,00,00,00") << "REG_MULTI_SZ";
    }

    void typeMismatch()
    {
        QFETCH(QString, failing);
        QFETCH(QByteArray, badValue);
        QFETCH(QString, message);
        // Every value valid and away from its default, except the failing one.
        const QHash<QString, std::pair<QByteArray, QVariant>> good = {
            {"COMName", {"\"COM9\"", QStringLiteral("COM9")}},
            {"Enabled", {"dword:00000001", true}},
            {"Mode", {"dword:00000001", 1}},
            {"UseNVT", {"\"1\"", true}},
            {"ClientType", {"dword:00000001", 1}},
            {"ReconnectTimeout", {"dword:00000005", 5}},
            {"RemoteIP", {"\"10.0.0.1\"", QByteArray("10.0.0.1")}},
            {"RemotePort", {"dword:00000050", 80}},
            {"ConverterSN", {"\"777\"", 777}},
            {"MirvoID", {"\"word\"", QByteArray("word")}},
            {"LocalPort", {"dword:00001770", 6000}},
            {"MaxConnection", {"dword:00000008", 8}},
            {"Trace", {"dword:00000001", true}},
            {"LocalAddress", {"\"127.0.0.3\"", QStringLiteral("127.0.0.3")}},
            {"AllowedPeers", {"\"::1 127.0.0.0/8\"", QStringLiteral("::1 127.0.0.0/8")}},
            {"DataBits", {"dword:00000007", 7}},
            {"Parity", {"dword:00000005", 5}},
            {"TLS", {"dword:00000001", true}},
            {"TLSCAFile", {"\"/ca.pem\"", QStringLiteral("/ca.pem")}},
            {"TLSServerName", {"\"converter\"", QStringLiteral("converter")}},
            {"TLSFingerprint", {"\"" + QByteArray(64, 'b') + "\"", QString(64, u'b')}},
            {"TLSCertFile", {"\"/c.pem\"", QStringLiteral("/c.pem")}},
            {"TLSKeyFile", {"\"/c.key\"", QStringLiteral("/c.key")}},
        };
        QByteArray text = kHeader + "[" + kVcp1.toUtf8() + "]\r\n";
        for (const QString &name : kFields) {
            // A table value without an entry above stops the test here by name. Without this check
            // the lookup would yield an empty pair and the file would get a line with no value.
            QVERIFY2(good.contains(name), qPrintable(name + QStringLiteral(": no good value")));
            text += "\"" + name.toUtf8() + "\"=" + (name == failing ? badValue : good[name].first) +
                    "\r\n";
        }
        writeFile(text);

        QString error;
        const VcpChannel c = load(0, &error);
        QVERIFY2(error.contains(m_file), qPrintable(error));
        QVERIFY2(error.contains(u'"' + failing + u'"'), qPrintable(error));
        QVERIFY2(error.contains(kVcp1), qPrintable(error));
        QVERIFY2(error.contains(message), qPrintable(error));
        // Each message names the file once, so counting the path counts the messages. More than
        // one would mean that the bad value had spoiled the reading of others.
        QCOMPARE(error.count(m_file), 1); // that value only
        // The unreadable value takes its default; every other value loads.
        const VcpChannel defaults = [this] {
            const QString real = m_file;
            m_file += QStringLiteral(".empty");
            const VcpChannel d = load(0);
            m_file = real;
            return d;
        }();
        // The failing field is compared with its default and the others with the good table, so
        // the loop shows both that the bad value was dropped and that reading went on before and
        // after it.
        for (const QString &name : kFields) {
            const QVariant want = name == failing ? field(defaults, name) : good[name].second;
            QCOMPARE(field(c, name), want);
        }
        // The stored value stays for the user to mend; the load writes nothing.
        QCOMPARE(readBytes(m_file), text);
    }

    void saveRoundTrip_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("converterText");
        QTest::newRow("defaults") << false << QStringLiteral("30000");
        QTest::newRow("every field set") << true << QStringLiteral("3000000000");
    }

    void saveRoundTrip()
    {
        QFETCH(bool, custom);
        QFETCH(QString, converterText);
        // The default record is loaded while no file exists, so its save has to create the file,
        // its directory and the key. The other row saves a record in which nothing is at its
        // default.
        const VcpChannel saved = custom ? customChannel() : load(0);
        SaveChannelSettings(saved, 0, m_file);

        const VcpChannel back = load(0);
        for (const QString &name : kFields)
            QCOMPARE(field(back, name), field(saved, name));

        const RegistryFile model = LoadRegistryFile(m_file);
        // In a section that did not exist before, the values have to stand in the order of the
        // table. The lists are compared with their order, not as sets.
        QCOMPARE(model.valueNames(kVcp1), kFields);
        for (const ChannelValue &v : ChannelValues) {
            // Numbers and flags become dwords, the protected word becomes binary data and the rest
            // is text. ConverterSN and UseNVT belong to the text group although their fields are a
            // number and a flag; their exact texts are compared further down.
            const uint32_t type = v.stored == StoredAs::Secret ? RegValue::Binary
                                  : v.stored == StoredAs::Integer || v.stored == StoredAs::Flag
                                      ? RegValue::Dword
                                      : RegValue::String;
            QCOMPARE(model.value(kVcp1, QLatin1StringView(v.name))->type, type);
        }
        // Guards the test data and not the program. A field that customChannel left at its default
        // would load correctly even if the save had dropped it, and the round trip above would
        // prove nothing for it.
        if (custom) { // the case saves every value away from its default
            const VcpChannel def = DefaultChannelSettings(0, "MOLVAK");
            for (const QString &name : kFields)
                QVERIFY2(field(saved, name) != field(def, name), qPrintable(name));
        }
        QCOMPARE(model.value(kVcp1, QStringLiteral("ConverterSN"))->text, converterText);
        QCOMPARE(model.value(kVcp1, QStringLiteral("UseNVT"))->text,
                 saved.UseNVT ? QStringLiteral("1") : QStringLiteral("0"));

        // The word is nowhere in the file: not as text in any encoding, not as hex bytes.
        const QByteArray bytes = readBytes(m_file);
        const QString word = FromAnsi(saved.MirvoID);
        // The memory of the word taken as raw bytes, two for each character. The array is a copy,
        // so it does not depend on word afterwards. It stands for the case in which the text had
        // been stored as UTF-16.
        const QByteArray utf16(reinterpret_cast<const char *>(word.utf16()), word.size() * 2);
        // The word is looked for in three encodings, each both as raw bytes and as the
        // comma-separated hex of the file format. A word that was merely written as binary data
        // without protection would be found by the second check.
        for (const QByteArray &form : {saved.MirvoID, word.toUtf8(), utf16}) {
            QVERIFY(!bytes.contains(form));
            QVERIFY(!bytes.contains(hexList(form)));
        }
        QCOMPARE(modeOf(m_file), 0600);
        // The key has to lie beside the settings file, be private to its owner and hold 32 bytes.
        // Finding no temporary name afterwards shows that the save finished with its working files
        // for both.
        const QString keyFile = SecretKeyPath(m_file);
        QCOMPARE(QFileInfo(keyFile).absolutePath(), QFileInfo(m_file).absolutePath());
        QCOMPARE(modeOf(keyFile), 0600);
        QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
        QVERIFY(leftovers(QFileInfo(m_file).absolutePath(), QStringLiteral("*.tmp-*")).isEmpty());
    }

    void saveTouchesOnlyItsKey()
    {
        // Holds things a channel save must not disturb: an unknown value in the section of the
        // other channel, a foreign key with a default value, and in channel 2 an unknown value
        // "Mine" next to two numbers that the user wrote as text.
        const QByteArray before =
            kHeader + "[" + kVcp1.toUtf8() +
            "]\r\n\"COMName\"=\"COM6\"\r\n\"Enabled\"=dword:00000001\r\n\"Extra\"=hex:01,02\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Other]\r\n@=\"kept\"\r\n\r\n"
            "[" +
            kVcp2.toUtf8() +
            "]\r\n\"Mode\"=\"1\"\r\n\"Enabled\"=\"0\"\r\n\"Mine\"=dword:00000009\r\n";
        writeFile(before);
        const RegistryFile old = LoadRegistryFile(m_file);

        // The text "1" loads as ModeServer, so the text form is no obstacle to reading. The record
        // is then changed and saved back over those same values.
        VcpChannel c = load(1);
        QCOMPARE(c.Mode, ModeServer);
        c.Mode = ChannelMode(3);
        c.Enabled = true;
        SaveChannelSettings(c, 1, m_file);

        const RegistryFile now = LoadRegistryFile(m_file);
        const QString other = QStringLiteral("HKEY_CURRENT_USER\\Software\\Other");
        // Compares both the names with their order and the content of each value, for the other
        // channel and for the foreign key.
        for (const QString &key : {kVcp1, other}) {
            QCOMPARE(now.valueNames(key), old.valueNames(key));
            for (const QString &name : old.valueNames(key))
                QVERIFY(*now.value(key, name) == *old.value(key, name));
        }
        // Integers written onto values a user made text stay text.
        QCOMPARE(now.value(kVcp2, QStringLiteral("Mode"))->type, uint32_t(RegValue::String));
        // The form of an existing value is kept: "1" becomes "3" as text and not as a dword.
        // MaxConnection was not in the section, so it is new and takes the type of the table, a
        // dword.
        QCOMPARE(now.value(kVcp2, QStringLiteral("Mode"))->text, QStringLiteral("3"));
        QCOMPARE(now.value(kVcp2, QStringLiteral("Enabled"))->text, QStringLiteral("1"));
        QCOMPARE(now.value(kVcp2, QStringLiteral("MaxConnection"))->type,
                 uint32_t(RegValue::Dword));
        QCOMPARE(now.value(kVcp2, QStringLiteral("Mine"))->dword, 9u);
        QCOMPARE(load(1).Mode, ChannelMode(3));
    }

    // A file as the program wrote it before loads and saves byte for byte the same, the
    // secret words aside (a save protects a word anew: the same word in other bytes).
    void writtenFileStaysAsItWas()
    {
        // A value added since is the only difference: it goes last in each section. (The
        // writer gives the old file back as it was, so a change of form shows.)
        const auto withNewValues = [](const QByteArray &old, const RegistryFile &now,
                                      bool newWords) {
            // Works out what the file should look like now: the old text is parsed, what is new in
            // the current model is added, and the result is written out. Values that were there
            // keep their old content and place, so a change in them shows up in the comparison.
            RegistryFile expected = ParseRegistryText(old, QStringLiteral("old.reg"));
            // If the writer cannot even give the old text back, the result is a sentence instead
            // of a file. It matches no file, so the comparison fails and prints the sentence as
            // the reason.
            if (RegistryText(expected) != old)
                return QByteArray("the writer changed the form of the file");
            for (const QString &key : now.keys())
                for (const auto &[name, value] : now.values(key))
                    if (!expected.value(key, name) || (newWords && name == u"MirvoID"))
                        expected.setValue(key, name, value);
            return RegistryText(expected);
        };
        WriteFirstSettingsFile(m_file);
        QCOMPARE(readBytes(m_file), withNewValues(kFirstFile, LoadRegistryFile(m_file), false));

        writeFile(kWrittenFile);
        {
            // The block closes the key file before the settings are read, so its 32 bytes are on
            // disk by then. The permissions are narrowed to the owner because a key file that
            // others can read is refused, as secretKeyProblems shows.
            QFile key(SecretKeyPath(m_file));
            QVERIFY(key.open(QIODevice::WriteOnly));
            QVERIFY(key.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
            QCOMPARE(key.write(kWrittenKey), kWrittenKey.size());
        }
        const SettingsRead read = ReadSettings(m_file);
        QCOMPARE(read.problems, QStringList());
        QVERIFY(read.exists && read.unreadable.isEmpty() && read.missingKeys.isEmpty());
        // The count in the file decides how many channels are read; the section of channel 3 is
        // left aside without a report. Further down load(2) reads that section directly.
        QCOMPARE(read.channels.size(), size_t(2));
        QCOMPARE(read.channels[0], DefaultChannelSettings(0, "MOLVAK"));
        // Starts from the defaults and sets what the old section contains. Fields that came to the
        // table later are not in the file and have to load with their defaults, which comparing
        // the whole records checks as well.
        VcpChannel second = DefaultChannelSettings(1, "MOLVAK"); // as kWrittenFile holds it
        second.COMName = QStringLiteral("COM12");
        second.Enabled = true;
        second.Mode = ChannelMode(7);
        second.UseNVT = true;
        second.ClientType = ClientRelay;
        second.ReconnectTimeout = 15;
        second.RemoteIP = ToAnsi(QStringLiteral("сервер.local"));
        second.RemotePort = 4001;
        second.ConverterSN = int32_t(3000000000u);
        second.MirvoID = ToAnsi(QStringLiteral("Секрет"));
        second.LocalPort = 6001;
        second.MaxConnection = 8;
        second.Trace = true;
        QCOMPARE(read.channels[1], second);
        // The section holds a protected word, yet the record equals one with the default "MOLVAK":
        // the word stored there is that same one. The port is the dword fffffffb read as a signed
        // number, -5.
        VcpChannel third = DefaultChannelSettings(2, "MOLVAK");
        third.COMName = QStringLiteral("/dev/shm/порт");
        third.RemotePort = -5;
        QCOMPARE(load(2), third);

        SaveChannelSettings(read.channels[0], 0, m_file);
        SaveChannelSettings(read.channels[1], 1, m_file);
        SaveChannelSettings(third, 2, m_file);
        const RegistryFile saved = LoadRegistryFile(m_file);
        // The global key and three channels. mid(1) skips the global key, which comes first, and
        // the loop then finds a protected word in each channel, including channel 1, whose old
        // section had none.
        QCOMPARE(saved.keys().size(), qsizetype(4));
        for (const QString &key : saved.keys().mid(1))
            QCOMPARE(saved.value(key, QStringLiteral("MirvoID"))->type, uint32_t(RegValue::Binary));
        // Three saves without a change in the records may only have added the newer values and
        // renewed the protected words. The two loads that follow show that the renewed bytes still
        // open to the same words.
        QCOMPARE(readBytes(m_file), withNewValues(kWrittenFile, saved, true));
        QCOMPARE(load(1), second);
        QCOMPARE(load(2).MirvoID, QByteArray("MOLVAK"));
    }

    void unparsableFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("line");
        const QByteArray key = "[" + kVcp1.toUtf8() + "]\r\n";
        QTest::newRow("old header") << QByteArray("REGEDIT4\r\n\r\n" + key) << 1;
        QTest::newRow("name without quotes")
            << QByteArray(kHeader + key + "COMName=\"COM6\"\r\n") << 4;
        QTest::newRow("bad dword") << QByteArray(kHeader + key + "\"Mode\"=dword:1g\r\n") << 4;
        QTest::newRow("dword too long")
            << QByteArray(kHeader + key + "\"Mode\"=dword:123456789\r\n") << 4;
        QTest::newRow("unterminated text")
            << QByteArray(kHeader + key + "\"A\"=\"1\"\r\n\"COMName\"=\"COM6\r\n") << 5;
        // The file contains "C:\" with a single backslash. The backslash makes the closing quote
        // part of the text, which then has no end on its line.
        QTest::newRow("escaped closing quote")
            << QByteArray(kHeader + key + "\"COMName\"=\"C:\\\"\r\n") << 4;
        QTest::newRow("value before any key") << QByteArray(kHeader + "\"Mode\"=dword:1\r\n") << 3;
        QTest::newRow("key outside a root") << QByteArray(kHeader + "[Software\\Tamrisk]\r\n") << 3;
        QTest::newRow("bad byte on a continuation line")
            << QByteArray(kHeader + key + "\"B\"=hex:01,02,\\\r\n  03,zz\r\n") << 4;
        QTest::newRow("invalid UTF-8")
            << QByteArray(kHeader + key + "\"COMName\"=\"\xff\"\r\n") << 4;
        const QString lone =
            QString::fromLatin1(kHeader + key) + QChar(0xd800) + QStringLiteral("\r\n");
        QTest::newRow("lone surrogate in UTF-16")
            << QByteArray("\xff\xfe" +
                          QByteArray(reinterpret_cast<const char *>(lone.utf16()), lone.size() * 2))
            << 4;
    }

    void unparsableFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, line);
        writeFile(content);

        QString error;
        const VcpChannel c = load(0, &error);
        // The message has to start with the path and the line number, as in "settings.reg:4: ". No
        // value is taken from such a file, not even from lines before the fault, so the fields
        // below are at their defaults.
        QVERIFY2(error.startsWith(QStringLiteral("%1:%2: ").arg(m_file).arg(line)),
                 qPrintable(error));
        QCOMPARE(c.COMName, QStringLiteral("COM6")); // every value at its default
        QCOMPARE(c.LocalPort, 5000);
        QStringList problems;
        const GlobalSettings g = LoadGlobalSettings(m_file, &problems);
        QVERIFY(!problems.isEmpty());
        QVERIFY2(problems.first().startsWith(QStringLiteral("%1:%2: ").arg(m_file).arg(line)),
                 qPrintable(problems.first()));
        QVERIFY(!g.CreateOnStartUp);
        QCOMPARE(g.RelayHostName, GlobalSettings().RelayHostName);
        QCOMPARE(readBytes(m_file), content);

        // The next save keeps the user's file under another name and goes on.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("не прочитан; он сохранён как .*"
                                                               "settings\\.reg\\.bad-")));
        // The save cannot merge its values into a file that it could not parse, so it moves that
        // file aside and starts a new one. The warning announced to Qt Test above has to appear;
        // without it the test would fail.
        SaveChannelSettings(customChannel(), 0, m_file);
        const QString dir = QFileInfo(m_file).absolutePath();
        // Exactly one file must have been set aside, with the bytes the user left, and the
        // settings under the usual name must be loadable again.
        const QStringList aside = leftovers(dir, QStringLiteral("settings.reg.bad-*"));
        QCOMPARE(aside.size(), qsizetype(1));
        QCOMPARE(readBytes(QDir(dir).filePath(aside.first())), content);
        QCOMPARE(load(0).Mode, ChannelMode(7));
    }

    // What the Windows registry editor exports: UTF-16LE with BOM and CRLF, binary data
    // wrapped over lines, default values, escapes, comments and deletions.
    void registryFormat_data()
    {
        // The three rows hold the same text in different encodings. The expected model is one and
        // the same, so neither the encoding nor the line ends may influence what is read.
        QTest::addColumn<QString>("encoding");
        QTest::newRow("utf-16le with bom") << "utf16";
        QTest::newRow("utf-8 with bom") << "utf8bom";
        QTest::newRow("utf-8, LF only") << "utf8lf";
    }

    void registryFormat()
    {
        QFETCH(QString, encoding);
        // The expected binary data, computed instead of copied: the multiples of 7, cut to one
        // byte. For i = 36 that is 252 or fc, for i = 37 it is 259 - 256 = 3, which matches the
        // place in the text where fc is followed by 03.
        QByteArray blob;
        for (int i = 0; i < 40; ++i)
            blob.append(char(i * 7));
        // Besides plain values the text has a default value written as @, binary data continued
        // with a backslash, a value deleted again by "=-", blanks around an equals sign, and a key
        // removed together with its subkey by the last line.
        const QString text = QStringLiteral(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "; exported by hand\r\n"
            "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[1]]\r\n"
            "@=\"default\"\r\n"
            "\"COMName\"=\"Порт\"\r\n"
            "\"Path\"=\"C:\\\\dir \\\"q\\\"\"\r\n"
            "\"Blob\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,7e,85,\\\r\n"
            "  8c,93,9a,a1,a8,af,b6,bd,c4,cb,d2,d9,e0,e7,ee,f5,fc,03,0a,11\r\n"
            "\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
            "\"Gone\"=dword:00000001\r\n"
            "\"Gone\"=-\r\n"
            "\"Mode\" = dword:0000000A\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Old]\r\n\"x\"=\"y\"\r\n"
            "[HKEY_CURRENT_USER\\Software\\Old\\Sub]\r\n"
            "[-HKEY_CURRENT_USER\\Software\\Old]\r\n");
        QByteArray bytes;
        if (encoding == u"utf16") {
            bytes = "\xff\xfe";
            bytes += QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        } else if (encoding == u"utf8bom") {
            bytes = "\xef\xbb\xbf" + text.toUtf8();
        } else {
            // Removes the carriage returns, so the lines end with a line feed alone, and leaves
            // out the byte order mark.
            bytes = QString(text).remove(u'\r').toUtf8();
        }
        const RegistryFile m = ParseRegistryText(bytes, QStringLiteral("test.reg"));

        // The deleted key and its subkey are gone from the list. In the line below, the default
        // value appears under an empty name and "Gone" is missing, because the later line took it
        // out again.
        QCOMPARE(m.keys(), QStringList{kVcp1});
        QCOMPARE(m.valueNames(kVcp1), QStringList({"", "COMName", "Path", "Blob", "Exp", "Mode"}));
        QCOMPARE(m.value(kVcp1, QString())->text, QStringLiteral("default"));
        QCOMPARE(m.value(kVcp1, QStringLiteral("comname"))->text, QStringLiteral("Порт"));
        QCOMPARE(m.value(kVcp1, QStringLiteral("Path"))->text, QStringLiteral("C:\\dir \"q\""));
        QCOMPARE(m.value(kVcp1, QStringLiteral("Blob"))->type, uint32_t(RegValue::Binary));
        QCOMPARE(m.value(kVcp1, QStringLiteral("Blob"))->data, blob);
        QCOMPARE(m.value(kVcp1, QStringLiteral("Exp"))->type, uint32_t(RegValue::ExpandString));
        QCOMPARE(m.value(kVcp1, QStringLiteral("Exp"))->text, QStringLiteral("%A%"));
        QCOMPARE(m.value(kVcp1, QStringLiteral("Mode"))->dword, 10u);
        QVERIFY(!m.keyExists(QStringLiteral("HKEY_CURRENT_USER\\Software\\Old\\Sub")));

        // What we write reads back as the same model, with text that a person can read.
        const QByteArray out = RegistryText(m);
        QVERIFY(out.startsWith(kHeader));
        QVERIFY(out.contains("\"COMName\"=\"Порт\"\r\n"));
        QVERIFY(out.contains("\"Path\"=\"C:\\\\dir \\\"q\\\"\"\r\n"));
        // Splitting at the line feed leaves the carriage return on each piece, so 81 means 80
        // characters of text. The binary data has to be wrapped for that limit to hold.
        for (const QByteArray &l : out.split('\n'))
            QVERIFY2(l.size() <= 81, l.constData());
        // Reading the output back has to give the same names and values, and writing those once
        // more has to give the same bytes. Saving again and again therefore does not keep changing
        // the file.
        const RegistryFile again = ParseRegistryText(out, QStringLiteral("again.reg"));
        QCOMPARE(again.valueNames(kVcp1), m.valueNames(kVcp1));
        for (const QString &name : m.valueNames(kVcp1))
            QVERIFY(*again.value(kVcp1, name) == *m.value(kVcp1, name));
        QCOMPARE(RegistryText(again), out);
    }

    void textWithLineBreaksSurvives()
    {
        RegistryFile m;
        // A line break inside a text cannot stand in the file as it is, where a value in quotes
        // ends on its own line. The test leaves open how the writer stores it; the type and the
        // text have to come back unchanged.
        const QString odd = QStringLiteral("two\r\nlines");
        m.setValue(kVcp1, QStringLiteral("Note"), RegValue::fromString(odd));
        const RegistryFile back = ParseRegistryText(RegistryText(m), QStringLiteral("x"));
        QCOMPARE(back.value(kVcp1, QStringLiteral("Note"))->type, uint32_t(RegValue::String));
        QCOMPARE(back.value(kVcp1, QStringLiteral("Note"))->text, odd);
    }

    void staleTempFilesRemoved_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // file, link, dir, foreign (a file of another user)
        QTest::addColumn<int>("age");      // seconds since it was written
        QTest::addColumn<bool>("removed");
        // The rows use an age of an hour for abandoned files and five seconds for one that may
        // still be in use. The limit lies somewhere in between and is not fixed by this test.
        const int old = 3600;
        QTest::newRow("a save killed half-way") << "settings.reg.tmp-Ab3dE9"
                                                << "file" << old << true;
        QTest::newRow("a key made half-way") << "secret.key.tmp-zZ0aa1"
                                             << "file" << old << true;
        QTest::newRow("a save under way (young)") << "settings.reg.tmp-Ab3dE9"
                                                  << "file" << 5 << false;
        QTest::newRow("five characters") << "settings.reg.tmp-Ab3dE"
                                         << "file" << old << false;
        QTest::newRow("seven characters") << "settings.reg.tmp-Ab3dE9x"
                                          << "file" << old << false;
        QTest::newRow("not mkostemp's letters") << "settings.reg.tmp-Ab-dE9"
                                                << "file" << old << false;
        QTest::newRow("another file's") << "notes.txt.tmp-Ab3dE9"
                                        << "file" << old << false;
        QTest::newRow("a file set aside") << "settings.reg.bad-20240314-092653"
                                          << "file" << old << false;
        QTest::newRow("a link by that name") << "settings.reg.tmp-Ab3dE9"
                                             << "link" << old << false;
        QTest::newRow("a directory by that name") << "settings.reg.tmp-Ab3dE9"
                                                  << "dir" << old << false;
        QTest::newRow("another user's file") << "settings.reg.tmp-Ab3dE9"
                                             << "foreign" << old << false;
    }

    // The start removes what saves killed half-way left, and nothing else: not a save under
    // way, not a name that is not exactly the save's, not what is not a file of this user.
    void staleTempFilesRemoved()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, age);
        QFETCH(bool, removed);
        // Only root may give a file away, so this row is skipped for other users. The remaining
        // rows run either way.
        if (kind == u"foreign" && ::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        const QString dir = QFileInfo(m_file).absolutePath();
        QVERIFY(QDir().mkpath(dir));
        // Done before the odd entry is added, so that the directory also holds a real settings
        // file and a real key. The start has to leave both in place while it clears up around
        // them.
        SaveChannelSettings(customChannel(), 0, m_file); // the settings file and its key
        const QString path = dir + u'/' + name;
        const QByteArray entry = QFile::encodeName(path);
        // The target of the link lies outside the settings directory. At the end its content is
        // checked, which would reveal a removal that had followed the link.
        const QString target = m_root.filePath(QStringLiteral("target-%1").arg(m_case));
        if (kind == u"dir") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == u"link") {
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("kept");
            t.close();
            QVERIFY(QFile::link(target, path));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("half a save");
            f.close();
            if (kind == u"foreign")
                QCOMPARE(::chown(entry.constData(), 65534, 65534), 0);
        }
        // The age is set after the content has been written, since writing would make the file
        // young again. AT_SYMLINK_NOFOLLOW gives the old time to the link itself and not to its
        // target, so the link row cannot pass merely because the link looks recent.
        const timespec then[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, entry.constData(), then, AT_SYMLINK_NOFOLLOW), 0);
        const QStringList before = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot);

        ChannelEngine engine(m_file); // the start, as the program makes it
        engine.loadSettings();
        // The expected listing is the earlier one without the entry that should go. Both listings
        // come from entryList with the same filters and its default order by name, so a further
        // file that appeared or vanished is noticed too.
        QStringList after = before;
        if (removed)
            after.removeOne(name);
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot),
                 after);
        // The word can be read only with the key that was there before. The load thus proves that
        // the key was neither removed nor replaced by the start.
        QCOMPARE(load(0).MirvoID, customChannel().MirvoID); // the key as it was
        if (kind == u"link")
            QCOMPARE(readBytes(target), QByteArray("kept"));
    }

    // Keys exist by a section or a subkey; a key that goes takes the parents that were there
    // only for it, so a later key may spell them anew; a value removed and set again goes last.
    void keyTree()
    {
        RegistryFile m;
        const QString deep = QStringLiteral("HKEY_CURRENT_USER\\A\\B\\C");
        // Creating a key reports whether it was new. Its parents A and A\B exist from then on as
        // well, although keys() lists just the one that was created.
        QVERIFY(m.createKey(deep));
        QVERIFY(m.keyExists(QStringLiteral("hkey_current_user\\a\\b")));
        // The name has a doubled and a trailing backslash and other letter case. It still means
        // A\B, which exists as a parent, so nothing is created and the result is false.
        QVERIFY(!m.createKey(QStringLiteral("HKEY_CURRENT_USER\\\\a\\b\\")));
        QCOMPARE(m.keys(), QStringList{deep});
        m.setValue(QStringLiteral("HKEY_CURRENT_USER\\A\\b2"), QStringLiteral("x"),
                   RegValue::fromDword(1));
        // Takes A\B and everything below it. A itself stays, because b2 still needs it; when that
        // last child goes a few lines further down, A and the root disappear too.
        m.deleteKey(QStringLiteral("HKEY_CURRENT_USER\\a\\B"));
        QVERIFY(!m.keyExists(deep));
        QVERIFY(m.keyExists(QStringLiteral("HKEY_CURRENT_USER\\A")));
        m.deleteKey(QStringLiteral("HKEY_CURRENT_USER\\A\\B2"));
        QVERIFY(!m.keyExists(QStringLiteral("HKEY_CURRENT_USER\\A")));
        QVERIFY(!m.keyExists(QStringLiteral("HKEY_CURRENT_USER")));
        QVERIFY(m.keys().isEmpty());
        // Possible because no trace of the earlier spelling is left. While the old parent existed,
        // its first spelling would have been kept.
        QVERIFY(m.createKey(QStringLiteral("hkey_current_user\\a")));
        QCOMPARE(m.keys(), QStringList{QStringLiteral("hkey_current_user\\a")});

        const QString key = QStringLiteral("HKEY_CURRENT_USER\\K");
        for (const char *name : {"one", "two", "three"})
            m.setValue(key, QLatin1StringView(name), RegValue::fromString(QStringLiteral("v")));
        QVERIFY(m.removeValue(key, QStringLiteral("ONE")));
        QVERIFY(!m.removeValue(key, QStringLiteral("one")));
        QVERIFY(!m.value(key, QStringLiteral("one")));
        // "one" was removed above, so this is a new value, which goes last with its new spelling.
        // "TWO" overwrites an existing one, which keeps its place and its old spelling but takes
        // the number 3.
        m.setValue(key, QStringLiteral("One"), RegValue::fromDword(2));
        m.setValue(key, QStringLiteral("TWO"), RegValue::fromDword(3));
        QCOMPARE(m.valueNames(key), QStringList({"two", "three", "One"}));
        QCOMPARE(m.value(key, QStringLiteral("two"))->dword, 3u);
        // A key that does not exist, here the empty name, gives a null pointer and not an empty
        // value.
        QVERIFY(!m.value(QString(), QStringLiteral("two")));
    }

    // 10,000 sections load, each value where the file put it; the time is printed, not judged
    // (it grew with the square of the sections: 2,000 took seconds, 10,000 minutes).
    void largeFileLoadsWhole()
    {
        constexpr int sections = 10000;
        // The count is hexadecimal: 20 stands for 32 channels. The section of channel n gets the
        // port n, written in hex without leading zeros, so a value that ended up in the wrong
        // section can be told by its number.
        QByteArray text = kHeader + "[" + kGlobal.toUtf8() + "]\r\n\"ChannelCount\"=dword:20\r\n";
        for (int n = 1; n <= sections; ++n)
            text += "\r\n[" + kVcp1.chopped(2).toUtf8() + QByteArray::number(n) +
                    "]]\r\n\"RemotePort\"=dword:" + QByteArray::number(n, 16) + "\r\n";
        QVERIFY(text.size() <= SettingsFileBound);
        writeFile(text);

        QElapsedTimer clock;
        clock.start();
        const RegistryFile model = LoadRegistryFile(m_file);
        const qint64 parsed = clock.elapsed();
        const QStringList keys = model.keys();
        QCOMPARE(keys.size(), qsizetype(sections + 1));
        // The sections below are written with "Linvar" but are listed with "linvar", the spelling
        // of the global section that came first. The lookups in the loop use yet another case for
        // the value name and must still find each number.
        QCOMPARE(keys.first(), kGlobal); // the parent first, and its spelling for every key
        QVERIFY(keys.contains(kGlobal + QStringLiteral("\\VCP[10000]")));
        for (int n = 1; n <= sections; ++n) {
            const RegValue *v = model.value(kVcp1.chopped(2) + QString::number(n) + u']',
                                            QStringLiteral("remoteport"));
            QVERIFY2(v && v->dword == uint32_t(n), qPrintable(QString::number(n)));
        }
        clock.restart();
        // Writing the model, parsing that and writing again has to give the same text. This covers
        // all 10,001 keys without comparing them one by one.
        QCOMPARE(RegistryText(ParseRegistryText(RegistryText(model), m_file)), RegistryText(model));
        qInfo("%d sections (%lld bytes): read and parsed in %lld ms; written and parsed again "
              "twice in %lld ms",
              sections, qlonglong(text.size()), qlonglong(parsed), qlonglong(clock.elapsed()));
        // Index 31 is channel 32, whose port is hexadecimal 20, or 32. The load finds one section
        // among the thousands and, like the others, leaves the file as it is.
        QCOMPARE(load(31).RemotePort, 32);
        QCOMPARE(readBytes(m_file), text);
    }

    // The engine's reload of a file near the bound: one read, nothing changed, nothing written;
    // its time is printed, not judged (the byte path waits for it).
    void reloadOfALargeFile()
    {
        // Both channels within the count have their sections, so the start finds no key to add and
        // the comparison after loadSettings can expect the same bytes.
        QByteArray sections = channelKey(1, textValue("COMName", "COM6")) +
                              channelKey(2, textValue("COMName", "COM7"));
        // Sections of channels the count never reaches, read all the same.
        for (int n = 100; sections.size() < SettingsFileBound - 4096; ++n)
            sections += channelKey(n, textValue("COMName", "COM" + QByteArray::number(n)) +
                                          dwordValue("RemotePort", quint32(n)));
        const QByteArray text = settingsText(dwordValue("ChannelCount", 2), sections);
        // The loop stops about 4096 bytes short of the bound to leave room for the last section
        // and for the global part added here. This check makes sure that the room was enough; a
        // larger file would be refused and test something else.
        QVERIFY(text.size() <= SettingsFileBound);
        writeFile(text);
        ChannelEngine engine(m_file);
        engine.loadSettings();
        QCOMPARE(readBytes(m_file), text);
        QElapsedTimer clock;
        clock.start();
        const ChannelEngine::ReloadReport report = engine.reload();
        const qint64 took = clock.elapsed();
        // One line is expected, and it says that the file was read again and nothing has changed.
        // Another line would mean that a reload of an untouched file found a difference or a
        // problem.
        QCOMPARE(
            report.lines,
            QStringList{QStringLiteral("файл настроек %1 перечитан: изменений нет").arg(m_file)});
        QCOMPARE(readBytes(m_file), text);
        qInfo("reload of a %lld-byte settings file: %lld ms", qlonglong(text.size()),
              qlonglong(took));
    }

    // A file over the bound is neither read nor replaced: a load takes the defaults and says
    // why, a save fails with the same reason and leaves the file and its directory as they are.
    void oversizedFileIsLeftAlone()
    {
        const QByteArray key = "[" + kVcp1.toUtf8() + "]\r\n\"COMName\"=\"COM9\"\r\n";
        QByteArray text = kHeader + key + ";";
        // Fills a comment line so that the file has exactly the allowed size. The 2 is the closing
        // line break: the size so far, plus the bound less that size less 2, plus 2 again, is the
        // bound.
        text += QByteArray(SettingsFileBound - text.size() - 2, 'x') + "\r\n";
        QCOMPARE(qint64(text.size()), SettingsFileBound);
        writeFile(text);
        QCOMPARE(load(0).COMName, QStringLiteral("COM9")); // at the bound: read

        // One more character inside the comment makes the file a byte too long. Its settings are
        // the same as before, so COM6 in place of COM9 below is due to the size alone.
        text.insert(text.size() - 2, 'x');
        writeFile(text);
        QString error;
        QCOMPARE(load(0, &error).COMName, QStringLiteral("COM6"));
        QVERIFY2(error.contains(m_file) && error.contains(QStringLiteral("1 МиБ")),
                 qPrintable(error));
        QStringList problems;
        QVERIFY(!LoadGlobalSettings(m_file, &problems).CreateOnStartUp);
        QVERIFY(!problems.isEmpty());
        // The three ways of writing to the file, one for a channel and two for global values. Each
        // has to throw a SettingsError that names the limit; if one returns normally, QFAIL ends
        // the test.
        for (const auto &save : std::initializer_list<std::function<void()>>{
                 [this] { SaveChannelSettings(customChannel(), 0, m_file); },
                 [this] { WriteGlobalOption(m_file, QStringLiteral("Minimize"), true); },
                 [this] { WriteChannelCount(m_file, 3); }}) {
            try {
                save();
                QFAIL("an oversized file was written over");
            } catch (const SettingsError &e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("1 МиБ")), e.what());
            }
        }
        QCOMPARE(readBytes(m_file), text);
        // The settings file must be alone in its directory. The refusal therefore has to come
        // before a save makes a key, starts a temporary file or sets the old file aside.
        QCOMPARE(QDir(QFileInfo(m_file).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("settings.reg")});
    }

    void secretKeyProblems_data()
    {
        // The first column is a small instruction that the test carries out on the key file. "mode
        // 0640" contains the octal mode to set; the other words select a removal, a wrong content
        // or another owner.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::newRow("key file missing") << "remove"
                                          << "файла ключа нет";
        QTest::newRow("another key") << "replace"
                                     << "не расшифровывается";
        QTest::newRow("key file cut short") << "truncate"
                                            << "повреждён";
        // A key that others may read (or that is not the user's) is refused, as a port
        // directory that others may write to is.
        QTest::newRow("key file readable by the group")
            << "mode 0640"
            << "могут читать или менять другие пользователи";
        QTest::newRow("key file readable by everyone")
            << "mode 0604"
            << "могут читать или менять другие пользователи";
        QTest::newRow("key file writable by the group")
            << "mode 0620"
            << "могут читать или менять другие пользователи";
        QTest::newRow("key file of another user") << "owner nobody"
                                                  << "принадлежит не этому пользователю";
    }

    void secretKeyProblems()
    {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        SaveChannelSettings(customChannel(), 0, m_file);
        const QString keyFile = SecretKeyPath(m_file);
        const QByteArray name = QFile::encodeName(keyFile);
        // Separates two kinds of trouble. In the exposed cases the key is intact but its owner or
        // mode is not acceptable, so it can be put right at the end; in the others the key itself
        // is gone or spoilt and the test stops after the load.
        const bool exposed = damage.startsWith(u"mode ") || damage.startsWith(u"owner ");
        if (damage == u"remove") {
            QVERIFY(QFile::remove(keyFile));
        } else if (damage.startsWith(u"mode ")) {
            // Skips the five characters of "mode " and reads the rest in base 8, so "0640" sets
            // the mode 0640.
            QCOMPARE(::chmod(name.constData(), mode_t(damage.mid(5).toUInt(nullptr, 8))), 0);
        } else if (damage.startsWith(u"owner ")) {
            if (::geteuid() != 0)
                QSKIP("giving the key file to another user needs root");
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        } else {
            QFile f(keyFile);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // A replaced key has the full 32 bytes but is not the one the word was protected with,
            // so opening the word fails. A cut one has 5 bytes and has to be recognised as damaged
            // by its size.
            f.write(damage == u"replace" ? QByteArray(32, '\x11') : QByteArray(5, '\x11'));
        }
        QString error;
        const VcpChannel c = load(0, &error);
        QVERIFY2(error.contains(QStringLiteral("\"MirvoID\"")), qPrintable(error));
        QVERIFY2(error.contains(message), qPrintable(error));
        // The trouble is confined to the secret word. The serial number and the local port around
        // it still come from the file.
        QCOMPARE(c.ConverterSN, int32_t(3000000000u));
        QCOMPARE(c.MirvoID, QByteArray("MOLVAK")); // the default word, until the user saves
        QCOMPARE(c.LocalPort, 6001);
        if (!exposed)
            return;
        // Nor is it used to protect a word, nor replaced: a save fails and says why.
        const QByteArray key = readBytes(keyFile);
        // Both files are remembered before the save that has to fail. saveError stays empty if
        // nothing is thrown, and the check for the message then fails.
        const QByteArray settings = readBytes(m_file);
        QString saveError;
        try {
            SaveChannelSettings(customChannel(), 0, m_file);
        } catch (const SettingsError &e) {
            saveError = QString::fromUtf8(e.what());
        }
        QVERIFY2(saveError.contains(message) && saveError.contains(keyFile), qPrintable(saveError));
        QCOMPARE(readBytes(keyFile), key);
        QCOMPARE(readBytes(m_file), settings);
        // Made private again, it serves as before.
        QCOMPARE(::chown(name.constData(), ::geteuid(), ::getegid()), 0);
        QCOMPARE(::chmod(name.constData(), 0600), 0);
        // With owner and mode restored, the original word can be read again. This shows that the
        // key was refused earlier because of its permissions and that its content was left alone.
        QCOMPARE(load(0).MirvoID, customChannel().MirvoID);
    }

    void failedSaveKeepsOldFile_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("disk full") << "fsize";
        QTest::newRow("read-only directory") << "readonly";
    }

    void failedSaveKeepsOldFile()
    {
        QFETCH(QString, fault);
        // A finished first save provides the old state that must survive. The key exists by then
        // as well, so the next save fails on the settings file and not while making a key.
        SaveChannelSettings(customChannel(), 0, m_file); // also makes the key file
        const QByteArray before = readBytes(m_file);
        const QString dir = QFileInfo(m_file).absolutePath();
        VcpChannel changed = customChannel();
        changed.COMName = QStringLiteral("COM13");

        QString error;
        if (fault == u"fsize") {
            // Files may not grow past 64 bytes, as on a full disk; the old file is larger
            // but stays as it is.
            struct rlimit old {
            };
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
            struct rlimit small = old;
            // Lowers only the soft limit. The hard limit stays where it was, so the process may
            // raise the soft one again without special rights.
            small.rlim_cur = 64;
            // Writing past the limit sends this signal, which would end the process by default.
            // When it is ignored the write returns an error instead, which is what the save has to
            // handle.
            auto *oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            try {
                SaveChannelSettings(changed, 0, m_file);
            } catch (const SettingsError &e) {
                error = QString::fromUtf8(e.what());
            }
            ::setrlimit(RLIMIT_FSIZE, &old);
            // The limit and the handler are put back before anything is checked. A failed check
            // returns from the function at once and would otherwise leave the limit in force for
            // the tests that follow.
            std::signal(SIGXFSZ, oldHandler);
        } else {
            // Without write permission the files can still be read, but no new file can be made in
            // the directory, so a save that starts with a temporary file fails.
            QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
            // Root may write in spite of the mode. The save is then not tried, since it would
            // succeed and change the file, and the test is skipped once the permissions are back.
            const bool writable = ::access(QFile::encodeName(dir).constData(), W_OK) == 0;
            if (!writable) {
                try {
                    SaveChannelSettings(changed, 0, m_file);
                } catch (const SettingsError &e) {
                    error = QString::fromUtf8(e.what());
                }
            }
            // Given back before the skip and before the checks, so that the temporary directory
            // can be removed even when one of them leaves the function early.
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            if (writable)
                QSKIP("running as root: a read-only directory does not stop a save");
        }
        // The error has to name the settings file, the file must have its old bytes, and no
        // temporary file may be left behind. The last line shows that the old file also still
        // loads.
        QVERIFY2(error.contains(m_file), qPrintable(error));
        QCOMPARE(readBytes(m_file), before);
        QVERIFY(leftovers(dir, QStringLiteral("*.tmp-*")).isEmpty());
        QCOMPARE(load(0).COMName, QStringLiteral("COM12"));
    }

    void globalSettings()
    {
        // Contains one option as a dword and two as text, and both forms have to be read. The
        // secret word is plain Cyrillic text and is expected as Windows-1251 bytes.
        writeFile(kHeader + "[" + kGlobal.toUtf8() +
                  "]\r\n\"RelayHostName\"=\"relay.example\"\r\n"
                  "\"DefaultSecretWord\"=\"Ключ\"\r\n\"PortDirectory\"=\"/run/ports\"\r\n"
                  "\"Minimize\"=dword:00000001\r\n\"AutoRun\"=\"1\"\r\n"
                  "\"CreateOnStartUp\"=\"0\"\r\n");
        GlobalSettings g = LoadGlobalSettings(m_file);
        QCOMPARE(g.RelayHostName, QStringLiteral("relay.example"));
        QCOMPARE(g.DefaultSecretWord, QByteArray("\xca\xeb\xfe\xf7"));
        QCOMPARE(g.PortDirectory, QStringLiteral("/run/ports"));
        QVERIFY(g.Minimize && g.AutoRun && !g.CreateOnStartUp);
        // A channel without a word of its own takes the configured one.
        QCOMPARE(load(0, nullptr, g.DefaultSecretWord).MirvoID, g.DefaultSecretWord);

        WriteGlobalOption(m_file, QStringLiteral("Minimize"), false);
        WriteGlobalOption(m_file, QStringLiteral("CreateOnStartUp"), true);
        const RegistryFile m = LoadRegistryFile(m_file);
        // Minimize was a dword in the file and is text after the write. Options are written as "0"
        // or "1", whatever type they had before, whereas the integers of a channel keep the text
        // form that they find.
        for (const char *name : {"Minimize", "CreateOnStartUp"})
            QCOMPARE(m.value(kGlobal, QLatin1StringView(name))->type, uint32_t(RegValue::String));
        QCOMPARE(m.value(kGlobal, QStringLiteral("Minimize"))->text, QStringLiteral("0"));
        g = LoadGlobalSettings(m_file);
        QVERIFY(!g.Minimize && g.AutoRun && g.CreateOnStartUp);
        QCOMPARE(g.RelayHostName, QStringLiteral("relay.example"));

        const QByteArray before = readBytes(m_file);
        // An unknown option name throws and leaves the file as it is, so a mistyped name cannot
        // add a value that nothing reads.
        QVERIFY_THROWS_EXCEPTION(SettingsError,
                                 WriteGlobalOption(m_file, QStringLiteral("Bogus"), true));
        QCOMPARE(readBytes(m_file), before);
    }

    // The engine's load: its own globals, channel 0, channel 1, then the options, each value
    // on its own; the order shows in the order of the reports.
    void engineLoadOrderAndFallbacks()
    {
        // Puts one value of the wrong type at each stage of the load: the default word, one in
        // channel 1, one in channel 2 and an option. Good values stand beside them to show that
        // the rest still loads.
        writeFile(
            kHeader + "[" + kGlobal.toUtf8() +
            "]\r\n\"DefaultSecretWord\"=dword:00000001\r\n\"RelayHostName\"=\"relay.example\"\r\n"
            "\"Minimize\"=hex:01\r\n\"CreateOnStartUp\"=\"1\"\r\n\r\n"
            "[" +
            kVcp1.toUtf8() +
            "]\r\n\"Mode\"=hex:01\r\n\"LocalPort\"=dword:00000050\r\n\r\n"
            "[" +
            kVcp1.chopped(2).toUtf8() +
            "2]]\r\n\"MaxConnection\"=hex:02\r\n"
            "\"COMName\"=\"COM9\"\r\n");
        const QByteArray stored = readBytes(m_file);
        ChannelEngine engine(m_file);
        QSignalSpy problems(&engine, &ChannelEngine::problem);
        // The addresses are taken before the load and compared after it. Loading must fill in the
        // settings of the existing channels and not replace the channels, since others may hold
        // pointers to their parts.
        const VirtualPort *port = engine.channel(0).port();
        const ClientLink *link = engine.channel(1).link();
        engine.loadSettings();
        // The values come from the file; the components stay the engine's own.
        QVERIFY(port && link);
        QCOMPARE(engine.channel(0).port(), port);
        QCOMPARE(engine.channel(1).link(), link);
        QVERIFY(engine.channel(0).listener() && engine.channel(1).tickTimer());
        QStringList order;
        for (const QList<QVariant> &args : std::as_const(problems))
            order.append(args.at(0).toString());
        QCOMPARE(order.size(), qsizetype(4));
        // The position of each report follows the order of loading and not that of the file, where
        // Minimize stands ahead of both channels but is expected last.
        for (const auto &[at, value, key] :
             {std::tuple{0, "\"DefaultSecretWord\"", kGlobal}, std::tuple{1, "\"Mode\"", kVcp1},
              std::tuple{2, "\"MaxConnection\"", kVcp1.chopped(2) + QStringLiteral("2]")},
              std::tuple{3, "\"Minimize\"", kGlobal}}) {
            QVERIFY2(order.at(at).contains(QLatin1StringView(value)) &&
                         order.at(at).contains(key) && order.at(at).contains(m_file),
                     qPrintable(order.join(u'\n')));
        }
        const GlobalSettings &g = engine.globals();
        // The unusable default word is replaced by the built-in one, and channel 1, which has no
        // word of its own, receives that. The port is hexadecimal 50, or 80.
        QCOMPARE(g.DefaultSecretWord, QByteArray("MOLVAK"));
        QCOMPARE(g.RelayHostName, QStringLiteral("relay.example"));
        QVERIFY(!g.Minimize && g.CreateOnStartUp);
        QCOMPARE(engine.channel(0).settings().Mode, ModeClient);
        QCOMPARE(engine.channel(0).settings().LocalPort, 80);
        QCOMPARE(engine.channel(0).settings().MirvoID, QByteArray("MOLVAK"));
        QCOMPARE(engine.channel(1).settings().MaxConnection, 4);
        QCOMPARE(engine.channel(1).settings().COMName, QStringLiteral("COM9"));
        // The three keys are in the file already, so the start has nothing to add, and the
        // unusable values stay for the user to correct.
        QCOMPARE(readBytes(m_file), stored);

        // An option set through the engine is its copy and the file's alike.
        engine.setOption(QStringLiteral("Minimize"), true);
        // Both copies have to agree after a change: the one in memory that the engine works with
        // and the one in the file. An unknown name is refused here just as in WriteGlobalOption.
        QVERIFY(engine.globals().Minimize);
        QVERIFY(LoadGlobalSettings(m_file).Minimize);
        QVERIFY_THROWS_EXCEPTION(SettingsError, engine.setOption(QStringLiteral("Bogus"), true));
    }

    // A full disk or read-only home: the load goes on with what it read, each failed save says
    // so, and the switch itself still happens.
    void engineGoesOnWhenSettingsCannotBeWritten()
    {
        // The channel sections are missing on purpose. The start then wants to add them, and this
        // is the write that the size limit makes fail.
        writeFile(kHeader + "[" + kGlobal.toUtf8() +
                  "]\r\n\"RelayHostName\"=\"relay.example\"\r\n");
        const QByteArray stored = readBytes(m_file);
        ChannelEngine engine(m_file);
        QSignalSpy problems(&engine, &ChannelEngine::problem);
        // Files may not grow past 16 bytes: the new channel keys cannot be written back.
        struct rlimit old {
        };
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = 16;
        auto *oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        engine.loadSettings();
        // The number of reports is noted between the two writes, so that the one from the load can
        // be told from the one of the switch-off.
        const qsizetype atLoad = problems.size();
        engine.switchOff(0);
        ::setrlimit(RLIMIT_FSIZE, &old);
        // As in failedSaveKeepsOldFile, the limit and the handler are restored before the first
        // check can leave the function.
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(atLoad, qsizetype(1)); // one report, not one per key
        QVERIFY2(problems.at(0).at(0).toString().contains(m_file),
                 qPrintable(problems.at(0).at(0).toString()));
        QCOMPARE(engine.globals().RelayHostName, QStringLiteral("relay.example"));
        QCOMPARE(engine.channel(0).settings().COMName, QStringLiteral("COM6"));
        QCOMPARE(problems.size(), qsizetype(2)); // the switch-off's save
        // The channel is off in memory although saving that failed. The file still has its old
        // bytes, so the state is not remembered for the next start, which is why the second report
        // matters.
        QVERIFY(!engine.channel(0).settings().Enabled);
        QCOMPARE(readBytes(m_file), stored);
    }

    // The number of channels from the file: a file without ChannelCount (written by a program
    // that kept two) loads unchanged; more channels take their sections or the defaults by the
    // rule of the first two; a count out of range takes the nearest bound and is reported.
    // A channel's save writes its own section alone.
    void channelCountTable_data()
    {
        // The dword of the row "257" is hexadecimal 101 and takes the upper bound 256; ffffffff is
        // -1 and takes the lower bound 2. A value of the wrong type is no number at all and gives
        // the default, also 2.
        QTest::addColumn<QByteArray>("stored"); // the ChannelCount line, or none
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("reported");
        QTest::newRow("none") << QByteArray() << 2 << false;
        QTest::newRow("2") << QByteArray("dword:00000002") << 2 << false;
        QTest::newRow("3") << QByteArray("dword:00000003") << 3 << false;
        QTest::newRow("256 as text") << QByteArray("\"256\"") << 256 << false;
        QTest::newRow("1") << QByteArray("dword:00000001") << 2 << true;
        QTest::newRow("0") << QByteArray("dword:00000000") << 2 << true;
        QTest::newRow("257") << QByteArray("dword:00000101") << 256 << true;
        QTest::newRow("-1") << QByteArray("dword:ffffffff") << 2 << true;
        QTest::newRow("wrong type") << QByteArray("hex:03") << 2 << true;
    }
    void channelCountTable()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, count);
        QFETCH(bool, reported);
        // An empty column leaves the whole ChannelCount line out, which is the case of a file
        // without a count. The numbers further down are hexadecimal: 457 is 1111 and 1771 is 6001.
        const QByteArray global = "[" + kGlobal.toUtf8() + "]\r\n\"RelayHostName\"=\"r\"\r\n" +
                                  (stored.isEmpty() ? "" : "\"ChannelCount\"=" + stored + "\r\n");
        // Two sections as the program keeping two channels leaves them.
        writeFile(kHeader + global + "\r\n[" + kVcp1.toUtf8() +
                  "]\r\n\"COMName\"=\"COM9\"\r\n\"RemotePort\"=dword:00000457\r\n\r\n[" +
                  kVcp2.toUtf8() +
                  "]\r\n\"COMName\"=\"COM10\"\r\n\"LocalPort\"=dword:00001771\r\n");
        const QByteArray before = readBytes(m_file);
        {
            ChannelEngine engine(m_file);
            QSignalSpy problems(&engine, &ChannelEngine::problem);
            engine.loadSettings();
            QCOMPARE(engine.channelCount(), count);
            QCOMPARE(engine.globals().ChannelCount, count);
            QStringList told;
            for (const QList<QVariant> &args : std::as_const(problems))
                told.append(args.at(0).toString());
            QCOMPARE(told.size(), qsizetype(reported ? 1 : 0));
            if (reported)
                QVERIFY2(told.first().contains(QStringLiteral("\"ChannelCount\"")) &&
                             told.first().contains(m_file) && told.first().contains(kGlobal),
                         qPrintable(told.first()));
            // With two channels the global key and both sections exist, so the start writes
            // nothing. With a higher count it adds the sections that are missing, and the bytes
            // may differ.
            if (count == 2)
                QCOMPARE(readBytes(m_file), before);
            QCOMPARE(engine.channel(0).settings().COMName, QStringLiteral("COM9"));
            QCOMPARE(engine.channel(0).settings().RemotePort, 1111);
            QCOMPARE(engine.channel(1).settings().COMName, QStringLiteral("COM10"));
            QCOMPARE(engine.channel(1).settings().LocalPort, 6001);
            // Channels beyond the two stored ones have no section and take the defaults for their
            // index. Index 2 gives COM8 and local port 5002, and index 255 gives COM261 and 5255.
            for (int i = 2; i < count; ++i) {
                const VcpChannel &c = engine.channel(i).settings();
                QCOMPARE(c.COMName, QStringLiteral("COM%1").arg(i + 6));
                // Past 192.168.1.255 the addresses count on: every channel has its own.
                const int host = 100 + i;
                QCOMPARE(c.RemoteIP, "192.168." + QByteArray::number(1 + host / 256) + '.' +
                                         QByteArray::number(host % 256));
                QCOMPARE(c.LocalPort, 5000 + i);
                QCOMPARE(c.RemotePort, 1000);
                QCOMPARE(c.MaxConnection, 4);
                QVERIFY(!c.Enabled && c.Mode == ModeClient && c.ClientType == ClientDirect);
            }
            // The last channel's save: its own section, and nothing else changes.
            const RegistryFile old = LoadRegistryFile(m_file);
            // Uses the last channel so that the highest section number is tried as well. With a
            // count of 2 that is the stored channel 2, and otherwise one that the start has just
            // added.
            Channel &last = engine.channel(count - 1);
            last.settings().RemotePort = 4242;
            last.save(m_file);
            const RegistryFile now = LoadRegistryFile(m_file);
            const QString key = kVcp1.chopped(2) + QString::number(count) + u']';
            QCOMPARE(now.value(key, QStringLiteral("RemotePort"))->dword, 4242u);
            QStringList names = now.valueNames(key);
            QStringList fields = kFields;
            // Sorted on both sides because the order may differ from the table: in channel 2 the
            // two stored values stand first and the added ones follow. The check is that the
            // section is complete and has nothing extra.
            names.sort();
            fields.sort();
            QCOMPARE(names, fields);
            for (const QString &other : old.keys()) {
                // The name was built from the constant with "Linvar" while the file may list the
                // section with "linvar". Comparing without regard to case makes sure that the
                // saved section itself is left out of the unchanged ones.
                if (other.compare(key, Qt::CaseInsensitive) == 0)
                    continue;
                QCOMPARE(now.valueNames(other), old.valueNames(other));
                for (const QString &name : old.valueNames(other))
                    QVERIFY(*now.value(other, name) == *old.value(other, name));
            }
        }
        // The next start finds the saved channel and the same count.
        ChannelEngine again(m_file);
        again.loadSettings();
        QCOMPARE(again.channelCount(), count);
        QCOMPARE(again.channel(count - 1).settings().RemotePort, 4242);
        QCOMPARE(again.channel(0).settings().COMName, QStringLiteral("COM9"));
    }

    // Another count while the program runs: out of range or lowering under a running channel
    // refused with nothing changed; raising adds the stored channels (or the defaults) switched
    // off; lowering keeps their sections, so raising again brings them back.
    void setChannelCount()
    {
        // The port directory is set to one below the directory of the case, because a channel is
        // really started further down and would otherwise make its port elsewhere. Channel 4 is
        // stored as enabled although no count reaches it yet.
        writeFile(kHeader + "[" + kGlobal.toUtf8() + "]\r\n\"PortDirectory\"=\"" +
                  QFile::encodeName(QFileInfo(m_file).absolutePath() + QStringLiteral("/ports")) +
                  "\"\r\n\r\n[" + kVcp1.chopped(2).toUtf8() +
                  "4]]\r\n\"COMName\"=\"COM40\"\r\n\"Enabled\"=dword:00000001\r\n"
                  "\"RemotePort\"=dword:00000457\r\n");
        ChannelEngine engine(m_file);
        engine.loadSettings();
        // The spies are attached after the load, so they count just the signals of the changes
        // that follow.
        QSignalSpy changes(&engine, &ChannelEngine::channelCountChanged);
        QSignalSpy problems(&engine, &ChannelEngine::problem);
        // Reads the count from the file anew each time and gives -1 when there is none, so "not
        // written" can be told from a stored number.
        const auto storedCount = [this] {
            const RegistryFile model = LoadRegistryFile(m_file);
            const RegValue *v = model.value(kGlobal, QStringLiteral("ChannelCount"));
            return v ? int(v->dword) : -1;
        };

        // A text in return is the reason for a refusal, and an empty one means success. Setting
        // the present count succeeds too, but without a signal and without writing, as the -1
        // shows.
        for (int wrong : {1, 257, 0, -2}) {
            QVERIFY(!engine.setChannelCount(wrong).isEmpty());
            QCOMPARE(engine.channelCount(), 2);
        }
        QCOMPARE(engine.setChannelCount(2), QString());
        QCOMPARE(changes.size(), qsizetype(0));
        QCOMPARE(storedCount(), -1);

        QCOMPARE(engine.setChannelCount(4), QString());
        QCOMPARE(engine.channelCount(), 4);
        QCOMPARE(changes.size(), qsizetype(1));
        QCOMPARE(changes.at(0).at(0).toInt(), 4);
        QCOMPARE(storedCount(), 4);
        QCOMPARE(engine.channel(2).settings().COMName, QStringLiteral("COM8"));
        // Channel 4 comes from its stored section, while channel 3, which has none, is at its
        // defaults. hexadecimal 457 is the port 1111.
        QCOMPARE(engine.channel(3).settings().COMName, QStringLiteral("COM40"));
        QCOMPARE(engine.channel(3).settings().RemotePort, 1111);
        // Added switched off; the file keeps what it holds.
        QVERIFY(!engine.channel(3).settings().Enabled && !engine.view(3).enabled);
        QVERIFY(!engine.channel(3).port()->PortCreated());
        const RegistryFile stored = LoadRegistryFile(m_file);
        QCOMPARE(
            stored.value(kVcp1.chopped(2) + QStringLiteral("4]"), QStringLiteral("Enabled"))->dword,
            1u);

        // Channel 3 holds its port, channel 4 is enabled: both would go, neither is stopped.
        {
            // Port 0 lets the system choose a free port. The server goes at the end of the block,
            // so the number is a valid one where a connection is refused at once. The channel can
            // start and hold its port without reaching a converter.
            QTcpServer closed; // a loopback port on which nothing listens once it goes
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            engine.channel(2).settings().RemoteIP = "127.0.0.1";
            engine.channel(2).settings().RemotePort = closed.serverPort();
        }
        QCOMPARE(engine.channel(2).StartChannel().failure, StartFailure::None);
        // Channel 4 is marked as enabled without being started. Either state has to block its
        // removal: a port that is held, as in channel 3, or the switch alone.
        engine.channel(3).settings().Enabled = true;
        const QString refusal = engine.setChannelCount(2);
        QVERIFY2(refusal.contains(QStringLiteral("COM8")) &&
                     refusal.contains(QStringLiteral("COM40")),
                 qPrintable(refusal));
        QCOMPARE(engine.channelCount(), 4);
        QVERIFY(engine.channel(2).port()->PortCreated());
        // Going down to 3 concerns channel 4 only, so that one is named. After both refusals the
        // count, the number of signals and the stored value are as before.
        QVERIFY(engine.setChannelCount(3).contains(QStringLiteral("COM40")));
        QCOMPARE(engine.channelCount(), 4);
        QCOMPARE(changes.size(), qsizetype(1));
        QCOMPARE(storedCount(), 4);

        // Switched off (and saved with values of their own), they may go.
        engine.channel(2).settings().LocalPort = 7777;
        // Switching off also saves the channel, and with it the local port changed just above.
        // That is how 7777 gets into the file and can come back when the count is raised again.
        engine.switchOff(2);
        engine.switchOff(3);
        QVERIFY(!engine.channel(2).port()->PortCreated());
        QCOMPARE(engine.setChannelCount(2), QString());
        QCOMPARE(engine.channelCount(), 2);
        QCOMPARE(changes.size(), qsizetype(2));
        QCOMPARE(storedCount(), 2);
        const RegistryFile kept = LoadRegistryFile(m_file);
        // Lowering the count leaves the sections of the removed channels in the file. Raising it
        // below reads them again, which gives 7777 and COM40 and not the defaults.
        QVERIFY(kept.keyExists(kVcp1.chopped(2) + QStringLiteral("3]")));
        QVERIFY(kept.keyExists(kVcp1.chopped(2) + QStringLiteral("4]")));

        QCOMPARE(engine.setChannelCount(4), QString());
        QCOMPARE(engine.channel(2).settings().LocalPort, 7777);
        QCOMPARE(engine.channel(3).settings().COMName, QStringLiteral("COM40"));
        QCOMPARE(engine.portNames(), QStringList({"COM6", "COM7", "COM8", "COM40"}));
        QCOMPARE(problems.size(), qsizetype(0));

        // A new start has the count saved last.
        ChannelEngine next(m_file);
        next.loadSettings();
        QCOMPARE(next.channelCount(), 4);
    }

    // What a reload reads: the file once, the count raised past the sections there, the new
    // channel at its defaults, and nothing written (the start-up makes the missing keys).
    void readingWritesNothing()
    {
        // The count is 3 but only channel 2 has a section. Channels 1 and 3 are therefore to be
        // listed as missing keys, and their records are to be made from the defaults.
        writeFile(kHeader + "[" + kGlobal.toUtf8() + "]\r\n\"ChannelCount\"=dword:00000003\r\n" +
                  "\"DefaultSecretWord\"=\"WORD\"\r\n\r\n[" + kVcp2.toUtf8() +
                  "]\r\n\"RemotePort\"=dword:00000457\r\n");
        const QByteArray before = readBytes(m_file);
        const SettingsRead read = ReadSettings(m_file);
        QCOMPARE(read.problems, QStringList());
        QCOMPARE(read.globals.ChannelCount, 3);
        QCOMPARE(read.channels.size(), size_t(3));
        QCOMPARE(read.channels[1].RemotePort, 1111);
        // The default word comes from the global section of the same read, so a channel without a
        // section gets "WORD" and not the built-in word.
        QCOMPARE(read.channels[2], DefaultChannelSettings(2, "WORD"));
        QCOMPARE(read.missingKeys, QStringList({kVcp1, kVcp1.chopped(2) + QStringLiteral("3]")}));
        // This engine has not loaded its settings. With SaveCount::No it adds the third channel
        // and tells of success but leaves the file alone, as the comparison of the bytes shows.
        ChannelEngine reloaded(m_file);
        QCOMPARE(reloaded.setChannelCount(3, ChannelEngine::SaveCount::No), QString());
        QCOMPARE(reloaded.channel(2).settings().COMName, QStringLiteral("COM8"));
        QCOMPARE(readBytes(m_file), before);

        // A file that cannot be parsed: every default, the reason, and still nothing written.
        writeFile(kHeader + "[" + kVcp1.toUtf8() + "]\r\nbroken\r\n");
        const SettingsRead bad = ReadSettings(m_file);
        QVERIFY(bad.exists);
        QVERIFY2(bad.unreadable.startsWith(m_file + QStringLiteral(":4: ")),
                 qPrintable(bad.unreadable));
        QCOMPARE(bad.problems.size(), qsizetype(1));
        QCOMPARE(bad.channels.size(), size_t(2));
        // No key is called missing when the file could not be parsed. A caller that adds missing
        // keys thus has no cause to write over a file whose content is unknown.
        QVERIFY(bad.missingKeys.isEmpty());
        QVERIFY(!ReadSettings(m_file + QStringLiteral(".none")).exists);
    }

    void ansiCodec_data()
    {
        // The last column tells whether the conversion may be checked backwards. Characters that
        // Windows-1251 lacks become a question mark, and the original text cannot be got back from
        // that.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("ansi");
        QTest::addColumn<bool>("lossless");
        QTest::newRow("ascii") << "MOLVAK 123" << QByteArray("MOLVAK 123") << true;
        QTest::newRow("cyrillic") << "Привет Ёё" << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2 \xa8\xb8")
                                  << true;
        QTest::newRow("euro and quotes") << "€«»" << QByteArray("\x88\xab\xbb") << true;
        QTest::newRow("not in the code page") << "a日b" << QByteArray("a?b") << false;
        // The character takes two units in a QString. It has to give one question mark and not
        // two, so the length of the result counts characters.
        QTest::newRow("surrogate pair is one character")
            << QStringLiteral("x\U0001F600y") << QByteArray("x?y") << false;
        QTest::newRow("latin letter with accent") << "é" << QByteArray("?") << false;
    }

    void ansiCodec()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, ansi);
        QFETCH(bool, lossless);
        QCOMPARE(ToAnsi(text), ansi);
        if (lossless)
            QCOMPARE(FromAnsi(ansi), text);
    }

    void everyAnsiByteSurvives()
    {
        QByteArray all;
        // An array of all 256 byte values in order, so the position in the text is the byte that
        // the character came from. The size check below makes sure that each byte gave one unit.
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        const QString text = FromAnsi(all);
        QCOMPARE(text.size(), qsizetype(256));
        for (int b = 0; b < 256; ++b)
            QVERIFY2(b == '?' || text.at(b) != u'?', qPrintable(QString::number(b, 16)));
        QCOMPARE(ToAnsi(text), all);
    }
};

// Supplies main with an application object that needs no display, and the include after it brings
// in the generated code that a Q_OBJECT class defined in a source file needs.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
