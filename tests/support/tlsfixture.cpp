/*
 * Makes short-lived TLS certificates and runs a TLS serial converter for tests, with external
 * programs doing the work. Both classes do everything in their constructors and leave an error
 * text instead of throwing, so a test asks ok() before using the rest. The paths that pem() and
 * key() return can be handed to Ser2netTls. The files lie in a temporary folder removed with its
 * TlsFiles object, which should therefore outlive a converter using them.
 */
#include "tlsfixture.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

// The steps are chained with &&, so the first that fails stops the rest. Each authority comes
// before the certificates it signs, because makeSigned() reads the authority's .pem and .key.
TlsFiles::TlsFiles()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        m_error = QStringLiteral("openssl is not installed (Debian package openssl)");
        return;
    }
    (void)(makeAuthority("ca", "/CN=LINVAR test authority") &&
           makeSigned("server", "ca", "/CN=127.0.0.1", "IP:127.0.0.1,DNS:converter.test") &&
           makeSigned("wrongname", "ca", "/CN=elsewhere.test", "DNS:elsewhere.test") &&
           makeSigned("client", "ca", "/CN=LINVAR channel", "DNS:channel.test") &&
           makeAuthority("otherca", "/CN=another authority") &&
           makeSigned("othercaserver", "otherca", "/CN=127.0.0.1", "IP:127.0.0.1"));
}

QString TlsFiles::pem(const char *name) const
{
    return m_dir.filePath(QString::fromLatin1(name) + QStringLiteral(".pem"));
}

QString TlsFiles::key(const char *name) const
{
    return m_dir.filePath(QString::fromLatin1(name) + QStringLiteral(".key"));
}

QString TlsFiles::fingerprint(const char *name) const
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(pem(name));
    // A missing or unreadable certificate gives an empty string.
    if (certs.isEmpty())
        return {};
    // The digest covers the certificate's DER form, not the PEM text; bytes 0xab 0xcd become
    // "AB:CD".
    return QString::fromLatin1(
        certs.first().digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

bool TlsFiles::run(const QStringList &arguments)
{
    QProcess openssl;
    // The make functions pass bare file names, which resolve inside the temporary folder.
    openssl.setWorkingDirectory(m_dir.path());
    openssl.start(QStringLiteral("openssl"), arguments);
    // The exit code means something only after a normal exit, so the exit status is tested before
    // it.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error =
            QStringLiteral("openssl %1: %2")
                .arg(arguments.join(u' '), QString::fromLocal8Bit(openssl.readAllStandardError()));
        return false;
    }
    return true;
}

bool TlsFiles::makeAuthority(const char *name, const char *subject)
{
    const QString n = QString::fromLatin1(name);
    // -x509 makes the certificate self-signed; -nodes leaves the key unencrypted, so nothing stops
    // to ask for a passphrase.
    if (!run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", n + ".key", "-out", n + ".pem", "-days", "2", "-subj",
              QString::fromLatin1(subject)}))
        return false;
    return QFile::setPermissions(key(name), QFile::ReadOwner | QFile::WriteOwner);
}

bool TlsFiles::makeSigned(const char *name, const char *authority, const char *subject,
                          const char *altNames)
{
    const QString n = QString::fromLatin1(name);
    const QString a = QString::fromLatin1(authority);
    // The alternative names go to the signing step in a file of their own, since openssl x509 -req
    // does not by default copy extensions from the request.
    QFile ext(m_dir.filePath(n + QStringLiteral(".ext")));
    if (!ext.open(QIODevice::WriteOnly) ||
        ext.write(QByteArray("subjectAltName=") + altNames + "\n") < 0)
        return false;
    // Closing flushes the text before openssl reads the file.
    ext.close();
    // First a new key and a signing request, then the authority turns the request into a
    // certificate.
    if (!run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", n + ".key", "-out", n + ".csr", "-subj", QString::fromLatin1(subject)}) ||
        !run({"x509", "-req", "-in", n + ".csr", "-CA", a + ".pem", "-CAkey", a + ".key",
              "-CAcreateserial", "-out", n + ".pem", "-days", "2", "-extfile", n + ".ext"}))
        return false;
    return QFile::setPermissions(key(name), QFile::ReadOwner | QFile::WriteOwner);
}

Ser2netTls::Ser2netTls(const QString &folder, const QString &cert, const QString &key, quint16 port)
{
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    // With folders given, only these are searched: /usr/sbin is often not in an ordinary user's
    // PATH.
    const QString ser2net = QStandardPaths::findExecutable(
        QStringLiteral("ser2net"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (socat.isEmpty() || ser2net.isEmpty()) {
        m_error = QStringLiteral("socat or ser2net is not installed (Debian packages socat, "
                                 "ser2net)");
        return;
    }
    // The port in the names keeps converters sharing a folder apart: 5000 gives device5000 and
    // other5000.
    const QString tag = QString::number(port);
    m_device = folder + QStringLiteral("/device") + tag;
    m_other = folder + QStringLiteral("/other") + tag;
    // Raw mode without echo passes bytes through the pair unaltered and sends none back.
    m_socat.start(socat, {QStringLiteral("PTY,raw,echo=0,link=") + m_device,
                          QStringLiteral("PTY,raw,echo=0,link=") + m_other});
    // The links appear some time after socat starts, so they are polled for up to ten seconds.
    const QDeadlineTimer made(10000);
    while (!(QFileInfo::exists(m_device) && QFileInfo::exists(m_other)) && !made.hasExpired())
        QTest::qWait(20);
    if (!QFileInfo::exists(m_device)) {
        m_error = QStringLiteral("socat made no pty pair");
        return;
    }
    const QString config = folder + QStringLiteral("/ser2net") + tag + QStringLiteral(".yaml");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QStringLiteral("connection: &c1\n"
                                  "  accepter: telnet(rfc2217),ssl(key=%1,cert=%2),tcp,"
                                  "127.0.0.1,%3\n"
                                  "  connector: serialdev,%4,9600n81,local\n")
                       .arg(key, cert)
                       .arg(port)
                       .arg(m_device)
                       .toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(config);
        return;
    }
    file.close();
    // -n keeps ser2net in the foreground, so m_ser2net remains the serving process and the
    // destructor can stop it.
    m_ser2net.start(ser2net,
                    {QStringLiteral("-c"), config, QStringLiteral("-n"), QStringLiteral("-d")});
    // Ready once it accepts; the probe's connection is closed before any handshake.
    const QDeadlineTimer listening(10000);
    while (!listening.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (probe.waitForConnected(1000))
            return;
        QTest::qWait(50);
    }
    m_error = QStringLiteral("ser2net does not accept on port %1: %2")
                  .arg(port)
                  .arg(QString::fromLocal8Bit(m_ser2net.readAllStandardError()));
}

Ser2netTls::~Ser2netTls()
{
    // ser2net goes first, as it holds open the pty that socat provides.
    for (QProcess *p : {&m_ser2net, &m_socat}) {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
        // Collects the process after a kill; one that has already ended returns at once.
        p->waitForFinished(5000);
    }
}

QStringList Ser2netTls::deviceSays() const
{
    QProcess stty;
    stty.start(QStringLiteral("stty"), {QStringLiteral("-a"), QStringLiteral("-F"), m_device});
    stty.waitForFinished(5000);
    // "speed 9600 baud; rows 0;" becomes speed, 9600, baud, rows, 0; no output gives an empty
    // list.
    return QString::fromLocal8Bit(stty.readAllStandardOutput())
        .split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
}
