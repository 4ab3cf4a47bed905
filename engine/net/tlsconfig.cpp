/*
 * Turns a channel's TLS settings into a ready QSslConfiguration and decides whether the far end's
 * certificate is acceptable. MakeTlsSetup checks the settings against each other, loads the PEM
 * files and returns either a TlsSetup or the first problem found, tied to its setting.
 * ApplyTlsSetup puts that setup on a socket before the handshake, and TlsVerdict later weighs the
 * handshake's errors and the peer certificate by the same setup. The remaining functions word
 * problems, sessions and refusals for people to read.
 */
#include "engine/net/tlsconfig.h"

#include "platform/privatefile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// More than any certificate chain or key a channel keeps.
constexpr qint64 MaxPemFileSize = 1024 * 1024; // bytes

TlsProblem problem(const char *setting, const QString &reason)
{
    return {QString::fromLatin1(setting), reason};
}

// The certificates of a PEM file, or a problem naming the setting.
std::variant<QList<QSslCertificate>, TlsProblem> readCertificates(const char *setting,
                                                                  const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return problem(setting,
                       QStringLiteral("файл %1 не читается: %2").arg(path, file.errorString()));
    // The size is checked before readAll, so a regular file over the limit is not loaded into
    // memory.
    if (file.size() > MaxPemFileSize)
        return problem(setting, QStringLiteral("файл %1 слишком велик для сертификатов").arg(path));
    // fromData reports unusable data only by an empty list, so emptiness is the failure sign here.
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        return problem(setting, QStringLiteral("в файле %1 нет сертификатов PEM").arg(path));
    return certificates;
}

// The private key of a PEM file that only this user may read, or a problem naming the setting.
std::variant<QSslKey, TlsProblem> readKey(const QString &path)
{
    const char *setting = "TLSKeyFile";
    // The file is opened once and then checked and read through this descriptor, so the owner and
    // mode examined belong to the very file whose key is loaded, even if the path is replaced
    // meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return problem(
            setting,
            QStringLiteral("файл ключа %1 не читается: %2").arg(path, SystemErrorText(errno)));
    struct stat st {
    };
    // Besides refusing directories and devices, this bounds the buffer that is allocated from
    // st_size below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxPemFileSize) {
        ::close(fd);
        return problem(setting, QStringLiteral("%1 не файл ключа").arg(path));
    }
    // The descriptor is a plain int with no owner object, so each refusal closes it before
    // returning.
    switch (KeyFileFaultOf(st.st_uid, st.st_mode)) {
    case KeyFileFault::None:
        break;
    case KeyFileFault::NotOwn:
        ::close(fd);
        return problem(setting,
                       QStringLiteral("файл ключа %1 принадлежит не этому пользователю, он не "
                                      "используется")
                           .arg(path));
    case KeyFileFault::OpenToOthers:
        ::close(fd);
        // The mask drops the file type bits and the number is printed as four octal digits: mode
        // 0100644 shows as 0644.
        return problem(setting,
                       QStringLiteral("файл ключа %1 могут читать или менять другие "
                                      "пользователи (права %2), он не используется; закройте "
                                      "его (chmod 600)")
                           .arg(path)
                           .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    QByteArray pem(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    // A read may return fewer bytes than asked for, so reading goes on until the buffer is full,
    // the file ends or a read fails.
    while (got < pem.size()) {
        const ssize_t n = ::read(fd, pem.data() + got, size_t(pem.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    // The buffer was allocated uninitialised; whatever no read filled must not reach the parser.
    pem.truncate(got);
    // QSslKey has to be told the algorithm, so each is tried until one yields a non-null key. No
    // passphrase is passed, hence the message asks for a key without one.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return problem(setting,
                   QStringLiteral("в файле %1 нет закрытого ключа PEM (RSA, EC или DSA) без "
                                  "пароля")
                       .arg(path));
}

// ParseTlsFingerprint needs this strict test because QByteArray::fromHex skips characters it does
// not know, and a stray one would shorten the result silently.
bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

} // namespace

QString TlsProblemText(const TlsProblem &problem)
{
    return problem.setting + QStringLiteral(": ") + problem.reason;
}

// Returns the 32 raw bytes that 64 hex digits stand for, directly comparable with a SHA-256
// digest. Colons and spaces are skipped. Blank and malformed text both give an empty array, so a
// caller that must tell them apart uses TlsFingerprintUnusable.
QByteArray ParseTlsFingerprint(const QString &text)
{
    QString hex;
    for (const QChar c : text) {
        if (c == u':' || c.isSpace())
            continue;
        if (!isHexDigit(c))
            return {};
        hex += c;
    }
    if (hex.size() != 64)
        return {};
    return QByteArray::fromHex(hex.toLatin1());
}

QString TlsFingerprintUnusable(const QString &text)
{
    // Blank text is fine, since it means no fingerprint is set; it needs its own test because
    // parsing gives an empty result for it too.
    if (text.trimmed().isEmpty() || !ParseTlsFingerprint(text).isEmpty())
        return {};
    return QStringLiteral("отпечаток SHA-256 пишется 64 шестнадцатеричными цифрами (можно "
                          "через двоеточия), а здесь \"%1\"")
        .arg(text);
}

QString TlsFingerprintText(const QSslCertificate &certificate)
{
    // The colon-separated form is one ParseTlsFingerprint accepts, so a printed fingerprint can be
    // copied into the setting.
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

// Looks only at the values and opens no file. A server needs both certificate and key and returns
// before the fingerprint is looked at; a client may have both or neither.
std::optional<TlsProblem> TlsValuesProblem(const TlsValues &values, TlsRole role)
{
    const bool cert = !values.certFile.trimmed().isEmpty();
    const bool key = !values.keyFile.trimmed().isEmpty();
    if (role == TlsRole::Server) {
        if (!cert)
            return problem("TLSCertFile", QStringLiteral("канал-сервер с TLS не работает без "
                                                         "своего сертификата"));
        if (!key)
            return problem("TLSKeyFile",
                           QStringLiteral("канал-сервер с TLS не работает без своего ключа"));
        return std::nullopt;
    }
    if (cert && !key)
        return problem("TLSKeyFile", QStringLiteral("сертификат канала задан без ключа"));
    if (key && !cert)
        return problem("TLSCertFile", QStringLiteral("ключ канала задан без сертификата"));
    if (const QString why = TlsFingerprintUnusable(values.fingerprint); !why.isEmpty())
        return problem("TLSFingerprint", why);
    return std::nullopt;
}

std::variant<TlsSetup, TlsProblem> MakeTlsSetup(const TlsValues &values, TlsRole role,
                                                const QString &host)
{
    // This must come first: past it, a set certFile implies a set keyFile, and a nonblank client
    // fingerprint is known to parse.
    if (auto bad = TlsValuesProblem(values, role))
        return *bad;
    TlsSetup setup;
    setup.role = role;
    QSslConfiguration &config = setup.configuration;
    config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    if (!values.caFile.trimmed().isEmpty()) {
        auto ca = readCertificates("TLSCAFile", values.caFile.trimmed());
        if (auto *bad = std::get_if<TlsProblem>(&ca))
            return *bad;
        // Only these: the system's store would let any public authority vouch for the far end.
        config.setCaCertificates(std::get<QList<QSslCertificate>>(ca));
        // Giving a server a CA file is what makes it demand client certificates; for a client the
        // flag stays false.
        setup.peerCertificateRequired = role == TlsRole::Server;
    }
    if (!values.certFile.trimmed().isEmpty()) {
        auto chain = readCertificates("TLSCertFile", values.certFile.trimmed());
        if (auto *bad = std::get_if<TlsProblem>(&chain))
            return *bad;
        auto key = readKey(values.keyFile.trimmed());
        if (auto *bad = std::get_if<TlsProblem>(&key))
            return *bad;
        config.setLocalCertificateChain(std::get<QList<QSslCertificate>>(chain));
        config.setPrivateKey(std::get<QSslKey>(key));
    }
    if (role == TlsRole::Client) {
        setup.verifyName =
            values.serverName.trimmed().isEmpty() ? host : values.serverName.trimmed();
        // An empty pin means that none was set, and TlsVerdict then judges by the handshake's
        // errors.
        setup.pin = ParseTlsFingerprint(values.fingerprint);
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    } else {
        config.setPeerVerifyMode(setup.peerCertificateRequired ? QSslSocket::VerifyPeer
                                                               : QSslSocket::VerifyNone);
    }
    return setup;
}

// Call it before the handshake starts, as the configuration and the name to verify are used during
// it.
void ApplyTlsSetup(QSslSocket &socket, const TlsSetup &setup)
{
    socket.setSslConfiguration(setup.configuration);
    if (setup.role == TlsRole::Client)
        socket.setPeerVerifyName(setup.verifyName);
}

// Several error codes share one text, which is why TlsVerdict drops repeats. Codes not listed keep
// Qt's own wording.
QString TlsErrorText(const QSslError &error, const QString &name)
{
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::InvalidCaCertificate:
        return QStringLiteral("сертификат выдан неизвестным центром сертификации");
    case QSslError::HostNameMismatch:
        return QStringLiteral("сертификат выдан не на имя %1").arg(name);
    case QSslError::CertificateExpired:
        return QStringLiteral("срок действия сертификата истёк");
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("сертификат ещё не действует");
    case QSslError::CertificateRevoked:
        return QStringLiteral("сертификат отозван");
    case QSslError::NoPeerCertificate:
        return QStringLiteral("сертификат не предъявлен");
    case QSslError::CertificateSignatureFailed:
    case QSslError::CertificateRejected:
        return QStringLiteral("подпись сертификата неверна");
    default:
        return error.errorString();
    }
}

// An empty result means the peer is accepted; otherwise it is the reason for refusal. The order of
// the checks decides: pin first, then a server that asks for no certificate, then the error list.
QString TlsVerdict(const TlsSetup &setup, const QList<QSslError> &errors,
                   const QSslCertificate &peer)
{
    // A set pin replaces the other checks: a matching certificate is accepted even if self-signed,
    // expired or issued to another name, because errors is not consulted.
    if (setup.role == TlsRole::Client && !setup.pin.isEmpty()) {
        if (peer.isNull())
            return QStringLiteral("сертификат не предъявлен");
        if (peer.digest(QCryptographicHash::Sha256) != setup.pin)
            return QStringLiteral("отпечаток сертификата %1 не совпадает с TLSFingerprint")
                .arg(TlsFingerprintText(peer));
        return {};
    }
    if (setup.role == TlsRole::Server && !setup.peerCertificateRequired)
        return {};
    // Without this test, a missing certificate with an empty error list would join to an empty
    // string and count as accepted.
    if (peer.isNull())
        return QStringLiteral("сертификат не предъявлен");
    QStringList why;
    for (const QSslError &error : errors) {
        const QString text = TlsErrorText(error, setup.verifyName);
        // SelfSignedCertificate and CertificateUntrusted, for example, both read as an unknown
        // issuer, which is then said once.
        if (!why.contains(text))
            why.append(text);
    }
    return why.join(QStringLiteral("; "));
}

// An attribute may occur more than once in a subject, so each value gets its own pair, as in
// "OU=a, OU=b".
QString TlsSubjectText(const QSslCertificate &certificate)
{
    QStringList parts;
    for (const QByteArray &attribute : certificate.subjectInfoAttributes())
        for (const QString &value : certificate.subjectInfo(attribute))
            parts.append(QString::fromLatin1(attribute) + u'=' + value);
    return parts.join(QStringLiteral(", "));
}

namespace
{

QString certificateText(const QSslCertificate &peer)
{
    // A null certificate is normal on a server that does not require one.
    if (peer.isNull())
        return QStringLiteral("без сертификата");
    return QStringLiteral("сертификат %1, SHA-256 %2")
        .arg(TlsSubjectText(peer), TlsFingerprintText(peer));
}

QString protocolText(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_2:
        return QStringLiteral("TLS 1.2");
    case QSsl::TlsV1_3:
        return QStringLiteral("TLS 1.3");
    default:
        return QStringLiteral("TLS");
    }
}

} // namespace

QString TlsSessionText(QSsl::SslProtocol protocol, const QSslCipher &cipher,
                       const QSslCertificate &peer)
{
    return QStringLiteral("%1, %2, %3")
        .arg(protocolText(protocol), cipher.name(), certificateText(peer));
}

// Useful only once the handshake is done; before that the socket has no session protocol or cipher
// to report.
QString TlsSessionText(const QSslSocket &socket)
{
    return TlsSessionText(socket.sessionProtocol(), socket.sessionCipher(),
                          socket.peerCertificate());
}

QString TlsRefusalText(const QString &why, const QSslCertificate &peer)
{
    QString text = QStringLiteral("TLS отклонён: ") + why;
    // A presented certificate is added with its subject and fingerprint, so the reader can tell
    // which one was refused.
    if (!peer.isNull())
        text += QStringLiteral(" (") + certificateText(peer) + u')';
    return text;
}
