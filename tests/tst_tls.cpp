// TLS on a channel's TCP side: the values and their checks, a direct client against ser2net's
// TLS accepter (bytes exact both ways, the device following the program's speed; accepted by
// the authority, by the name, by the pin; refused for another authority, a wrong name, a wrong
// pin), and a server channel with `openssl s_client` as its peers (with and without a client
// certificate) and a plain TCP peer. The certificates are made here with openssl.

#include "engine/channel/clientside.h"
#include "engine/net/tlsconfig.h"
#include "engine/settings/reloadplan.h"
#include "platform/virtualport.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"
#include "support/tlsfixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *gen = QRandomGenerator::global();
    for (char &b : bytes)
        b = char(gen->bounded(256));
    return bytes;
}

// `openssl s_client` as a peer: what it is given goes to the server, what it gets is kept.
class SClient
{
public:
    bool start(quint16 port, const TlsFiles &files, bool withCertificate)
    {
        QStringList args{QStringLiteral("s_client"),
                         QStringLiteral("-connect"),
                         QStringLiteral("127.0.0.1:%1").arg(port),
                         QStringLiteral("-CAfile"),
                         files.pem("ca"),
                         QStringLiteral("-verify_return_error"),
                         QStringLiteral("-quiet")};
        if (withCertificate)
            args << QStringLiteral("-cert") << files.pem("client") << QStringLiteral("-key")
                 << files.key("client");
        m_process.start(QStringLiteral("openssl"), args);
        return m_process.waitForStarted(10000);
    }
    ~SClient()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    void send(const QByteArray &bytes) { m_process.write(bytes); }
    const QByteArray &received()
    {
        m_received += m_process.readAllStandardOutput();
        return m_received;
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
    QByteArray m_received;
};

// `openssl s_server` as a converter that requires a client certificate signed by the test's
// authority: what it gets is kept.
class SServer
{
public:
    bool start(quint16 port, const TlsFiles &files)
    {
        m_process.start(QStringLiteral("openssl"),
                        {QStringLiteral("s_server"), QStringLiteral("-accept"),
                         QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"),
                         files.pem("server"), QStringLiteral("-key"), files.key("server"),
                         QStringLiteral("-CAfile"), files.pem("ca"), QStringLiteral("-Verify"),
                         QStringLiteral("1"), QStringLiteral("-quiet")});
        if (!m_process.waitForStarted(10000))
            return false;
        // Ready once it accepts; the probe's connection closes before any handshake.
        for (int tries = 0; tries < 200; ++tries) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (probe.waitForConnected(100))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    ~SServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    const QByteArray &received()
    {
        m_received += m_process.readAllStandardOutput();
        return m_received;
    }

private:
    QProcess m_process;
    QByteArray m_received;
};

} // namespace

class TestTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fingerprintText_data();
    void fingerprintText();
    void valuesProblem_data();
    void valuesProblem();
    void keyFileOpenToOthersRefused();
    void startRefusals_data();
    void startRefusals();
    void converterAccepted_data();
    void converterAccepted();
    void converterRefused_data();
    void converterRefused();
    void clientCertificateAsked_data();
    void clientCertificateAsked();
    void serverPeers_data();
    void serverPeers();
    void plainPeerOfTlsServer();

private:
    // ser2net serving the certificate cert on a free port, and channel 0 of rig its TLS client
    // (NVT as nvt) with the authority caFile and the pin of pinOf's certificate (each empty:
    // none); the channel's trace gathered into trace. The caller skips when it is not ok().
    std::unique_ptr<Ser2netTls> tlsClientOf(EngineRig &rig, const QByteArray &cert,
                                            const QByteArray &caFile, const QByteArray &pinOf,
                                            bool nvt, QStringList &trace)
    {
        const quint16 port = closedPort();
        auto converter = std::make_unique<Ser2netTls>(rig.dir.path(), m_files->pem(cert),
                                                      m_files->key(cert), port);
        rig.direct(port, nvt);
        rig.c().TLS = true;
        rig.c().TLSCAFile = caFile.isEmpty() ? QString() : m_files->pem(caFile);
        rig.c().TLSFingerprint = pinOf.isEmpty() ? QString() : m_files->fingerprint(pinOf);
        rig.engine->setTraceWatched(0, true);
        connect(rig.engine.get(), &ChannelEngine::traceLines, this,
                [&trace](int, const QStringList &lines) { trace += lines; });
        return converter;
    }

    std::unique_ptr<TlsFiles> m_files;
};

void TestTls::initTestCase()
{
    m_files = std::make_unique<TlsFiles>();
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    QVERIFY2(m_files->ok(), qPrintable(m_files->error()));
}

void TestTls::fingerprintText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("pin");      // a fingerprint
    QTest::addColumn<bool>("unusable"); // refused as a value
    const QString hex = QStringLiteral("ab").repeated(32);
    QTest::newRow("empty: no pin") << QString() << false << false;
    QTest::newRow("64 digits") << hex << true << false;
    QTest::newRow("openssl's form, capitals and colons")
        << QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toHex(':').toUpper()) << true
        << false;
    QTest::newRow("spaces between bytes")
        << QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toHex(' ')) << true << false;
    QTest::newRow("one digit short") << hex.left(63) << false << true;
    QTest::newRow("SHA-1 length") << QStringLiteral("ab").repeated(20) << false << true;
    QTest::newRow("not hex") << QStringLiteral("zz").repeated(32) << false << true;
}

void TestTls::fingerprintText()
{
    QFETCH(QString, text);
    QFETCH(bool, pin);
    QFETCH(bool, unusable);
    QCOMPARE(ParseTlsFingerprint(text).size(), pin ? 32 : 0);
    QCOMPARE(!TlsFingerprintUnusable(text).isEmpty(), unusable);
}

void TestTls::valuesProblem_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("setting"); // empty: none
    QTest::newRow("client with nothing: the system's authorities")
        << false << QString() << QString() << QString() << QString();
    QTest::newRow("client certificate without key")
        << false << "/c.pem" << QString() << QString() << "TLSKeyFile";
    QTest::newRow("client key without certificate")
        << false << QString() << "/c.key" << QString() << "TLSCertFile";
    QTest::newRow("client with a bad pin") << false << QString() << QString() << "ab:cd"
                                           << "TLSFingerprint";
    QTest::newRow("server without certificate")
        << true << QString() << "/c.key" << QString() << "TLSCertFile";
    QTest::newRow("server without key")
        << true << "/c.pem" << QString() << QString() << "TLSKeyFile";
    QTest::newRow("server with both") << true << "/c.pem"
                                      << "/c.key" << QString() << QString();
}

void TestTls::valuesProblem()
{
    QFETCH(bool, server);
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, pin);
    QFETCH(QString, setting);
    TlsValues values;
    values.certFile = cert;
    values.keyFile = key;
    values.fingerprint = pin;
    const auto problem = TlsValuesProblem(values, server ? TlsRole::Server : TlsRole::Client);
    QCOMPARE(problem ? problem->setting : QString(), setting);
}

// A key others may read is refused as the secret key file is, naming the setting and the
// mode; closed (0600), the same file is taken.
void TestTls::keyFileOpenToOthersRefused()
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("open.key"));
    QVERIFY(QFile::copy(m_files->key("server"), key));
    QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                           QFile::ReadOther));
    TlsValues values{QString(), QString(), QString(), m_files->pem("server"), key};
    auto setup = MakeTlsSetup(values, TlsRole::Server, QString());
    const auto *bad = std::get_if<TlsProblem>(&setup);
    QVERIFY(bad);
    QCOMPARE(bad->setting, QStringLiteral("TLSKeyFile"));
    QVERIFY2(bad->reason.contains(QStringLiteral("0644")) && bad->reason.contains(key),
             qPrintable(bad->reason));
    QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner));
    setup = MakeTlsSetup(values, TlsRole::Server, QString());
    QVERIFY(std::holds_alternative<TlsSetup>(setup));
    const TlsSetup &made = std::get<TlsSetup>(setup);
    QCOMPARE(made.configuration.localCertificate(),
             QSslCertificate::fromPath(m_files->pem("server")).first());
    QCOMPARE(made.configuration.protocol(), QSsl::TlsV1_2OrLater);
    QCOMPARE(made.configuration.peerVerifyMode(), QSslSocket::VerifyNone);
}

void TestTls::startRefusals_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("relay");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("words"); // in the reason
    QTest::newRow("relay client") << false << true << QString() << "TLS"
                                  << "Mirvo";
    QTest::newRow("server without certificate") << true << false << QString() << "TLSCertFile"
                                                << "сертификата";
    QTest::newRow("server with a certificate file that is not there")
        << true << false << "/nowhere/c.pem"
        << "TLSCertFile"
        << "/nowhere/c.pem";
}

// A TLS a channel cannot run with fails its start before anything changes (no port made),
// the reason naming the setting; the same values in a reload leave a running channel as it was.
void TestTls::startRefusals()
{
    QFETCH(bool, server);
    QFETCH(bool, relay);
    QFETCH(QString, cert);
    QFETCH(QString, setting);
    QFETCH(QString, words);
    EngineRig rig;
    if (server)
        rig.server(closedPort(), false, 1);
    else
        rig.direct(closedPort(), false);
    rig.c().ClientType = relay ? ClientRelay : ClientDirect;
    rig.c().TLS = true;
    rig.c().TLSCertFile = cert;
    rig.c().TLSKeyFile = m_files->key("server");
    const StartResult result = rig.engine->StartChannel(0);
    QCOMPARE(result.failure, StartFailure::TcpPort);
    QVERIFY2(result.reason.startsWith(setting + QStringLiteral(": ")) &&
                 result.reason.contains(words),
             qPrintable(result.reason));
    QVERIFY(!rig.ch().port()->PortCreated());
    if (!relay && !cert.isEmpty()) // a file problem: only the start reads the file
        return;
    const auto bad = FindUnusableValue(rig.c());
    QVERIFY(bad);
    QCOMPARE(bad->name, setting);
}

void TestTls::converterAccepted_data()
{
    QTest::addColumn<QString>("cert");       // the converter's
    QTest::addColumn<QString>("caFile");     // TLSCAFile
    QTest::addColumn<QString>("serverName"); // TLSServerName
    QTest::addColumn<QString>("pin");        // TLSFingerprint: of that certificate
    QTest::addColumn<bool>("bulk");          // 1 MiB each way and the speed
    QTest::newRow("by the authority: 1 MiB each way, the speed followed")
        << "server"
        << "ca" << QString() << QString() << true;
    QTest::newRow("by the name the certificate carries") << "server"
                                                         << "ca"
                                                         << "converter.test" << QString() << false;
    QTest::newRow("by the pin alone, another authority's certificate")
        << "othercaserver" << QString() << QString() << "othercaserver" << false;
}

// ser2net's TLS accepter with RFC 2217 as the converter: the link is up, its trace line says
// the protocol, cipher, subject and fingerprint; bytes pass exact both ways (0xFF included,
// escaped inside TLS as on a plain link) and the device takes the speed the program sets.
void TestTls::converterAccepted()
{
    QFETCH(QString, cert);
    QFETCH(QString, caFile);
    QFETCH(QString, serverName);
    QFETCH(QString, pin);
    QFETCH(bool, bulk);
    EngineRig rig;
    const QByteArray c = cert.toLatin1();
    QStringList trace;
    const auto converter = tlsClientOf(rig, c, caFile.toLatin1(), pin.toLatin1(), true, trace);
    if (!converter->ok())
        QSKIP(qPrintable(converter->error()));
    rig.c().TLSServerName = serverName;
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 10000);
    const QString line =
        QStringLiteral("сертификат CN=127.0.0.1, SHA-256 ") + m_files->fingerprint(c);
    QTRY_VERIFY2(trace.join(u'\n').contains(line) && trace.join(u'\n').contains(QRegularExpression(
                                                         QStringLiteral("TLS 1\\.[23], "))),
                 qPrintable(trace.join(u'\n')));

    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    LocalProgram device; // the far side of ser2net's serial port
    QVERIFY(device.open(converter->other(), LocalProgram::Raw));
    const QByteArray small = "through TLS \xff\xff and back";
    const qsizetype size = bulk ? 1024 * 1024 : small.size();
    const QByteArray out = bulk ? randomBytes(size) : small;
    QVERIFY(program.write(out) || !program.drained());
    QCOMPARE(device.read(size, 60s), out);
    const QByteArray in = bulk ? randomBytes(size) : QByteArray("answer \xff");
    device.write(in);
    // The program reads late: the port fills, what comes after waits in the link, and all of
    // it follows once the program reads, though nothing new arrives by then.
    if (bulk)
        QTest::qWait(1000);
    QCOMPARE(program.read(in.size(), 60s), in);
    if (!bulk)
        return;
    QVERIFY(program.setSpeed(B19200));
    QTRY_VERIFY2_WITH_TIMEOUT(converter->deviceSays().contains(QStringLiteral("19200")),
                              qPrintable(converter->deviceSays().join(u' ')), 10000);
    QCOMPARE(rig.ch().status(), LinkConnected);
}

void TestTls::converterRefused_data()
{
    QTest::addColumn<QString>("cert"); // the converter's
    QTest::addColumn<QString>("pin");  // TLSFingerprint: of that certificate; empty: none
    QTest::addColumn<QString>("why");  // in the trace and the journal
    QTest::newRow("another authority")
        << "othercaserver" << QString() << "сертификат выдан неизвестным центром сертификации";
    QTest::newRow("a wrong name") << "wrongname" << QString()
                                  << "сертификат выдан не на имя 127.0.0.1";
    QTest::newRow("a wrong pin, though the authority vouches") << "server"
                                                               << "wrongname"
                                                               << "не совпадает с TLSFingerprint";
}

// A far end whose certificate fails: status Error, told in the trace (with its subject and
// fingerprint) and once in the journal however often the tick retries, and not a byte of the
// program reaches its device.
void TestTls::converterRefused()
{
    QFETCH(QString, cert);
    QFETCH(QString, pin);
    QFETCH(QString, why);
    EngineRig rig;
    const QByteArray c = cert.toLatin1();
    QStringList trace;
    const auto converter = tlsClientOf(rig, c, "ca", pin.toLatin1(), false, trace);
    if (!converter->ok())
        QSKIP(qPrintable(converter->error()));
    const quint16 port = quint16(rig.c().RemotePort);
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    LocalProgram device;
    QVERIFY(device.open(converter->other(), LocalProgram::Raw));
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QVERIFY(program.write("secret for nobody"));

    const QString refused =
        QStringLiteral("не удалось соединиться с 127.0.0.1:%1: TLS отклонён: ").arg(port);
    const auto refusals = [&] {
        return std::count_if(trace.begin(), trace.end(), [&](const QString &line) {
            return line.contains(refused) && line.contains(why);
        });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(refusals() >= 2, qPrintable(trace.join(u'\n')), 20000);
    QVERIFY2(trace.join(u'\n').contains(m_files->fingerprint(c)), qPrintable(trace.join(u'\n')));
    QVERIFY(rig.ch().status() == LinkError || rig.ch().status() == LinkConnecting);
    QVERIFY(rig.waitTicks(2));
    QCOMPARE(device.received(), QByteArray());
    QCOMPARE(journal.size(), 1);
    const QString told = journal[0][0].toString();
    QVERIFY2(told.startsWith(QStringLiteral("COM6: TLS отклонён: ")) && told.contains(why),
             qPrintable(told));
}

void TestTls::clientCertificateAsked_data()
{
    QTest::addColumn<bool>("certificate"); // TLSCertFile and TLSKeyFile set
    QTest::newRow("the channel's certificate shown") << true;
    QTest::newRow("none to show: the converter refuses") << false;
}

// A converter that asks for the client's certificate (openssl s_server -Verify): the
// channel's own certificate and key take it through; without them the converter refuses the
// link and nothing of the program reaches it.
void TestTls::clientCertificateAsked()
{
    QFETCH(bool, certificate);
    EngineRig rig;
    const quint16 port = closedPort();
    SServer converter;
    QVERIFY(converter.start(port, *m_files));
    rig.direct(port, false);
    rig.c().TLS = true;
    rig.c().TLSCAFile = m_files->pem("ca");
    if (certificate) {
        rig.c().TLSCertFile = m_files->pem("client");
        rig.c().TLSKeyFile = m_files->key("client");
    }
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    if (!certificate) {
        QVERIFY(rig.waitTicks(3));
        QVERIFY(program.write("for nobody\n"));
        QVERIFY(rig.waitTicks(2));
        // Under TLS 1.3 the converter judges the client after the client's handshake is done,
        // so the link may seem up for a moment; the converter takes nothing all the same.
        QVERIFY(!converter.received().contains("for nobody"));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 10000);
    QVERIFY(program.write("shown and served\n"));
    QTRY_VERIFY_WITH_TIMEOUT(converter.received().contains("shown and served\n"), 10000);
}

void TestTls::serverPeers_data()
{
    QTest::addColumn<bool>("mutual");      // TLSCAFile set: a certificate is required
    QTest::addColumn<bool>("certificate"); // the peer shows one
    QTest::addColumn<bool>("served");
    QTest::newRow("no client certificate asked, none shown") << false << false << true;
    QTest::newRow("mutual TLS, the client's certificate shown") << true << true << true;
    QTest::newRow("mutual TLS, none shown: refused") << true << false << false;
}

// openssl s_client as a server channel's peer: served both ways, or refused before a byte
// of it reaches the port (counted with the refused peers, told in the trace and the journal).
void TestTls::serverPeers()
{
    QFETCH(bool, mutual);
    QFETCH(bool, certificate);
    QFETCH(bool, served);
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, false, 2);
    rig.c().TLS = true;
    rig.c().TLSCertFile = m_files->pem("server");
    rig.c().TLSKeyFile = m_files->key("server");
    rig.c().TLSCAFile = mutual ? m_files->pem("ca") : QString();
    rig.engine->setTraceWatched(0, true);
    QStringList trace;
    connect(rig.engine.get(), &ChannelEngine::traceLines, this,
            [&trace](int, const QStringList &lines) { trace += lines; });
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());

    SClient peer;
    QVERIFY(peer.start(port, *m_files, certificate));
    peer.send("to the port\n");
    if (!served) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.engine->view(0).refused, qint64(1), 10000);
        QTRY_VERIFY2(trace.join(u'\n').contains(QStringLiteral("TLS отклонён: ")),
                     qPrintable(trace.join(u'\n')));
        QTRY_COMPARE(journal.size(), 1);
        QVERIFY(program.write("for nobody"));
        QVERIFY(rig.waitTicks(2));
        QCOMPARE(program.received(), QByteArray());
        QCOMPARE(rig.ch().server()->count(), 0);
        QVERIFY(!peer.received().contains("for nobody"));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(program.received(), QByteArray("to the port\n"), 10000);
    QCOMPARE(rig.ch().server()->count(), 1);
    QVERIFY(program.write("to the peer \xff"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), QByteArray("to the peer \xff"), 10000);
    const QString subject = certificate ? QStringLiteral("сертификат CN=LINVAR channel, SHA-256 ") +
                                              m_files->fingerprint("client")
                                        : QStringLiteral("без сертификата");
    QTRY_VERIFY2(trace.join(u'\n').contains(subject), qPrintable(trace.join(u'\n')));
    QCOMPARE(journal.size(), 0);
}

// A plain TCP peer of a TLS server channel gets nothing of the port and gives it nothing;
// one that says nothing is closed at the handshake's deadline.
void TestTls::plainPeerOfTlsServer()
{
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    rig.c().TLS = true;
    rig.c().TLSCertFile = m_files->pem("server");
    rig.c().TLSKeyFile = m_files->key("server");
    rig.engine->setTlsHandshakeDeadline(300ms);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());

    QObject owner;
    RecordingConnection *talker = RecordingConnection::connectTo(port, 0, &owner);
    RecordingConnection *silent = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(talker && silent);
    talker->send("plain words for the port\r\n");
    QVERIFY(program.write("plain words for the peer"));
    QTRY_VERIFY_WITH_TIMEOUT(!talker->isOpen(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!silent->isOpen(), 10000);
    QCOMPARE(program.received(), QByteArray());
    QCOMPARE(rig.ch().bytesIn(), 0u);
    for (RecordingConnection *peer : {talker, silent})
        QVERIFY2(!peer->received().contains("plain words"), peer->received().constData());
    QCOMPARE(rig.ch().server()->count(), 0);
    QTRY_COMPARE(rig.engine->view(0).refused, qint64(2));
}

LINVAR_EPOLL_TEST_MAIN(TestTls)
#include "tst_tls.moc"
