/*
 * Gives typed access to the values under one key of a settings file. RegistryIniFile loads the
 * whole file when constructed, changes it in memory and writes it back once, in close(). Its
 * destructor calls close() too but drops a SettingsError, so a caller that must know whether the
 * save worked calls close() itself. RegistryKeyReader looks values up in a model and turns a wrong
 * type into an error that names file, key and value.
 */
#include "regstore.h"

#include "privatefile.h"
#include "secret.h"

#include <QDir>
#include <QFileInfo>

QString DefaultSettingsPath()
{
    return QDir::cleanPath(UserConfigDirectory() + QStringLiteral("/linvar/settings.reg"));
}

QString CurrentUserKey(const QString &key)
{
    return QStringLiteral("HKEY_CURRENT_USER\\") + RegistryFile::normalPath(key);
}

RegistryIniFile::RegistryIniFile(const QString &file, const QString &key, Purpose purpose)
    : m_file(file), m_key(CurrentUserKey(key))
{
    // Only a parse error is caught. A file that cannot be read or is too large throws for either
    // purpose and so is not overwritten later. After a caught error the model is still empty, and
    // the bad file stays where it is until close().
    try {
        m_model = LoadRegistryFile(file);
    } catch (const SettingsParseError &) {
        if (purpose == Purpose::Read)
            throw;
        m_setAside = true;
    }
    // Making the key is itself a change, so close() then saves even if no value was set.
    if (m_model.createKey(m_key))
        m_dirty = true;
}

RegistryIniFile::~RegistryIniFile()
{
    if (m_closed)
        return;
    try {
        close();
    } catch (const SettingsError &) {
        // Unwinding after another error: that one is reported, not this one.
    }
}

void RegistryIniFile::close()
{
    if (m_closed)
        return;
    // Set before the work, so the destructor does not try again after a save that threw.
    m_closed = true;
    if (!m_dirty)
        return;
    // Must come before the save, which would replace the unread file.
    if (m_setAside && QFileInfo::exists(m_file)) {
        const QString aside = SetAsideRegistryFile(m_file);
        qWarning("Файл настроек %s не прочитан; он сохранён как %s", qUtf8Printable(m_file),
                 qUtf8Printable(aside));
    }
    SaveRegistryFile(m_model, m_file);
}

const RegValue *RegistryIniFile::find(const QString &name) const
{
    return m_model.value(m_key, name);
}

void RegistryIniFile::set(const QString &name, const RegValue &v)
{
    m_model.setValue(m_key, name, v);
    m_dirty = true;
}

RegistryKeyReader::RegistryKeyReader(const RegistryFile &model, const QString &file,
                                     const QString &key)
    : m_model(model), m_file(file), m_key(key)
{
}

const RegValue *RegistryKeyReader::find(const QString &name) const
{
    return m_model.value(m_key, name);
}

// Has to throw: its callers go on to use the value as if the type were right.
void RegistryKeyReader::throwTypeError(const QString &name, const RegValue &v,
                                       const char *expected) const
{
    throw SettingsError(QStringLiteral("%1: значение \"%2\" в [%3] — %4, а ожидается %5")
                            .arg(m_file, name, m_key, v.typeName(), QString::fromUtf8(expected)));
}

QString RegistryKeyReader::readString(const QString &name, const QString &def) const
{
    const RegValue *v = find(name);
    if (!v)
        return def;
    if (!v->isText())
        throwTypeError(name, *v, "текст (REG_SZ)");
    return v->text;
}

int32_t RegistryKeyReader::readNumber(const QString &name, int32_t def, NumberText numberText,
                                      const char *expected) const
{
    const RegValue *v = find(name);
    if (!v)
        return def;
    // The same 32 bits read as signed: ffffffff is -1, matching what writeInteger stores.
    if (v->type == RegValue::Dword)
        return int32_t(v->dword);
    if (!v->isText())
        throwTypeError(name, *v, expected);
    if (const auto n = numberText(v->text))
        return *n;
    // The text as the user wrote it, cut where it would swamp the line.
    constexpr qsizetype quoted = 80;
    QString text = v->text;
    if (text.size() > quoted) {
        // Cuts one unit earlier when the 80th is the first half of a surrogate pair, so no half
        // character is left.
        text.truncate(text[quoted - 1].isHighSurrogate() ? quoted - 1 : quoted);
        text += QStringLiteral("…");
    }
    throw SettingsError(QStringLiteral("%1: значение \"%2\" в [%3] — текст \"%4\", а ожидается %5")
                            .arg(m_file, name, m_key, text, QString::fromUtf8(expected)));
}

int32_t RegistryKeyReader::readInteger(const QString &name, int32_t def,
                                       NumberText numberText) const
{
    return readNumber(name, def, numberText, "целое число (REG_DWORD или число в REG_SZ)");
}

bool RegistryKeyReader::readBool(const QString &name, bool def, NumberText numberText) const
{
    return readNumber(name, def ? 1 : 0, numberText,
                      "0 или 1 (REG_DWORD или \"0\"/\"1\" в REG_SZ)") != 0;
}

QString RegistryKeyReader::readSecret(const QString &name, const QString &def) const
{
    const RegValue *v = find(name);
    if (!v)
        return def;
    if (v->isText())
        return v->text;
    if (v->type != RegValue::Binary)
        throwTypeError(name, *v, "защищённый секрет (REG_BINARY) или текст (REG_SZ)");
    try {
        return QString::fromUtf8(UnprotectSecret(v->data, SecretKeyPath(m_file)));
    } catch (const SettingsError &e) {
        throw SettingsError(QStringLiteral("%1: значение \"%2\" в [%3] не прочитано: %4")
                                .arg(m_file, name, m_key, QString::fromUtf8(e.what())));
    }
}

void RegistryIniFile::writeString(const QString &name, const QString &value)
{
    set(name, RegValue::fromString(value));
}

// Keeps a REG_SZ value as text: "5" set to 7 becomes "7". A new value, or one of another type,
// becomes a REG_DWORD.
void RegistryIniFile::writeInteger(const QString &name, int32_t value)
{
    const RegValue *v = find(name);
    if (v && v->type == RegValue::String)
        set(name, RegValue::fromString(QString::number(value)));
    else
        set(name, RegValue::fromDword(uint32_t(value)));
}

void RegistryIniFile::writeBool(const QString &name, bool value)
{
    writeString(name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

// readSecret undoes this with the key path derived from the same file name. A secret that stood as
// plain text becomes REG_BINARY here.
void RegistryIniFile::writeSecret(const QString &name, const QString &value)
{
    set(name, RegValue::fromBinary(ProtectSecret(value.toUtf8(), SecretKeyPath(m_file))));
}
