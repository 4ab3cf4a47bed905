#include "enginerig.h"

#include "engine/peerlistener.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

EngineRig::EngineRig()
{
    QDir(dir.path()).mkpath(QStringLiteral("config/linvar"));
    settings = dir.filePath(QStringLiteral("config/linvar/settings.reg"));
    writeFile(settings, "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar]\r\n\"PortDirectory\"=\"" +
                            QFile::encodeName(dir.filePath(QStringLiteral("ports"))) +
                            "\"\r\n\r\n");
    engine = std::make_unique<ChannelEngine>(settings);
    engine->LoadSettings();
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

QList<quint16> EngineRig::listedPeers()
{
    QList<quint16> ports;
    for (qsizetype k = 0; k < c().Server->count(); ++k)
        ports.append(c().Server->connection(k)->peerPort());
    return ports;
}

qint64 EngineRig::peerQueue()
{
    qint64 most = 0;
    for (qsizetype k = 0; k < c().Server->count(); ++k)
        most = std::max(most, c().Server->connection(k)->bytesToWrite());
    return most;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode mode)
{
    QFile file(path);
    return file.open(mode) && file.write(data) == data.size() && file.flush();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
