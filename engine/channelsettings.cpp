/*
 * Loads and stores the program's settings: one global key for the program-wide values and one key
 * for each channel, in the settings file the caller names. Loads go through TolerantReader, which
 * turns a SettingsError into a default and a line in problems, while the write functions use
 * RegistryIniFile directly and let the error reach the caller. A channel's default secret word is
 * one of the global values, so LoadOwnGlobals has to run before that word is passed to
 * LoadChannelSettings. DefaultChannelSettings supplies both the fallbacks of a channel load and
 * the contents of a first file.
 */
#include "channelsettings.h"

#include "platform/ansicodec.h"
#include "platform/regfile.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace
{

// The global key and the channel keys' parent are the same key: names ignore case.
const QString kGlobalKey = QStringLiteral("Software\\Tamrisk\\linvar");

// Keys are numbered from 1 while the code counts from 0: index 0 gives VCP[1], index 31 gives
// VCP[32].
QString channelKey(int index)
{
    return QStringLiteral("Software\\Tamrisk\\Linvar\\VCP[%1]").arg(index + 1);
}

// One key of the settings file, opened for a load. A value that cannot be read takes its
// default, and so does every value when the file itself cannot be read or parsed; each such
// error, and a write-back of a new key that fails, goes to problems with the file, key and
// value it concerns. Nothing is written over a value that could not be read.
class TolerantReader
{
public:
    // m_key serves only the messages; the store gets the key as it was passed.
    TolerantReader(const QString &file, const QString &key, QStringList *problems)
        : m_file(file),
          m_key(QStringLiteral("HKEY_CURRENT_USER\\") + RegistryFile::normalPath(key)),
          m_problems(problems)
    {
        try {
            m_store.emplace(file, key, RegistryIniFile::Purpose::Read);
        } catch (const SettingsError &e) {
            // A throw inside emplace leaves m_store empty, and read() and close() go by that:
            // later reads return their defaults without a further message.
            note(e, QStringLiteral("используются значения по умолчанию"));
        }
    }
    ~TolerantReader() { close(); }
    TolerantReader(const TolerantReader &) = delete;
    TolerantReader &operator=(const TolerantReader &) = delete;

    // Writes a newly made key back; a failure there is told, not thrown: what was read stays.
    void close()
    {
        if (!m_store)
            return;
        try {
            m_store->close();
        } catch (const SettingsError &e) {
            note(e, QStringLiteral("программа работает с тем, что прочитала"));
        }
        // Reset even after a failed close, so that the destructor's call finds nothing to do and
        // the failure is told once.
        m_store.reset();
    }

    QString string(const QString &name, const QString &def)
    {
        return read(def, [&](const RegistryIniFile &s) { return s.readString(name, def); });
    }
    int32_t integer(const QString &name, int32_t def)
    {
        return read(def, [&](const RegistryIniFile &s) { return s.readInteger(name, def); });
    }
    bool boolean(const QString &name, bool def)
    {
        return read(def, [&](const RegistryIniFile &s) { return s.readBool(name, def); });
    }
    QString secret(const QString &name, const QString &def)
    {
        return read(def, [&](const RegistryIniFile &s) { return s.readSecret(name, def); });
    }
    // An integer that must lie in low..high: one outside takes the nearest bound, reported as a
    // value that cannot be read.
    int32_t bounded(const QString &name, int32_t def, int32_t low, int32_t high)
    {
        // An unreadable value comes back as def, already reported by read(); with def inside the
        // bounds it passes here without a second message.
        const int32_t value = integer(name, def);
        if (value >= low && value <= high)
            return value;
        // For ChannelCount, bounded by 2 and 32, a stored 40 gives 32 and a stored 1 gives 2. The
        // file keeps its number, so the message comes back at the next load unless a value in
        // range is written.
        const int32_t taken = std::clamp(value, low, high);
        if (m_problems)
            m_problems->append(
                QStringLiteral(
                    "%1: значение \"%2\" в [%3] равно %4, а ожидается от %5 до %6; используется %7")
                    .arg(m_file, name, m_key)
                    .arg(value)
                    .arg(low)
                    .arg(high)
                    .arg(taken));
        return taken;
    }

private:
    // Shared path of the typed readers: the lambda picks the RegistryIniFile call, and def covers
    // both a store that did not open and a read that throws. One bad value leaves the store open,
    // so the values after it are still read.
    template <typename T, typename Read> T read(const T &def, const Read &readValue)
    {
        if (!m_store)
            return def;
        try {
            return readValue(*m_store);
        } catch (const SettingsError &e) {
            note(e, QStringLiteral("используется значение по умолчанию"));
            return def;
        }
    }

    void note(const SettingsError &e, const QString &outcome)
    {
        // Both texts go in through one arg() call, so a "%2" inside the error text, say from a
        // file name, is not taken for the second placeholder.
        if (m_problems)
            m_problems->append(QStringLiteral("%1; %2").arg(QString::fromUtf8(e.what()), outcome));
    }

    QString m_file;
    QString m_key;
    std::optional<RegistryIniFile> m_store;
    QStringList *m_problems;
};

} // namespace

QString SettingsFilePath()
{
    return DefaultSettingsPath();
}

void LoadOwnGlobals(GlobalSettings &g, const QString &file, QStringList *problems)
{
    // Fallbacks come from a fresh record, not from g: reloading into a used record returns a value
    // gone from the file to its default instead of keeping the old one.
    const GlobalSettings defaults;
    TolerantReader store(file, kGlobalKey, problems);
    g.RelayHostName = store.string(QStringLiteral("RelayHostName"), defaults.RelayHostName);
    // The store works in QString and the record holds ANSI bytes, so the default is converted on
    // the way in and the result on the way out.
    g.DefaultSecretWord = ToAnsi(
        store.string(QStringLiteral("DefaultSecretWord"), FromAnsi(defaults.DefaultSecretWord)));
    g.PortDirectory = store.string(QStringLiteral("PortDirectory"), defaults.PortDirectory);
    g.ChannelCount = store.bounded(QStringLiteral("ChannelCount"), defaults.ChannelCount,
                                   ChannelCountRange::Min, ChannelCountRange::Max);
    store.close();
}

void LoadGlobalOptions(GlobalSettings &g, const QString &file, QStringList *problems)
{
    // Touches three fields that LoadOwnGlobals leaves alone, and the reverse holds too, so either
    // can refresh its part of a record already in use.
    TolerantReader store(file, kGlobalKey, problems);
    g.Minimize = store.boolean(QStringLiteral("Minimize"), false);
    g.AutoRun = store.boolean(QStringLiteral("AutoRun"), false);
    g.CreateOnStartUp = store.boolean(QStringLiteral("CreateOnStartUp"), false);
    store.close();
}

GlobalSettings LoadGlobalSettings(const QString &file, QStringList *problems)
{
    GlobalSettings g;
    // Each call opens the file by itself, so a file that cannot be read adds a message from each
    // of them.
    LoadOwnGlobals(g, file, problems);
    LoadGlobalOptions(g, file, problems);
    return g;
}

void WriteGlobalOption(const QString &file, const QString &name, bool value)
{
    static const QString options[] = {QStringLiteral("Minimize"), QStringLiteral("AutoRun"),
                                      QStringLiteral("CreateOnStartUp")};
    // Checked before the store is opened, so a wrong name leaves the file untouched. The
    // comparison heeds case: "minimize" is refused.
    if (std::find(std::begin(options), std::end(options), name) == std::end(options))
        throw SettingsError(QStringLiteral("\"%1\" — не параметр программы").arg(name));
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

void WriteChannelCount(const QString &file, int count)
{
    RegistryIniFile store(file, kGlobalKey, RegistryIniFile::Purpose::Write);
    // Stored as given; the range is applied on loading, by LoadOwnGlobals.
    store.writeInteger(QStringLiteral("ChannelCount"), count);
    store.close();
}

VcpChannel LoadChannelSettings(int index, const QString &file, const QByteArray &defaultSecretWord,
                               QStringList *problems)
{
    Q_ASSERT(index >= 0);
    VcpChannel channel;
    // Every fallback below comes from this record, so a channel not yet saved gets the defaults of
    // its own index, such as port name COM8 for index 2.
    const VcpChannel def = DefaultChannelSettings(index, defaultSecretWord);
    TolerantReader store(file, channelKey(index), problems);
    channel.COMName = CutComName(store.string(QStringLiteral("COMName"), def.COMName));
    channel.Enabled = store.boolean(QStringLiteral("Enabled"), def.Enabled);
    channel.Mode = ChannelMode(store.integer(QStringLiteral("Mode"), def.Mode));
    channel.UseNVT = store.boolean(QStringLiteral("UseNVT"), def.UseNVT);
    channel.ClientType = ClientKind(store.integer(QStringLiteral("ClientType"), def.ClientType));
    channel.ReconnectTimeout =
        store.integer(QStringLiteral("ReconnectTimeout"), def.ReconnectTimeout);
    channel.RemoteIP = ToAnsi(store.string(QStringLiteral("RemoteIP"), FromAnsi(def.RemoteIP)));
    channel.RemotePort = store.integer(QStringLiteral("RemotePort"), def.RemotePort);
    channel.ConverterSN = store.integer(QStringLiteral("ConverterSN"), def.ConverterSN);
    channel.MirvoID = ToAnsi(store.secret(QStringLiteral("MirvoID"), FromAnsi(def.MirvoID)));
    channel.LocalPort = store.integer(QStringLiteral("LocalPort"), def.LocalPort);
    channel.MaxConnection = store.integer(QStringLiteral("MaxConnection"), def.MaxConnection);
    channel.Trace = store.boolean(QStringLiteral("Trace"), def.Trace);
    store.close();
    return channel;
}

namespace
{
// The persistent fields but the secret word, with the types of the table.
void writeChannelValues(RegistryIniFile &store, const VcpChannel &channel)
{
    // Ends at ConverterSN because the secret word comes next in the load order and the two callers
    // differ there: one writes it, the other leaves it out. Each caller then writes LocalPort,
    // MaxConnection and Trace itself.
    store.writeString(QStringLiteral("COMName"), CutComName(channel.COMName));
    // Written as an integer, unlike UseNVT below, though both are loaded through boolean(); the
    // stored types differ, so the two calls are not interchangeable.
    store.writeInteger(QStringLiteral("Enabled"), channel.Enabled ? 1 : 0);
    store.writeInteger(QStringLiteral("Mode"), channel.Mode);
    store.writeBool(QStringLiteral("UseNVT"), channel.UseNVT);
    store.writeInteger(QStringLiteral("ClientType"), channel.ClientType);
    store.writeInteger(QStringLiteral("ReconnectTimeout"), channel.ReconnectTimeout);
    store.writeString(QStringLiteral("RemoteIP"), FromAnsi(channel.RemoteIP));
    store.writeInteger(QStringLiteral("RemotePort"), channel.RemotePort);
    // The cast makes a negative value go out as unsigned decimal: -1 is written as 4294967295.
    store.writeString(QStringLiteral("ConverterSN"),
                      QString::number(uint32_t(channel.ConverterSN)));
}
} // namespace

void SaveChannelSettings(const VcpChannel &channel, int index, const QString &file)
{
    Q_ASSERT(index >= 0);
    RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Write);
    writeChannelValues(store, channel);
    // If protecting the word throws, the nine values above are already in the store and the three
    // below are not written.
    store.writeSecret(QStringLiteral("MirvoID"), FromAnsi(channel.MirvoID));
    store.writeInteger(QStringLiteral("LocalPort"), channel.LocalPort);
    store.writeInteger(QStringLiteral("MaxConnection"), channel.MaxConnection);
    store.writeInteger(QStringLiteral("Trace"), channel.Trace ? 1 : 0);
    store.close(); // after a failed read the destructor closes it instead
}

VcpChannel DefaultChannelSettings(int index, const QByteArray &defaultSecretWord)
{
    VcpChannel c;
    c.COMName = QStringLiteral("COM%1").arg(index + 6);
    c.Enabled = false;
    c.Mode = ModeClient;
    c.UseNVT = false;
    c.ClientType = ClientDirect;
    c.ReconnectTimeout = 0;
    c.RemoteIP = ToAnsi(QStringLiteral("192.168.1.%1").arg(index + 100));
    c.RemotePort = 1000;
    c.ConverterSN = 30000;
    c.MirvoID = defaultSecretWord;
    // One port per index, so that two server channels left at their defaults do not ask for the
    // same listening port.
    c.LocalPort = 5000 + index;
    c.MaxConnection = 4;
    c.Trace = false;
    return c;
}

void WriteFirstSettingsFile(const QString &file)
{
    const GlobalSettings g;
    {
        // The inner block ends the global key's store before the channel keys of the same file are
        // opened.
        RegistryIniFile store(file, kGlobalKey, RegistryIniFile::Purpose::Write);
        store.writeBool(QStringLiteral("CreateOnStartUp"), g.CreateOnStartUp);
        store.writeBool(QStringLiteral("Minimize"), g.Minimize);
        store.writeBool(QStringLiteral("AutoRun"), g.AutoRun);
        store.writeString(QStringLiteral("RelayHostName"), g.RelayHostName);
        store.writeString(QStringLiteral("PortDirectory"), g.PortDirectory);
        store.writeInteger(QStringLiteral("ChannelCount"), g.ChannelCount);
        store.close();
    }
    // Only the first two channels: the others take the same defaults by rule until saved.
    for (int index = 0; index < ChannelCountRange::Default; ++index) {
        // The record carries the default secret word, but writeChannelValues does not write it, so
        // it stays out of the file.
        const VcpChannel c = DefaultChannelSettings(index, g.DefaultSecretWord);
        RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Write);
        writeChannelValues(store, c);
        store.writeInteger(QStringLiteral("LocalPort"), c.LocalPort);
        store.writeInteger(QStringLiteral("MaxConnection"), c.MaxConnection);
        store.writeInteger(QStringLiteral("Trace"), c.Trace ? 1 : 0);
        store.close();
    }
}
