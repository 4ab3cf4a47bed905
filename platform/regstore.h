#pragma once

#include "platform/regfile.h"
#include "platform/regformat.h"
#include "platform/settingserror.h"

#include <QString>

#include <cstdint>
#include <optional>

// Per-user settings file: ${XDG_CONFIG_HOME:-$HOME/.config}/linvar/settings.reg.
QString DefaultSettingsPath();

// The full path of a key below HKEY_CURRENT_USER ("Software\Tamrisk\Linvar" gives
// "HKEY_CURRENT_USER\Software\Tamrisk\Linvar"), as the model and the messages name it.
QString CurrentUserKey(const QString &key);

// The typed reads of one key of a model read before (see RegistryIniFile for the rules): a
// load that reads many keys reads the file once and looks at each key through one of these.
// file names the settings file in messages and places the secret word's key file.
class RegistryKeyReader
{
public:
    // key: a full path (CurrentUserKey). model must outlive this.
    RegistryKeyReader(const RegistryFile &model, const QString &file, const QString &key);

    QString keyPath() const { return m_key; } // full path with the root
    bool keyExists() const { return m_model.keyExists(m_key); }

    // Text of a REG_SZ or REG_EXPAND_SZ value; def when missing. Throws on other types.
    QString readString(const QString &name, const QString &def) const;
    // How a number kept as text is read: its value, or nothing when the text is no number.
    using NumberText = std::optional<int32_t> (*)(QStringView text);
    // A REG_DWORD as a signed 32-bit number; a text value read by numberText; def when
    // missing. Throws on other types, and on a text that numberText does not take (the message
    // quotes the text).
    int32_t readInteger(const QString &name, int32_t def, NumberText numberText) const;
    // readInteger(name, def ? 1 : 0, numberText) != 0; a text that is no number is reported as
    // one where 0 or 1 is expected.
    bool readBool(const QString &name, bool def, NumberText numberText) const;
    // A secret word: a binary value is decrypted with the user's key (SecretKeyPath of the
    // file); a REG_SZ is taken as the word itself; def when missing. Throws when the value
    // cannot be decrypted or has another type.
    QString readSecret(const QString &name, const QString &def) const;

private:
    const RegValue *find(const QString &name) const;
    int32_t readNumber(const QString &name, int32_t def, NumberText numberText,
                       const char *expected) const;
    [[noreturn]] void throwTypeError(const QString &name, const RegValue &v,
                                     const char *expected) const;

    const RegistryFile &m_model;
    QString m_file;
    QString m_key;
};

// A registry-backed ini file opened on one key: every value lies directly in that key. It
// keeps the rules that the settings layout relies on:
// - opening creates the key when it is missing (written back when the store is closed);
// - a missing value yields the default; a text value yields its text, even when empty;
// - an integer read of a text value reads it as a number, and a text that is none is a read
//   error (reported with its name, like a value of the wrong type);
// - a boolean read is an integer read, nonzero is true; a boolean is written as "0" or "1";
// - an integer write onto an existing REG_SZ writes decimal text, otherwise a REG_DWORD;
// - a string is always written as REG_SZ;
// - a value of a type the read cannot take is a read error (SettingsError).
// The file is read anew when the store opens and written back, atomically, when it closes and
// something changed. Open it for one load, save or option write and close it at once.
class RegistryIniFile
{
public:
    enum class Purpose {
        Read,  // an unparsable file is an error
        Write, // an unparsable file is set aside at close and replaced by a fresh one
    };

    // Opens the store on key, a path below HKEY_CURRENT_USER ("Software\Tamrisk\Linvar").
    // Throws SettingsError when the file cannot be read, or cannot be parsed and purpose is
    // Read.
    RegistryIniFile(const QString &file, const QString &key, Purpose purpose);
    // Closes the store when close() was not called; a write error is then lost (this path is
    // for unwinding after another error, which is the one to report).
    ~RegistryIniFile();
    RegistryIniFile(const RegistryIniFile &) = delete;
    RegistryIniFile &operator=(const RegistryIniFile &) = delete;

    // Writes the file back when the model changed. Later calls do nothing. Throws
    // SettingsError; the store counts as closed either way.
    void close();

    QString filePath() const { return m_file; }
    QString keyPath() const { return m_key; }

    // The reads of RegistryKeyReader, on this key.
    QString readString(const QString &name, const QString &def) const
    {
        return reader().readString(name, def);
    }
    QString readSecret(const QString &name, const QString &def) const
    {
        return reader().readSecret(name, def);
    }

    void writeString(const QString &name, const QString &value);
    void writeInteger(const QString &name, int32_t value);
    void writeBool(const QString &name, bool value);
    // Stores the word encrypted for the current user (binary value); creates the user's key
    // on first use. Throws SettingsError when the key cannot be made or read.
    void writeSecret(const QString &name, const QString &value);

private:
    RegistryKeyReader reader() const { return RegistryKeyReader(m_model, m_file, m_key); }
    const RegValue *find(const QString &name) const;
    void set(const QString &name, const RegValue &v);

    QString m_file;
    QString m_key; // full path with the root
    RegistryFile m_model;
    bool m_dirty = false;
    bool m_setAside = false; // the file on disk did not parse: move it away before writing
    bool m_closed = false;
};
