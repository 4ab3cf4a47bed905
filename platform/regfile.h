#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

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

// A typed registry model: keys and their values, as the settings file holds them (its text
// form is in regformat.h). Key paths are full, starting with the root
// ("HKEY_CURRENT_USER\Software\..."); key and value names compare without case; the value
// name "" is a key's default value. Keys exist when they have a section in the file or a
// subkey below them, as parents do in the registry.
//
// The keys form a tree indexed by name, so that finding a key costs the length of its path
// and a value one look-up, however many keys and values there are: a file loads in time
// proportional to its size.
class RegistryFile
{
public:
    // Names of keys and values compare without case; a key path is its components joined by
    // one backslash, empty components dropped.
    static bool sameName(const QString &a, const QString &b);
    static QStringList splitPath(const QString &key);
    static QString normalPath(const QString &key);

    // True when the key has a section or a subkey.
    bool keyExists(const QString &key) const;
    // Makes the key exist; returns true when it did not exist before.
    bool createKey(const QString &key);
    // Removes the key, its subkeys and their values.
    void deleteKey(const QString &key);
    // Keys that have a section, in the spelling they were first given, in tree order (a key,
    // then its subkeys, by name).
    QStringList keys() const;
    // Value names of a key in their order; empty when the key does not exist.
    QStringList valueNames(const QString &key) const;
    // The values of a key in their order, with their names; empty when the key does not exist.
    QList<std::pair<QString, RegValue>> values(const QString &key) const;
    // The value, or nullptr when the key or the value does not exist. The pointer stays valid
    // until the model changes.
    const RegValue *value(const QString &key, const QString &name) const;
    // Sets a value, creating the key when needed; an existing value keeps its place and the
    // spelling of its name.
    void setValue(const QString &key, const QString &name, const RegValue &v);
    // Removes a value; returns false when there was none.
    bool removeValue(const QString &key, const QString &name);

    // For a reader that sets many values of one key in a row (the file's parser): openKey
    // makes the key exist as createKey does and returns a handle to it, valid until a key is
    // deleted; the two calls act as setValue and removeValue on that key.
    using KeyHandle = qsizetype;
    KeyHandle openKey(const QString &key);
    void setValue(KeyHandle key, const QString &name, const RegValue &v);
    bool removeValue(KeyHandle key, const QString &name);

private:
    struct Value {
        QString name;
        RegValue value;
        bool removed = false; // left in place so the others keep their indexes
    };
    struct Key {
        QString name; // this component, as first spelt
        qsizetype parent = -1;
        qsizetype sections = 0; // keys with a section at or below this one; 0: the key is gone
        bool section = false;
        QHash<QString, qsizetype> children; // by folded name
        QList<Value> values;
        QHash<QString, qsizetype> valueAt; // folded name -> index into values
    };

    qsizetype find(QStringView key) const;
    // The key, made along its path as far as it is missing (a made key has no section yet).
    qsizetype make(QStringView key);
    void giveSection(qsizetype key);
    QString pathOf(qsizetype key) const;

    // [0] stands above the roots; a key that goes is unlinked from its parent, not erased.
    std::vector<Key> m_keys = std::vector<Key>(1);
};
