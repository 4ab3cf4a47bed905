#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Certificates made for a test with the openssl command in a temporary folder of their own:
// an authority and, signed by it, a converter's certificate for 127.0.0.1 and
// converter.test, one for another name (elsewhere.test), and a client's; and a second
// authority with a converter's certificate of its own for 127.0.0.1. Each "<name>.pem" has
// its key beside it in "<name>.key", mode 0600.
class TlsFiles
{
public:
    // Makes them all; ok() tells whether it worked, error() why not.
    TlsFiles();
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    // "<folder>/<name>.pem" and "<folder>/<name>.key": ca, server, wrongname, client, otherca,
    // othercaserver.
    QString pem(const char *name) const;
    QString key(const char *name) const;
    // The SHA-256 fingerprint of <name>.pem as openssl prints it (AB:CD:...).
    QString fingerprint(const char *name) const;
    QString folder() const { return m_dir.path(); }

private:
    bool run(const QStringList &arguments);
    bool makeAuthority(const char *name, const char *subject);
    bool makeSigned(const char *name, const char *authority, const char *subject,
                    const char *altNames);

    QTemporaryDir m_dir;
    QString m_error;
};

// ser2net's TLS accepter with RFC 2217 on one side of a socat pty pair: a converter that
// speaks TLS, its serial device at device(), the other end of the pair at other() (what the
// device is sent appears there).
class Ser2netTls
{
public:
    // Starts them with the certificate and key given, accepting on 127.0.0.1:port; ok() says
    // whether both run, error() why not (a missing program included).
    Ser2netTls(const QString &folder, const QString &cert, const QString &key, quint16 port);
    ~Ser2netTls();
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString device() const { return m_device; }
    QString other() const { return m_other; }
    // The device's settings as `stty -a` gives them, one word each.
    QStringList deviceSays() const;

private:
    QProcess m_socat;
    QProcess m_ser2net;
    QString m_device;
    QString m_other;
    QString m_error;
};
