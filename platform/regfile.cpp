#include "regfile.h"

#include <algorithm>
#include <iterator>

namespace
{

QStringList splitKey(const QString &key)
{
    // Dropping empty parts makes "\A\\B\" and "A\B" the same key.
    return key.split(u'\\', Qt::SkipEmptyParts);
}

bool sameName(const QString &a, const QString &b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// The name as the index keeps it: each character case-folded, as QString::compare folds it
// when it ignores case, so that two names compare equal exactly when their folded forms do.
QString folded(QStringView name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t c = name[i].unicode();
        if (c < 0x80) {
            out.append(QChar(char16_t(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c)));
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name[i], name[i + 1]);
            ++i;
        }
        const char32_t f = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(f)) {
            out.append(QChar(QChar::highSurrogate(f)));
            out.append(QChar(QChar::lowSurrogate(f)));
        } else {
            out.append(QChar(char16_t(f)));
        }
    }
    return out;
}

// The components of a key path, empty ones dropped.
auto components(QStringView key)
{
    return key.tokenize(u'\\', Qt::SkipEmptyParts);
}

bool hasComponents(QStringView key)
{
    const auto parts = components(key);
    return parts.begin() != parts.end();
}

QString normalKey(const QString &key)
{
    return splitKey(key).join(u'\\');
}

} // namespace

bool RegistryFile::sameName(const QString &a, const QString &b)
{
    // The "::" picks the file-local function; without it the member would call itself without end.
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
    // Only the field that belongs to the type is compared; what the other fields hold does not
    // matter.
    if (type != other.type)
        return false;
    if (isText())
        return text == other.text;
    if (type == Dword)
        return dword == other.dword;
    return data == other.data;
}

qsizetype RegistryFile::find(QStringView key) const
{
    qsizetype at = 0;
    for (const QStringView part : components(key)) {
        at = m_keys[size_t(at)].children.value(folded(part), -1);
        if (at < 0)
            return -1;
    }
    return at == 0 ? -1 : at;
}

qsizetype RegistryFile::make(QStringView key)
{
    // A key has one name: where a parent already exists under another spelling, that one
    // stays.
    qsizetype at = 0;
    for (const QStringView part : components(key)) {
        const QString name = folded(part);
        const qsizetype child = m_keys[size_t(at)].children.value(name, -1);
        if (child >= 0) {
            at = child;
            continue;
        }
        const qsizetype made = qsizetype(m_keys.size());
        m_keys.push_back(Key{part.toString(), at, 0, false, {}, {}, {}});
        m_keys[size_t(at)].children.insert(name, made);
        at = made;
    }
    Q_ASSERT(at != 0);
    return at;
}

void RegistryFile::giveSection(qsizetype key)
{
    if (m_keys[size_t(key)].section)
        return;
    m_keys[size_t(key)].section = true;
    for (qsizetype at = key; at > 0; at = m_keys[size_t(at)].parent)
        ++m_keys[size_t(at)].sections;
}

QString RegistryFile::pathOf(qsizetype key) const
{
    QList<QStringView> parts;
    for (qsizetype at = key; at > 0; at = m_keys[size_t(at)].parent)
        parts.prepend(m_keys[size_t(at)].name);
    QString out;
    for (const QStringView part : std::as_const(parts)) {
        if (!out.isEmpty())
            out.append(u'\\');
        out.append(part);
    }
    return out;
}

bool RegistryFile::keyExists(const QString &key) const
{
    return find(key) > 0;
}

bool RegistryFile::createKey(const QString &key)
{
    if (keyExists(key) || !hasComponents(key))
        return false;
    giveSection(make(key));
    return true;
}

RegistryFile::KeyHandle RegistryFile::openKey(const QString &key)
{
    const qsizetype found = find(key);
    if (found > 0)
        return found;
    const qsizetype made = make(key);
    giveSection(made);
    return made;
}

void RegistryFile::deleteKey(const QString &key)
{
    const qsizetype gone = find(key);
    if (gone <= 0)
        return;
    const qsizetype sections = m_keys[size_t(gone)].sections;
    // Unlinked from its parent; each parent that held no section but through it goes too.
    for (qsizetype child = gone, at = m_keys[size_t(gone)].parent; at >= 0;
         child = at, at = m_keys[size_t(at)].parent) {
        Key &parent = m_keys[size_t(at)];
        if (child == gone || m_keys[size_t(child)].sections == 0)
            parent.children.remove(folded(m_keys[size_t(child)].name));
        if (at > 0)
            parent.sections -= sections;
    }
    // What the subtree held is freed now; its entries stay, unlinked.
    std::vector<qsizetype> below{gone};
    while (!below.empty()) {
        Key &k = m_keys[size_t(below.back())];
        below.pop_back();
        for (const qsizetype child : std::as_const(k.children))
            below.push_back(child);
        k = Key{};
    }
}

QStringList RegistryFile::keys() const
{
    // Tree order, as the registry editor exports: a key, then its subkeys, by name. Walked
    // with a stack of its own and one path that grows and shrinks, so that a deep tree costs
    // neither the call stack nor a copy of the path per key.
    const auto byName = [this](const Key &k) {
        std::vector<qsizetype> children(k.children.begin(), k.children.end());
        std::sort(children.begin(), children.end(), [this](qsizetype a, qsizetype b) {
            return QString::compare(m_keys[size_t(a)].name, m_keys[size_t(b)].name,
                                    Qt::CaseInsensitive) < 0;
        });
        return children;
    };
    struct Level {
        std::vector<qsizetype> children;
        size_t next = 0;
        qsizetype pathSize = 0; // of the path before this level's names
    };
    QStringList out;
    QString path;
    std::vector<Level> stack;
    stack.push_back(Level{byName(m_keys[0]), 0, 0});
    while (!stack.empty()) {
        Level &level = stack.back();
        if (level.next == level.children.size()) {
            stack.pop_back();
            continue;
        }
        const qsizetype at = level.children[level.next++];
        const Key &k = m_keys[size_t(at)];
        path.truncate(level.pathSize);
        if (level.pathSize > 0)
            path.append(u'\\');
        path.append(k.name);
        if (k.section)
            out.append(path);
        if (!k.children.isEmpty())
            stack.push_back(Level{byName(k), 0, path.size()});
    }
    return out;
}

QStringList RegistryFile::valueNames(const QString &key) const
{
    QStringList out;
    const qsizetype at = find(key);
    if (at > 0)
        for (const Value &v : m_keys[size_t(at)].values)
            if (!v.removed)
                out.append(v.name);
    return out;
}

QList<std::pair<QString, RegValue>> RegistryFile::values(const QString &key) const
{
    QList<std::pair<QString, RegValue>> out;
    const qsizetype at = find(key);
    if (at > 0)
        for (const Value &v : m_keys[size_t(at)].values)
            if (!v.removed)
                out.append({v.name, v.value});
    return out;
}

const RegValue *RegistryFile::value(const QString &key, const QString &name) const
{
    const qsizetype at = find(key);
    if (at <= 0)
        return nullptr;
    const Key &k = m_keys[size_t(at)];
    const qsizetype index = k.valueAt.value(folded(name), -1);
    return index < 0 ? nullptr : &k.values[index].value;
}

void RegistryFile::setValue(const QString &key, const QString &name, const RegValue &v)
{
    Q_ASSERT(hasComponents(key));
    const qsizetype found = find(key);
    setValue(found > 0 ? found : make(key), name, v);
}

void RegistryFile::setValue(KeyHandle key, const QString &name, const RegValue &v)
{
    giveSection(key);
    Key &k = m_keys[size_t(key)];
    const QString index = folded(name);
    const qsizetype at = k.valueAt.value(index, -1);
    if (at >= 0) {
        k.values[at].value = v;
        return;
    }
    k.valueAt.insert(index, k.values.size());
    k.values.append(Value{name, v, false});
}

bool RegistryFile::removeValue(const QString &key, const QString &name)
{
    const qsizetype at = find(key);
    return at > 0 && removeValue(at, name);
}

bool RegistryFile::removeValue(KeyHandle key, const QString &name)
{
    Key &k = m_keys[size_t(key)];
    const auto found = k.valueAt.constFind(folded(name));
    if (found == k.valueAt.cend())
        return false;
    const qsizetype at = *found;
    k.valueAt.erase(found);
    k.values[at].removed = true;
    k.values[at].value = RegValue{};
    return true;
}
