#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <optional>
#include <variant>

class QSslCipher;
class QSslSocket;

// TLS of a channel as its stored values give it: the configuration a link or a peer's socket
// runs with, the verdict on the far end's certificate, and the texts of the trace. All but
// MakeTlsSetup (which reads the files) and ApplyTlsSetup (which sets a socket) are pure.

// The stored values a channel's TLS is made of (the settings' names in the comments).
struct TlsValues {
    QString caFile;      // TLSCAFile
    QString serverName;  // TLSServerName (client)
    QString fingerprint; // TLSFingerprint (client)
    QString certFile;    // TLSCertFile
    QString keyFile;     // TLSKeyFile
};

enum class TlsRole { Client, Server };

// A value TLS cannot run with: the setting's name and why, in the user's words.
struct TlsProblem {
    QString setting;
    QString reason;
};
// "<setting>: <reason>", as a start's failure tells it.
QString TlsProblemText(const TlsProblem &problem);

// The 32 bytes of a SHA-256 fingerprint written in hex, with or without colons or spaces
// between the bytes, in either case; empty when the text is not one.
QByteArray ParseTlsFingerprint(const QString &text);
// Why a TLSFingerprint text cannot be used (empty when it can: empty, or 64 hex digits).
QString TlsFingerprintUnusable(const QString &text);
// A certificate's SHA-256 fingerprint as openssl prints it: "AB:CD:...".
QString TlsFingerprintText(const QSslCertificate &certificate);

// What the values lack before any file is read: a server's certificate and key, a client's
// key without its certificate (or the reverse), a fingerprint that is not one. nullopt: none.
std::optional<TlsProblem> TlsValuesProblem(const TlsValues &values, TlsRole role);

// What a link or a peer runs with.
struct TlsSetup {
    TlsRole role = TlsRole::Client;
    QSslConfiguration configuration; // TLS 1.2 at least
    // Client: the name the far end's certificate must carry (TLSServerName, else the host).
    QString verifyName;
    QByteArray pin; // client: the fingerprint's 32 bytes, which alone decide; empty: none
    bool peerCertificateRequired = false; // server: a TLSCAFile is set (mutual TLS)
};

// Reads the files the values name (authorities, certificate chain, key) and builds the setup;
// host is the client's far end (the name checked when TLSServerName is empty). A key file that
// is not the user's own, or that other users may read or write, is refused as the secret key
// file is. Returns the setup, or the first problem, naming its setting.
std::variant<TlsSetup, TlsProblem> MakeTlsSetup(const TlsValues &values, TlsRole role,
                                                const QString &host);

// Sets the socket's configuration and, for a client, the name its far end's certificate is
// checked against. Before the handshake starts.
void ApplyTlsSetup(QSslSocket &socket, const TlsSetup &setup);

// The verdict on the far end's certificate: empty when it is accepted, else why it is not (the
// failures joined by "; "). errors: what the TLS library found (sslErrors), empty once the
// handshake completed without any. With a pin, the pin alone decides; a server with TLSCAFile
// set requires a certificate; a server without one accepts every peer.
QString TlsVerdict(const TlsSetup &setup, const QList<QSslError> &errors,
                   const QSslCertificate &peer);

// One failure of a certificate in the user's words; name is the one checked (for a wrong
// name).
QString TlsErrorText(const QSslError &error, const QString &name);

// The trace's words for an established session: "TLS 1.3, TLS_AES_256_GCM_SHA384, сертификат
// CN=..., SHA-256 AB:..." (or "без сертификата" for a peer that showed none).
QString TlsSessionText(QSsl::SslProtocol protocol, const QSslCipher &cipher,
                       const QSslCertificate &peer);
// The same for the session a socket has established.
QString TlsSessionText(const QSslSocket &socket);
// A certificate's subject as "CN=name, O=maker" (its attributes in order); empty for none.
QString TlsSubjectText(const QSslCertificate &certificate);
// The trace's words for a refused handshake: "TLS отклонён: <why>" with the certificate's
// subject and fingerprint where there was one.
QString TlsRefusalText(const QString &why, const QSslCertificate &peer);
