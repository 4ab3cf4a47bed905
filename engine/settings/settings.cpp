/*
 * Loads and saves the global options and the channel records, each channel under a registry-style
 * key of its own in one settings file. ChannelValues drives the channel part: readValue and
 * writeValue carry one row between file and record, and loading, saving, defaults and export all
 * walk the same rows. A load parses the file once into a FileRead, and a TolerantReader for each
 * key turns a failed read into a default plus a line in problems. The globals must be read before
 * the channels, whose defaults depend on the secret word. Loads report trouble in their results,
 * while writes can throw SettingsError.
 */
#include "engine/settings/settings.h"

#include "engine/settings/wholenumber.h"
#include "platform/ansicodec.h"
#include "platform/regfile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace
{

// The global key and the channel keys' parent are the same key: names ignore case.
const QString kGlobalKey = QStringLiteral("Software\\Tamrisk\\linvar");

// Indexes count from 0 and the keys from 1: index 0 is VCP[1].
QString channelKey(int index)
{
    return QStringLiteral("Software\\Tamrisk\\Linvar\\VCP[%1]").arg(index + 1);
}

// The numbers a value may take, as a message says it: "от 1 до 8", "0 или от 5 до 8".
QString AllowedNumbersText(int32_t low, int32_t high, std::span<const ValueChoice> choices)
{
    // With choices given, low and high are left out of the text and only the choices are named.
    if (choices.empty())
        return QStringLiteral("от %1 до %2").arg(low).arg(high);
    std::vector<int32_t> values;
    for (const ValueChoice &c : choices)
        values.push_back(c.value);
    // The search for runs below needs ascending values: 5, 6, 7, 8, 0 becomes 0, 5, 6, 7, 8 and so
    // "0 или от 5 до 8".
    std::sort(values.begin(), values.end());
    QStringList runs;
    // j moves to the last value of an unbroken run from i, and the next run starts after it: 1, 2,
    // 3, 7 gives "от 1 до 3" and "7".
    for (size_t i = 0; i < values.size();) {
        size_t j = i;
        while (j + 1 < values.size() && values[j + 1] == values[j] + 1)
            ++j;
        runs << (j == i ? QString::number(values[i])
                        : QStringLiteral("от %1 до %2").arg(values[i]).arg(values[j]));
        i = j + 1;
    }
    if (runs.size() == 1)
        return runs.first();
    // The last run is taken off to stand after "или", the others are joined by commas: 1, 3, 5
    // gives "1, 3 или 5".
    const QString last = runs.takeLast();
    return runs.join(QStringLiteral(", ")) + QStringLiteral(" или ") + last;
}

// The settings file as a load reads it: once, into a model, or the reason it could not be
// (told once, as the outcome for every value).
class FileRead
{
public:
    FileRead(const QString &file, QStringList *problems) : m_file(file)
    {
        // exists() follows links and is false for one whose target is gone; isSymLink makes such a
        // link count as present.
        m_exists = QFileInfo::exists(file) || QFileInfo(file).isSymLink();
        try {
            // A SettingsError leaves m_model empty, and that is how the readers know to use
            // defaults. Other exceptions pass on to the caller.
            m_model = LoadRegistryFile(file);
        } catch (const SettingsError &e) {
            m_error = QString::fromUtf8(e.what());
            if (problems)
                problems->append(m_error + QStringLiteral("; используются значения по умолчанию"));
        }
    }

    QString file() const { return m_file; }
    bool exists() const { return m_exists; }
    QString error() const { return m_error; }
    // Points into this object, so it is good only while the FileRead lives; null after a failed
    // load.
    const RegistryFile *model() const { return m_model ? &*m_model : nullptr; }

private:
    QString m_file;
    bool m_exists = false;
    QString m_error;
    std::optional<RegistryFile> m_model;
};

// One key of a file read: a value that cannot be read takes its default, and every value does
// when the file could not be read; each such error goes to problems with the file, key and
// value it concerns.
class TolerantReader
{
public:
    TolerantReader(const FileRead &read, const QString &key, QStringList *problems)
        : m_key(CurrentUserKey(key)), m_problems(problems)
    {
        // Without a model m_store stays empty, and each read then returns its default.
        if (const RegistryFile *model = read.model())
            m_store.emplace(*model, read.file(), m_key);
        m_file = read.file();
    }

    // Also false when the file could not be read, so ReadSettings asks for the model before it
    // calls a key missing.
    bool keyExists() const { return m_store && m_store->keyExists(); }
    // A value read but not usable as it stands: why, and what it means meanwhile.
    void reportUnusable(const QString &name, const QString &why, const QString &meanwhile)
    {
        if (m_problems)
            m_problems->append(QStringLiteral("%1: значение \"%2\" в [%3] не годится: %4; %5")
                                   .arg(m_file, name, m_key, why, meanwhile));
    }
    QString keyPath() const { return m_key; }

    QString string(const QString &name, const QString &def)
    {
        return read(def, [&](const RegistryKeyReader &s) { return s.readString(name, def); });
    }
    bool boolean(const QString &name, bool def)
    {
        return read(
            def,
            [&](const RegistryKeyReader &s) { return s.readBool(name, def, &ParseStoredNumber); },
            QString::number(def ? 1 : 0));
    }
    QString secret(const QString &name, const QString &def)
    {
        return read(def, [&](const RegistryKeyReader &s) { return s.readSecret(name, def); });
    }
    // An integer that must lie in low..high, and be one of choices where there are any: one
    // outside takes the nearest bound, one within that is none of the choices the default,
    // each reported as a value that cannot be used.
    int32_t integer(const QString &name, int32_t def, int32_t low = INT32_MIN,
                    int32_t high = INT32_MAX, std::span<const ValueChoice> choices = {})
    {
        // A failed read yields def, which then passes through the same checks as a value from the
        // file.
        const int32_t value = read(
            def,
            [&](const RegistryKeyReader &s) {
                return s.readInteger(name, def, &ParseStoredNumber);
            },
            QString::number(def));
        const bool chosen = choices.empty() ||
                            std::any_of(choices.begin(), choices.end(),
                                        [value](const ValueChoice &c) { return c.value == value; });
        if (value >= low && value <= high && chosen)
            return value;
        // For 1..8 without choices, 12 becomes 8 and 0 becomes 1. With choices 0, 5, 6, 7, 8 in
        // 0..8, a 3 lies inside the bounds and becomes the default. A bound is taken without a
        // look at the choices, so a row that has both needs bounds that are choices themselves.
        const int32_t taken = value >= low && value <= high ? def : std::clamp(value, low, high);
        if (m_problems)
            m_problems->append(
                QStringLiteral(
                    "%1: значение \"%2\" в [%3] равно %4, а ожидается %5; используется %6")
                    .arg(m_file, name, m_key)
                    .arg(value)
                    .arg(AllowedNumbersText(low, high, choices))
                    .arg(taken));
        // The failure text is not set here: a number that was read but replaced does not enter
        // Unread, and so does not stop a start as an unread one can.
        return taken;
    }
    // Why the last read could not take the file's value (it took the default), once; empty
    // when it could.
    QString takeFailure() { return std::exchange(m_failure, QString()); }

private:
    // shownDefault: the default as the message names it (empty: "значение по умолчанию").
    template <typename T, typename Read>
    T read(const T &def, const Read &readValue, const QString &shownDefault = QString())
    {
        // Returns the default without a message, since FileRead has already told the reason once.
        // No failure is noted either, so an unreadable file leaves Unread empty.
        if (!m_store)
            return def;
        try {
            return readValue(*m_store);
        } catch (const SettingsError &e) {
            // Kept even when there is no problems list, because readValue needs it for the record.
            m_failure = QString::fromUtf8(e.what());
            if (m_problems)
                m_problems->append(
                    m_failure + (shownDefault.isEmpty()
                                     ? QStringLiteral("; используется значение по умолчанию")
                                     : QStringLiteral("; используется %1 (значение по умолчанию)")
                                           .arg(shownDefault)));
            return def;
        }
    }

    QString m_file;
    QString m_key;
    std::optional<RegistryKeyReader> m_store;
    // Not owned and may be null; then the messages are dropped and the defaults are still taken.
    QStringList *m_problems;
    QString m_failure;
};

// The integer a field is stored as (an enum as its number).
template <typename T> constexpr bool isNumber = std::is_same_v<T, int32_t> || std::is_enum_v<T>;

// One row of ChannelValues read into c, def holding the default.
void readValue(TolerantReader &store, const ChannelValue &v, VcpChannel &c, const VcpChannel &def)
{
    const QString name = QLatin1StringView(v.name);
    // The member pointer's type picks the branch at compile time, so a field of a type that none
    // of them handles stops the build at the static_assert.
    std::visit(
        [&](auto member) {
            auto &field = c.*member;
            const auto &fallback = def.*member;
            using T = std::remove_cvref_t<decltype(field)>;
            if constexpr (std::is_same_v<T, QString>) {
                const QString text = store.string(name, fallback);
                // Cut before the check below, so unusable judges the text that the record will
                // really hold.
                field = v.maxChars > 0 ? CutText(text, v.maxChars) : text;
                // Only reported: the field keeps the text as read, and whileUnusable says in the
                // message what that means.
                if (const QString why = v.unusable ? v.unusable(field) : QString(); !why.isEmpty())
                    store.reportUnusable(name, why, QString::fromUtf8(v.whileUnusable));
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                // The bytes pass through the reader as text, so the default is turned into text on
                // the way in and the result back into bytes.
                field =
                    ToAnsi(v.stored == StoredAs::Secret ? store.secret(name, FromAnsi(fallback))
                                                        : store.string(name, FromAnsi(fallback)));
            } else if constexpr (std::is_same_v<T, bool>) {
                field = store.boolean(name, fallback);
            } else {
                static_assert(isNumber<T>);
                // The table's bounds and choices are what keep a stray number from becoming an
                // enum value without a name.
                field = T(store.integer(name, int32_t(fallback), v.low, v.high, v.choices));
            }
        },
        v.member);
    // Taken after each row, so that an error is filed under its own value and cannot be carried to
    // the next one. FindUnusableValue later looks the name up in Unread.
    if (const QString why = store.takeFailure(); !why.isEmpty())
        c.Unread.insert(name, why);
}

// One row of ChannelValues written from c, with the type of its storage.
void writeValue(RegistryIniFile &store, const ChannelValue &v, const VcpChannel &c)
{
    const QString name = QLatin1StringView(v.name);
    // Has the same branches as readValue; a new field type has to be added to both.
    WithField(v, c, [&](const auto &field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<T, QString>) {
            store.writeString(name, v.maxChars > 0 ? CutText(field, v.maxChars) : field);
        } else if constexpr (std::is_same_v<T, QByteArray>) {
            // stored decides between the secret and the plain form, as it does in readValue; the
            // two must agree for a saved value to be read back.
            if (v.stored == StoredAs::Secret)
                store.writeSecret(name, FromAnsi(field));
            else
                store.writeString(name, FromAnsi(field));
        } else if constexpr (std::is_same_v<T, bool>) {
            if (v.stored == StoredAs::FlagText)
                store.writeBool(name, field);
            else
                store.writeInteger(name, field ? 1 : 0);
        } else {
            static_assert(isNumber<T>);
            // The cast through int32_t and uint32_t writes a negative field as its unsigned twin:
            // -1 is stored as "4294967295".
            if (v.stored == StoredAs::UnsignedText)
                store.writeString(name, QString::number(uint32_t(int32_t(field))));
            else
                store.writeInteger(name, int32_t(field));
        }
    });
}

VcpChannel readChannel(const FileRead &read, int index, const QByteArray &defaultSecretWord,
                       QStringList *problems)
{
    Q_ASSERT(index >= 0);
    VcpChannel channel;
    // Built for this index and secret word, as a row's default may depend on either.
    const VcpChannel def = DefaultChannelSettings(index, defaultSecretWord);
    TolerantReader store(read, channelKey(index), problems);
    for (const ChannelValue &v : ChannelValues)
        readValue(store, v, channel, def);
    return channel;
}

// The program's own values of the global key: RelayHostName, DefaultSecretWord, PortDirectory,
// ChannelCount, in that order.
void readOwnGlobals(GlobalSettings &g, TolerantReader &store)
{
    // A fresh GlobalSettings supplies the defaults, so they are stated only in the type.
    const GlobalSettings defaults;
    g.RelayHostName = store.string(QStringLiteral("RelayHostName"), defaults.RelayHostName);
    g.DefaultSecretWord = ToAnsi(
        store.string(QStringLiteral("DefaultSecretWord"), FromAnsi(defaults.DefaultSecretWord)));
    g.PortDirectory = store.string(QStringLiteral("PortDirectory"), defaults.PortDirectory);
    // A count outside the range is brought to its nearest bound, which also limits how many
    // channels ReadSettings goes through.
    g.ChannelCount = store.integer(QStringLiteral("ChannelCount"), defaults.ChannelCount,
                                   ChannelCountRange::Min, ChannelCountRange::Max);
}

// The three options Minimize, AutoRun, CreateOnStartUp of the global key, in that order.
void readOptions(GlobalSettings &g, TolerantReader &store)
{
    g.Minimize = store.boolean(QStringLiteral("Minimize"), false);
    g.AutoRun = store.boolean(QStringLiteral("AutoRun"), false);
    g.CreateOnStartUp = store.boolean(QStringLiteral("CreateOnStartUp"), false);
}

} // namespace

QString SettingsFilePath()
{
    return DefaultSettingsPath();
}

// The file is parsed once for the globals and all channels, so the whole result comes from one
// state of the file. An unreadable file still gives a full set of defaults, with the reason in
// unreadable.
SettingsRead ReadSettings(const QString &file, int atLeast)
{
    SettingsRead r;
    const FileRead read(file, &r.problems);
    r.exists = read.exists();
    r.unreadable = read.error();
    TolerantReader global(read, kGlobalKey, &r.problems);
    // Our own values first: the channels need the secret word and their number.
    readOwnGlobals(r.globals, global);
    // atLeast can make the list longer than the stored count: ChannelCount 2 with atLeast 5 gives
    // five records. Take the number of channels from ChannelCount and not from the list's size.
    for (int i = 0; i < std::max(r.globals.ChannelCount, atLeast); ++i)
        r.channels.push_back(readChannel(read, i, r.globals.DefaultSecretWord, &r.problems));
    readOptions(r.globals, global);
    // Without a model every key would seem to be missing, so none is listed for a file that could
    // not be read.
    if (read.model()) {
        if (!global.keyExists())
            r.missingKeys << global.keyPath();
        // Goes by ChannelCount alone: the extra records read for atLeast are not expected to have
        // keys.
        for (int i = 0; i < r.globals.ChannelCount; ++i) {
            const QString key = CurrentUserKey(channelKey(i));
            if (!read.model()->keyExists(key))
                r.missingKeys << key;
        }
    }
    return r;
}

GlobalSettings LoadGlobalSettings(const QString &file, QStringList *problems)
{
    GlobalSettings g;
    const FileRead read(file, problems);
    TolerantReader store(read, kGlobalKey, problems);
    readOwnGlobals(g, store);
    readOptions(g, store);
    return g;
}

void MakeSettingsKeys(const QString &file, const QStringList &keys)
{
    RegistryFile model = LoadRegistryFile(file);
    bool made = false;
    // createKey stands before made in the "or" so that it is called for each key; the other way
    // round the calls would end after the first key made.
    for (const QString &key : keys)
        made = model.createKey(key) || made;
    // When no key was made the file is not written at all.
    if (made)
        SaveRegistryFile(model, file);
}

void WriteGlobalOption(const QString &file, const QString &name, bool value)
{
    static const QString options[] = {QStringLiteral("Minimize"), QStringLiteral("AutoRun"),
                                      QStringLiteral("CreateOnStartUp")};
    // Checked before the file is opened, so a wrong name throws and leaves the file as it was. The
    // list has to match the names that readOptions reads.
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
    // Written as given; the range is applied when readOwnGlobals reads the number back.
    store.writeInteger(QStringLiteral("ChannelCount"), count);
    store.close();
}

VcpChannel LoadChannelSettings(int index, const QString &file, const QByteArray &defaultSecretWord,
                               QStringList *problems)
{
    // The temporary FileRead lives until the end of this full expression, so its model outlasts
    // the readChannel call that uses it.
    return readChannel(FileRead(file, problems), index, defaultSecretWord, problems);
}

void SaveChannelSettings(const VcpChannel &channel, int index, const QString &file)
{
    Q_ASSERT(index >= 0);
    RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Write);
    // Writes every row, secrets included, unlike the first file and the export, which leave the
    // secret rows out.
    for (const ChannelValue &v : ChannelValues)
        writeValue(store, v, channel);
    store.close(); // after a failed write the destructor closes it instead
}

VcpChannel DefaultChannelSettings(int index, const QByteArray &defaultSecretWord)
{
    VcpChannel c;
    for (const ChannelValue &v : ChannelValues) {
        // The default must hold the type of its field, or int32_t for an enum: std::get throws
        // std::bad_variant_access on any other alternative.
        const StoredValue value = v.byDefault(index, defaultSecretWord);
        WithField(v, c, [&](auto &field) {
            using T = std::remove_cvref_t<decltype(field)>;
            if constexpr (std::is_enum_v<T>)
                field = T(std::get<int32_t>(value));
            else
                field = std::get<T>(value);
        });
    }
    return c;
}

void WriteFirstSettingsFile(const QString &file)
{
    const GlobalSettings g;
    {
        // The block ends this store before the loop opens others on the same file, so no two
        // writers hold it at once.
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
        const VcpChannel c = DefaultChannelSettings(index, g.DefaultSecretWord);
        RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Write);
        // Secret rows are left out here, and the block above does not write DefaultSecretWord
        // either.
        for (const ChannelValue &v : ChannelValues)
            if (v.stored != StoredAs::Secret)
                writeValue(store, v, c);
        store.close();
    }
}

void ExportChannelSettings(const std::vector<std::pair<int, VcpChannel>> &channels,
                           const QString &file)
{
    // A fresh file: what was at the path is not a settings file of this user's to merge into.
    if (QFileInfo(file).isFile() && !QFile::remove(file))
        throw SettingsError(QStringLiteral("%1: старый файл не удаляется").arg(file));
    // Each record keeps its own channel number: index 4 is written to VCP[5], and
    // ReadChannelExport gives 4 back. An empty list writes nothing, though an old file at the path
    // is already gone by then.
    for (const auto &[index, record] : channels) {
        RegistryIniFile store(file, channelKey(index), RegistryIniFile::Purpose::Write);
        for (const ChannelValue &v : ChannelValues)
            if (v.stored != StoredAs::Secret)
                writeValue(store, v, record);
        store.close();
    }
}

ChannelExport ReadChannelExport(const QString &file, const QByteArray &defaultSecretWord)
{
    ChannelExport result;
    // No problems list is passed, because its line would speak of defaults being used; here a file
    // that cannot be read gives no records, only the reason in unreadable.
    const FileRead read(file, nullptr);
    if (!read.model()) {
        result.unreadable = read.exists() ? read.error() : QStringLiteral("файла нет");
        return result;
    }
    // Ignores case because key names do. The anchors keep out keys below a channel's key, and nine
    // digits at most always fit the int that toInt returns.
    static const QRegularExpression section(
        QStringLiteral(R"(^HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP\[(\d{1,9})\]$)"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QString &key : read.model()->keys()) {
        const QRegularExpressionMatch match = section.match(key);
        if (!match.hasMatch())
            continue;
        const int number = match.captured(1).toInt();
        // Sections numbered 0 or above the largest channel count are passed over without a
        // message.
        if (number < 1 || number > ChannelCountRange::Max)
            continue;
        const int index = number - 1;
        const VcpChannel def = DefaultChannelSettings(index, defaultSecretWord);
        // Starts from the defaults, unlike readChannel, because the loop skips the secret rows and
        // those fields must still hold something valid for the channel.
        VcpChannel record = def;
        TolerantReader store(read, channelKey(index), &result.problems);
        for (const ChannelValue &v : ChannelValues)
            if (v.stored != StoredAs::Secret)
                readValue(store, v, record, def);
        // Records come in the order of the model's keys, so a caller has to go by the index in the
        // pair and not by the position.
        result.channels.emplace_back(index, record);
    }
    return result;
}
