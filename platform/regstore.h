#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>

// Any failure of the settings store: a file that cannot be read, parsed or written, or a value
// whose type the read cannot take. The message is UTF-8 text meant for people; it names the
// file, and the line or the value where there is one.
class SettingsError : public std::runtime_error
{
public:
    explicit SettingsError(const QString &message);
};

// A settings file whose text is not a registry export; the message reads "path:line: reason".
class SettingsParseError : public SettingsError
{
public:
    SettingsParseError(const QString &path, int line, const QString &reason);
    QString path() const { return m_path; }
    int line() const { return m_line; } // 1-based; 0 when the whole file is at fault

private:
    QString m_path;
    int m_line = 0;
};

// Creates dir and every missing parent with mode 0700. Throws SettingsError.
void MakePrivateDirs(const QString &dir);
// Text of a system error number, for messages.
QString SystemErrorText(int err);
// Writes size bytes to a new file "<target>.tmp-XXXXXX" beside target, mode 0600 from the
// start, flushed to disk and closed, and returns its name for the caller to publish. On
// failure nothing is left behind and SettingsError says "<target>: cannot write <what>: ...".
QByteArray WritePrivateTempFile(const QString &target, const char *data, qsizetype size,
                                const QString &what);
// Makes a rename or link in dir reach the disk; a failure is ignored (the data is safe).
void SyncDirectory(const QString &dir);

// One value of the registry model. The type numbers are the Windows ones, so that a file
// exported on Windows keeps every value, even of types this program never uses.
struct RegValue {
    enum Type : uint32_t {
        None = 0,
        String = 1,       // REG_SZ: text
        ExpandString = 2, // REG_EXPAND_SZ: text, never expanded here
        Binary = 3,       // REG_BINARY: data
        Dword = 4,        // REG_DWORD: dword
        MultiString = 7,  // REG_MULTI_SZ: kept as raw data
        Qword = 11,       // REG_QWORD: kept as raw data
    };

    uint32_t type = String;
    QString text;       // String and ExpandString
    uint32_t dword = 0; // Dword
    QByteArray data;    // every other type: the raw bytes as the registry holds them

    static RegValue fromString(const QString &s);
    static RegValue fromDword(uint32_t v);
    static RegValue fromBinary(const QByteArray &bytes);
    // True for String and ExpandString.
    bool isText() const { return type == String || type == ExpandString; }
    // Name of the type as Windows tools show it ("REG_SZ", "REG_DWORD", "REG_BINARY", ...).
    QString typeName() const;
    bool operator==(const RegValue &other) const;
};

// A typed registry model kept in one text file in the format of a Windows registry export
// ("Windows Registry Editor Version 5.00"). Key paths are full, starting with the root
// ("HKEY_CURRENT_USER\Software\..."); key and value names compare without case; the value
// name "" is a key's default value ("@" in the file). Keys exist when they have a section in
// the file or a subkey below them, as parents do in the registry.
class RegistryFile
{
public:
    // Per-user settings file: ${XDG_CONFIG_HOME:-$HOME/.config}/linvar/settings.reg.
    static QString defaultPath();

    // Reads and parses a file. A missing file is an empty model. Throws SettingsError when the
    // file cannot be read, SettingsParseError when it cannot be parsed.
    static RegistryFile load(const QString &path);
    // Parses file bytes: UTF-8 with or without a byte-order mark, or UTF-16LE with one.
    // pathForMessages is only used in error messages. Throws SettingsParseError.
    static RegistryFile parse(const QByteArray &bytes, const QString &pathForMessages);

    // The file text: UTF-8 without byte-order mark, CRLF line ends, keys in tree order,
    // values in the order they were first set.
    QByteArray serialize() const;
    // Writes serialize() to path atomically: a temporary file in the same directory, flushed
    // to disk and renamed over the old one, mode 0600. Missing directories are created with
    // mode 0700. On failure the old file is untouched and no temporary file is left behind.
    // Throws SettingsError.
    void save(const QString &path) const;
    // Renames an unreadable file out of the way to "<path>.bad-<timestamp>" so that a save
    // does not destroy what the user had. Returns the new name. Throws SettingsError.
    static QString setAside(const QString &path);

    // True when the key has a section or a subkey.
    bool keyExists(const QString &key) const;
    // Makes the key exist; returns true when it did not exist before.
    bool createKey(const QString &key);
    // Removes the key, its subkeys and their values.
    void deleteKey(const QString &key);
    // Keys that have a section, in the spelling they were first given, in tree order.
    QStringList keys() const;
    // Value names of a key in their order; empty when the key does not exist.
    QStringList valueNames(const QString &key) const;
    // The value, or nullptr when the key or the value does not exist. The pointer stays valid
    // until the model changes.
    const RegValue *value(const QString &key, const QString &name) const;
    // Sets a value, creating the key when needed; an existing value keeps its place and the
    // spelling of its name.
    void setValue(const QString &key, const QString &name, const RegValue &v);
    // Removes a value; returns false when there was none.
    bool removeValue(const QString &key, const QString &name);

private:
    struct Value {
        QString name;
        RegValue value;
    };
    struct Key {
        QString path; // as first spelt, components joined by one backslash
        QList<Value> values;
    };

    Key *findKey(const QString &key);
    const Key *findKey(const QString &key) const;
    Key &ensureKey(const QString &key);

    QList<Key> m_keys;
};

// A registry-backed ini file opened on one key: every value lies directly in that key. It
// keeps the rules that the settings layout relies on:
// - opening creates the key when it is missing (written back when the store is closed);
// - a missing value yields the default; a text value yields its text, even when empty;
// - an integer read of a text value parses it as a decimal number, else yields the default;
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

    // Text of a REG_SZ or REG_EXPAND_SZ value; def when missing. Throws on other types.
    QString readString(const QString &name, const QString &def) const;
    // A REG_DWORD as a signed 32-bit number; a text value parsed as decimal (signed, or
    // unsigned up to 4294967295, which wraps to a negative number), def when it does not
    // parse; def when missing. Throws on other types.
    int32_t readInteger(const QString &name, int32_t def) const;
    // readInteger(name, def ? 1 : 0) != 0.
    bool readBool(const QString &name, bool def) const;
    // A secret word: a binary value is decrypted with the user's key (SecretKeyPath of the
    // file); a REG_SZ is taken as the word itself; def when missing. Throws when the value
    // cannot be decrypted or has another type.
    QString readSecret(const QString &name, const QString &def) const;

    void writeString(const QString &name, const QString &value);
    void writeInteger(const QString &name, int32_t value);
    void writeBool(const QString &name, bool value);
    // Stores the word encrypted for the current user (binary value); creates the user's key
    // on first use. Throws SettingsError when the key cannot be made or read.
    void writeSecret(const QString &name, const QString &value);

private:
    const RegValue *find(const QString &name) const;
    [[noreturn]] void throwTypeError(const QString &name, const RegValue &v,
                                     const char *expected) const;
    void set(const QString &name, const RegValue &v);

    QString m_file;
    QString m_key; // full path with the root
    RegistryFile m_model;
    bool m_dirty = false;
    bool m_setAside = false; // the file on disk did not parse: move it away before writing
    bool m_closed = false;
};
