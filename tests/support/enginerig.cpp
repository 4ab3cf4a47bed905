/*
 * Builds a private engine in a temporary directory and gives tests short ways to configure and
 * watch its channel 0. The constructor writes the settings file first, since the engine loads it
 * there; direct() and server() then change the channel's settings record in memory and start
 * nothing. The waiting helper runs the event loop, while the peer helpers read the listener's
 * state at that moment. The free functions cover ports, files and failure texts.
 */
#include "enginerig.h"

#include "engine/net/peerlistener.h"
#include "settingsfile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

EngineRig::EngineRig()
{
    // writeFile() creates no directories, so the path must exist before the settings are written.
    QDir(dir.path()).mkpath(QStringLiteral("config/linvar"));
    settings = dir.filePath(QStringLiteral("config/linvar/settings.reg"));
    writeFile(settings,
              settingsText(textValue("PortDirectory", dir.filePath(QStringLiteral("ports")))));
    engine = std::make_unique<ChannelEngine>(settings);
    engine->setReconnectPeriod(TickPeriod);
    engine->loadSettings();
}

QString EngineRig::portPath() const
{
    return dir.filePath(QStringLiteral("ports/COM6"));
}

QString EngineRig::file(const char *name) const
{
    return dir.filePath(QString::fromLatin1(name));
}

void EngineRig::direct(quint16 port, bool nvt)
{
    c().Mode = ModeClient;
    c().ClientType = ClientDirect;
    c().UseNVT = nvt;
    c().RemoteIP = "127.0.0.1";
    c().RemotePort = port;
}

void EngineRig::server(quint16 port, bool nvt, int maxConnection)
{
    c().Mode = ModeServer;
    c().UseNVT = nvt;
    c().LocalPort = port;
    c().MaxConnection = maxConnection;
}

bool EngineRig::waitTicks(int n)
{
    int seen = 0;
    QTimer *tick = ch().tickTimer();
    // The lambda holds a reference to the local seen, so the connection must be cut before this
    // method returns.
    const QMetaObject::Connection counting =
        QObject::connect(tick, &QTimer::timeout, tick, [&seen] { ++seen; });
    // Fifty periods for each tick: n = 3 allows 100 ms * 50 * 3 = 15 s before giving up.
    const QDeadlineTimer deadline(std::chrono::milliseconds(TickPeriod * 50 * n));
    while (seen < n && !deadline.hasExpired())
        QTest::qWait(10);
    QObject::disconnect(counting);
    return seen >= n;
}

QList<quint16> EngineRig::listedPeers()
{
    QList<quint16> ports;
    for (qsizetype k = 0; k < ch().server()->count(); ++k)
        ports.append(ch().server()->connection(k)->peerPort());
    return ports;
}

qint64 EngineRig::peerQueue()
{
    qint64 most = 0;
    for (qsizetype k = 0; k < ch().server()->count(); ++k)
        most = std::max(most, ch().server()->queued(k));
    return most;
}

QString failureOf(const StartResult &result)
{
    // A failure never comes back as an empty string, since callers take empty to mean started.
    if (result.ok())
        return QString();
    return result.reason.isEmpty() ? QStringLiteral("failed without a reason") : result.reason;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The number is read before the probe's destructor frees the port. Nothing reserves it
    // afterwards, so use it soon.
    return probe.serverPort();
}

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    return probe.localPort();
}

bool writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode mode)
{
    QFile file(path);
    // Flushing is part of the result, because a buffered write can still fail when the data goes
    // to the system.
    return file.open(mode) && file.write(data) == data.size() && file.flush();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
