#include "regfile.h"

#include <algorithm>
#include <iterator>

namespace
{

QStringList splitKey(const QString &key)
{
    return key.split(u'\\', Qt::SkipEmptyParts);
}

bool sameName(const QString &a, const QString &b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// True when key is below (not equal to) parent.
bool isBelow(const QString &key, const QString &parent)
{
    return key.size() > parent.size() + 1 && key.at(parent.size()) == u'\\' &&
           sameName(key.left(parent.size()), parent);
}

QString normalKey(const QString &key)
{
    return splitKey(key).join(u'\\');
}

} // namespace

bool RegistryFile::sameName(const QString &a, const QString &b)
{
    return ::sameName(a, b);
}

QStringList RegistryFile::splitPath(const QString &key)
{
    return splitKey(key);
}

QString RegistryFile::normalPath(const QString &key)
{
    return normalKey(key);
}

RegValue RegValue::fromString(const QString &s)
{
    RegValue v;
    v.type = String;
    // Registry text ends at its first zero, as it does when read back from its stored form.
    const qsizetype zero = s.indexOf(QChar(0));
    v.text = zero < 0 ? s : s.left(zero);
    return v;
}

RegValue RegValue::fromDword(uint32_t value)
{
    RegValue v;
    v.type = Dword;
    v.dword = value;
    return v;
}

RegValue RegValue::fromBinary(const QByteArray &bytes)
{
    RegValue v;
    v.type = Binary;
    v.data = bytes;
    return v;
}

QString RegValue::typeName() const
{
    static const char *const names[] = {"REG_NONE",
                                        "REG_SZ",
                                        "REG_EXPAND_SZ",
                                        "REG_BINARY",
                                        "REG_DWORD",
                                        "REG_DWORD_BIG_ENDIAN",
                                        "REG_LINK",
                                        "REG_MULTI_SZ",
                                        "REG_RESOURCE_LIST",
                                        "REG_FULL_RESOURCE_DESCRIPTOR",
                                        "REG_RESOURCE_REQUIREMENTS_LIST",
                                        "REG_QWORD"};
    if (type < std::size(names))
        return QLatin1StringView(names[type]);
    return QStringLiteral("тип %1").arg(type);
}

bool RegValue::operator==(const RegValue &other) const
{
    if (type != other.type)
        return false;
    if (isText())
        return text == other.text;
    if (type == Dword)
        return dword == other.dword;
    return data == other.data;
}

RegistryFile::Key *RegistryFile::findKey(const QString &key)
{
    const QString n = normalKey(key);
    for (Key &k : m_keys)
        if (sameName(k.path, n))
            return &k;
    return nullptr;
}

const RegistryFile::Key *RegistryFile::findKey(const QString &key) const
{
    return const_cast<RegistryFile *>(this)->findKey(key);
}

RegistryFile::Key &RegistryFile::ensureKey(const QString &key)
{
    if (Key *k = findKey(key))
        return *k;
    // A key has one name: where a parent already exists under another spelling, use that.
    QStringList parts = splitKey(key);
    Q_ASSERT(!parts.isEmpty());
    qsizetype best = 0;
    QStringList bestParts;
    for (const Key &k : std::as_const(m_keys)) {
        const QStringList other = splitKey(k.path);
        qsizetype n = 0;
        while (n < parts.size() && n < other.size() && sameName(parts.at(n), other.at(n)))
            ++n;
        if (n > best) {
            best = n;
            bestParts = other;
        }
    }
    for (qsizetype i = 0; i < best; ++i)
        parts[i] = bestParts.at(i);
    m_keys.append(Key{parts.join(u'\\'), {}});
    return m_keys.last();
}

bool RegistryFile::keyExists(const QString &key) const
{
    const QString n = normalKey(key);
    return std::any_of(m_keys.begin(), m_keys.end(),
                       [&](const Key &k) { return sameName(k.path, n) || isBelow(k.path, n); });
}

bool RegistryFile::createKey(const QString &key)
{
    if (keyExists(key))
        return false;
    ensureKey(key);
    return true;
}

void RegistryFile::deleteKey(const QString &key)
{
    const QString n = normalKey(key);
    m_keys.removeIf([&](const Key &k) { return sameName(k.path, n) || isBelow(k.path, n); });
}

QStringList RegistryFile::keys() const
{
    QList<QStringList> split;
    for (const Key &k : m_keys)
        split.append(splitKey(k.path));
    // Tree order, as the registry editor exports: a key, then its subkeys, by name.
    std::stable_sort(split.begin(), split.end(), [](const QStringList &a, const QStringList &b) {
        for (qsizetype i = 0; i < a.size() && i < b.size(); ++i) {
            const int c = QString::compare(a.at(i), b.at(i), Qt::CaseInsensitive);
            if (c != 0)
                return c < 0;
        }
        return a.size() < b.size();
    });
    QStringList out;
    for (const QStringList &s : split)
        out.append(s.join(u'\\'));
    return out;
}

QStringList RegistryFile::valueNames(const QString &key) const
{
    QStringList out;
    if (const Key *k = findKey(key))
        for (const Value &v : k->values)
            out.append(v.name);
    return out;
}

const RegValue *RegistryFile::value(const QString &key, const QString &name) const
{
    const Key *k = findKey(key);
    if (!k)
        return nullptr;
    for (const Value &v : k->values)
        if (sameName(v.name, name))
            return &v.value;
    return nullptr;
}

void RegistryFile::setValue(const QString &key, const QString &name, const RegValue &v)
{
    Key &k = ensureKey(key);
    for (Value &existing : k.values) {
        if (sameName(existing.name, name)) {
            existing.value = v;
            return;
        }
    }
    k.values.append(Value{name, v});
}

bool RegistryFile::removeValue(const QString &key, const QString &name)
{
    Key *k = findKey(key);
    return k && k->values.removeIf([&](const Value &v) { return sameName(v.name, name); }) > 0;
}
