#include "channelsettings.h"

#include "platform/ansicodec.h"

#include <algorithm>
#include <iterator>

namespace
{

// The global key and the channel keys' parent are the same key: names ignore case.
const QString kGlobalKey = QStringLiteral("Software\\Tamrisk\\linvar");

QString channelKey(int index)
{
    return QStringLiteral("Software\\Tamrisk\\Linvar\\VCP[%1]").arg(index + 1);
}

// COMName has room for ComNameMaxChars UTF-16 units; never split a surrogate pair.
QString cutComName(const QString &name)
{
    if (name.size() <= ComNameMaxChars)
        return name;
    QString cut = name.left(ComNameMaxChars);
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

} // namespace

QString SettingsFilePath()
{
    return RegistryFile::defaultPath();
}

GlobalSettings LoadGlobalSettings(const QString &file)
{
    GlobalSettings g;
    RegistryIniFile store(file, kGlobalKey, RegistryIniFile::Purpose::Read);
    g.RelayHostName = store.readString(QStringLiteral("RelayHostName"), g.RelayHostName);
    g.DefaultSecretWord = ToAnsi(
        store.readString(QStringLiteral("DefaultSecretWord"), FromAnsi(g.DefaultSecretWord)));
    g.PortDirectory = store.readString(QStringLiteral("PortDirectory"), g.PortDirectory);
    g.Minimize = store.readBool(QStringLiteral("Minimize"), false);
    g.AutoRun = store.readBool(QStringLiteral("AutoRun"), false);
    g.CreateOnStartUp = store.readBool(QStringLiteral("CreateOnStartUp"), false);
    store.close(); // after a failed read the destructor closes it instead
    return g;
}

void WriteGlobalOption(const QString &file, const QString &name, bool value)
{
    static const QString options[] = {QStringLiteral("Minimize"), QStringLiteral("AutoRun"),
                                      QStringLiteral("CreateOnStartUp")};
    if (std::find(std::begin(options), std::end(options), name) == std::end(options))
        throw SettingsError(QStringLiteral("\"%1\" is not a program option").arg(name));
    RegistryIniFile store(file, kGlobalKey, RegistryIniFile::Purpose::Write);
    store.writeBool(name, value);
    store.close();
}

void WriteRelayHostName(const QString &file, const QString &host)
{
    RegistryIniFile store(file, kGlobalKey, RegistryIniFile::Purpose::Write);
    store.writeString(QStringLiteral("RelayHostName"), host);
    store.close();
}

void LoadChannelSettings(VcpChannel &channel, int index, VirtualPort *port, ClientLink *client,
                         PeerListener *server, QTimer *timer, const QString &file,
                         const QByteArray &defaultSecretWord)
{
    Q_ASSERT(index >= 0);
    // The record is bound before the store opens, so a channel whose settings fail to load
    // is still a working record with its defaults of zero.
    channel.ReconnectTimer = timer;
    channel.PortControl = port;
    channel.Status = 0;
    channel.Client = client;
    channel.BytesOut = 0;
    channel.BytesIn = 0;
    channel.Server = server;

    RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Read);
    channel.COMName = cutComName(
        store.readString(QStringLiteral("COMName"), QStringLiteral("COM%1").arg(index + 6)));
    channel.Enabled = store.readBool(QStringLiteral("Enabled"), false);
    channel.Mode = store.readInteger(QStringLiteral("Mode"), 0);
    channel.UseNVT = store.readBool(QStringLiteral("UseNVT"), false);
    channel.ClientType = store.readInteger(QStringLiteral("ClientType"), 0);
    channel.ReconnectTimeout = store.readInteger(QStringLiteral("ReconnectTimeout"), 0);
    channel.RemoteIP = ToAnsi(store.readString(QStringLiteral("RemoteIP"),
                                               QStringLiteral("192.168.1.%1").arg(index + 100)));
    channel.RemotePort = store.readInteger(QStringLiteral("RemotePort"), 1000);
    channel.ConverterSN = store.readInteger(QStringLiteral("ConverterSN"), 30000);
    channel.MirvoID =
        ToAnsi(store.readSecret(QStringLiteral("MirvoID"), FromAnsi(defaultSecretWord)));
    channel.LocalPort = store.readInteger(QStringLiteral("LocalPort"), 5000 + index);
    channel.MaxConnection = store.readInteger(QStringLiteral("MaxConnection"), 4);
    store.close(); // after a failed read the destructor closes it instead
}

void SaveChannelSettings(const VcpChannel &channel, int index, const QString &file)
{
    Q_ASSERT(index >= 0);
    RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Write);
    store.writeString(QStringLiteral("COMName"), cutComName(channel.COMName));
    store.writeInteger(QStringLiteral("Enabled"), channel.Enabled ? 1 : 0);
    store.writeInteger(QStringLiteral("Mode"), channel.Mode);
    store.writeBool(QStringLiteral("UseNVT"), channel.UseNVT);
    store.writeInteger(QStringLiteral("ClientType"), channel.ClientType);
    store.writeInteger(QStringLiteral("ReconnectTimeout"), channel.ReconnectTimeout);
    store.writeString(QStringLiteral("RemoteIP"), FromAnsi(channel.RemoteIP));
    store.writeInteger(QStringLiteral("RemotePort"), channel.RemotePort);
    store.writeString(QStringLiteral("ConverterSN"),
                      QString::number(uint32_t(channel.ConverterSN)));
    store.writeSecret(QStringLiteral("MirvoID"), FromAnsi(channel.MirvoID));
    store.writeInteger(QStringLiteral("LocalPort"), channel.LocalPort);
    store.writeInteger(QStringLiteral("MaxConnection"), channel.MaxConnection);
    store.close(); // after a failed read the destructor closes it instead
}
