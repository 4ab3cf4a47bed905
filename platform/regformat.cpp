/*
 * Turns the text of a Windows registry export into a RegistryFile and back, and moves that text
 * between memory and disk. Loading reads a bounded number of bytes, decodes them into lines and
 * hands these to a parser that fills the model key by key and stops at the first error with an
 * exception. Saving builds the whole text first and only then puts it in place through a temporary
 * file and a rename. The writing and parsing helpers mirror each other, so a change to how a value
 * is written needs its counterpart in the parser.
 */
#include "regformat.h"

#include "privatefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr QStringView kHeader = u"Windows Registry Editor Version 5.00";
constexpr QStringView kCurrentUser = u"HKEY_CURRENT_USER";

QStringList splitKey(const QString &key)
{
    return RegistryFile::splitPath(key);
}

bool sameName(const QString &a, const QString &b)
{
    return RegistryFile::sameName(a, b);
}

// Compares without case, so "hkey_current_user" passes, but a short form such as "HKCU" is not in
// the list and makes checkedKey refuse the key.
bool isKnownRoot(const QString &root)
{
    static const char *const roots[] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                        "HKEY_CLASSES_ROOT", "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
    return std::any_of(std::begin(roots), std::end(roots),
                       [&](const char *r) { return sameName(root, QLatin1StringView(r)); });
}

// Spells out UTF-16LE byte by byte, whatever the machine's byte order: "A" gives 41 00 00 00, the
// last two bytes being the terminator. textFromUtf16 is the way back.
QByteArray utf16Bytes(const QString &text)
{
    QByteArray out;
    out.reserve((text.size() + 1) * 2);
    for (QChar c : text) {
        out.append(char(c.unicode() & 0xff));
        out.append(char(c.unicode() >> 8));
    }
    out.append(2, '\0'); // the registry stores the terminating zero with the text
    return out;
}

// Reads up to the first zero unit or the end of the data, so a missing terminator is accepted and
// text behind one is dropped. A single odd byte at the end is left out.
QString textFromUtf16(const QByteArray &data)
{
    QString out;
    for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
        // Without the uchar casts a byte of 0x80 or more could be sign-extended and spoil the
        // upper half of the unit.
        const char16_t u = char16_t(uchar(data.at(i)) | (uchar(data.at(i + 1)) << 8));
        if (u == 0)
            break;
        out.append(QChar(u));
    }
    return out;
}

QString quoted(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        if (c == u'\\' || c == u'"')
            out.append(u'\\');
        out.append(c);
    }
    out.append(u'"');
    return out;
}

// The prefix holds the name, "=" and the hex tag, and counts towards the width of the first line.
// Empty data writes the prefix alone, which parseHexValue reads back as no bytes.
void appendHex(QString &out, const QString &prefix, const QByteArray &data)
{
    // Wrapped as the Windows registry editor does: lines of about 80 characters, each but the
    // last ending in ",\", continuations indented by two spaces.
    static constexpr char16_t digits[] = u"0123456789abcdef";
    QString line = prefix;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const uchar byte = uchar(data.at(i));
        line.append(QChar(digits[byte >> 4])).append(QChar(digits[byte & 0xf]));
        if (i + 1 < data.size()) {
            line.append(u',');
            // Tested after the comma, so a break falls between two bytes. A continuation starts
            // with 2 characters and each byte adds 3, so it reaches 77 after 25 bytes, and the
            // backslash makes 78.
            if (line.size() >= 76) {
                out.append(line).append(QStringLiteral("\\\r\n"));
                line = QStringLiteral("  ");
            }
        }
    }
    out.append(line).append(QStringLiteral("\r\n"));
}

void appendValue(QString &out, const QString &name, const RegValue &v)
{
    // The empty name is the key's default value; parseValue turns @ back into an empty name.
    const QString prefix = (name.isEmpty() ? QStringLiteral("@") : quoted(name)) + u'=';
    switch (v.type) {
    case RegValue::String:
        // Line breaks cannot stand inside quotes; the raw form keeps them.
        if (!v.text.contains(u'\n') && !v.text.contains(u'\r')) {
            out.append(prefix).append(quoted(v.text)).append(QStringLiteral("\r\n"));
            return;
        }
        appendHex(out, prefix + QStringLiteral("hex(1):"), utf16Bytes(v.text));
        return;
    case RegValue::ExpandString:
        // Hex even for simple text, since the quoted form is read back as String and the type
        // would be lost.
        appendHex(out, prefix + QStringLiteral("hex(2):"), utf16Bytes(v.text));
        return;
    case RegValue::Dword:
        out.append(prefix)
            .append(QStringLiteral("dword:%1").arg(v.dword, 8, 16, QLatin1Char('0')))
            .append(QStringLiteral("\r\n"));
        return;
    case RegValue::Binary:
        appendHex(out, prefix + QStringLiteral("hex:"), v.data);
        return;
    default:
        // The type number goes out in hexadecimal, as parseHexValue reads it: MultiString gives
        // hex(7), Qword gives hex(b). Types that RegValue has no name for take this path too and
        // keep their number.
        appendHex(out, prefix + QStringLiteral("hex(%1):").arg(v.type, 0, 16), v.data);
        return;
    }
}

// Line-oriented parser of the export format; one instance per file.
class Parser
{
public:
    Parser(const QString &path, RegistryFile &model) : m_path(path), m_model(model) {}

    // Walks the lines once: a section line sets m_key and the value lines below it use it. Blank
    // lines may stand before the header, but a comment may not, because the header test comes
    // first.
    void run(const QStringList &lines)
    {
        bool header = false;
        bool inDeletedKey = false;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // Set before continuation lines are consumed, so an error in a long binary value is
            // reported at the line its name is on.
            m_line = int(i + 1);
            const QString line = lines.at(i).trimmed();
            if (line.isEmpty())
                continue;
            if (!header) {
                if (line != kHeader)
                    fail(QStringLiteral("ожидалась строка заголовка \"%1\"").arg(kHeader));
                header = true;
                continue;
            }
            if (line.startsWith(u';'))
                continue;
            if (line.startsWith(u'[')) {
                if (!line.endsWith(u']'))
                    fail(QStringLiteral("строка раздела должна кончаться на \"]\""));
                // Takes off the outer brackets only, so a "]" inside a key name is kept. "[]"
                // leaves an empty key, which checkedKey refuses.
                QString key = line.mid(1, line.size() - 2);
                inDeletedKey = key.startsWith(u'-');
                if (inDeletedKey)
                    key.remove(0, 1);
                key = checkedKey(key);
                if (inDeletedKey) {
                    // Deleting a key ends the validity of handles from openKey, so m_key must be
                    // dropped here. The check below then refuses values until the next section
                    // line.
                    m_model.deleteKey(key);
                    m_key = -1;
                } else {
                    m_key = m_model.openKey(key);
                }
                continue;
            }
            if (m_key < 0)
                fail(inDeletedKey ? QStringLiteral("значение в удаляемом разделе")
                                  : QStringLiteral("значение до первой строки раздела"));
            QString joined = line;
            // Binary data may go on over lines that end in a backslash (whether it is binary
            // data is told by the first line alone).
            if (joined.endsWith(u'\\') && isHexData(joined)) {
                while (joined.endsWith(u'\\') && i + 1 < lines.size()) {
                    joined.chop(1);
                    joined.append(lines.at(++i).trimmed());
                }
            }
            parseValue(joined);
        }
        if (!header) {
            m_line = 0;
            fail(QStringLiteral("нет строки заголовка \"%1\"").arg(kHeader));
        }
    }

private:
    // Callers rely on this not returning; parseQuoted, for one, has no return statement after it.
    [[noreturn]] void fail(const QString &reason) const
    {
        throw SettingsParseError(m_path, m_line, reason);
    }

    QString checkedKey(const QString &key) const
    {
        const QStringList parts = splitKey(key);
        if (parts.isEmpty() || !isKnownRoot(parts.first()))
            fail(QStringLiteral("\"%1\" не начинается с корня реестра, такого как %2")
                     .arg(key, kCurrentUser));
        return parts.join(u'\\');
    }

    // Reads a quoted string starting at pos (on the opening quote); pos ends after the
    // closing one. Only \\ and \" are escapes; any other backslash stands for itself.
    QString parseQuoted(const QString &s, qsizetype &pos) const
    {
        QString out;
        for (++pos; pos < s.size(); ++pos) {
            const QChar c = s.at(pos);
            if (c == u'"') {
                ++pos;
                return out;
            }
            // Both characters of an escape are taken at once, so in "a\\" the second backslash
            // does not escape the closing quote. The bounds test keeps a backslash at the very end
            // from reading past the line.
            if (c == u'\\' && pos + 1 < s.size() &&
                (s.at(pos + 1) == u'\\' || s.at(pos + 1) == u'"')) {
                out.append(s.at(++pos));
                continue;
            }
            out.append(c);
        }
        fail(QStringLiteral("текст в кавычках не закрыт"));
    }

    // Skips a quoted name first, so that an "=" inside it does not count: for "a=b"=hex:00 the
    // result is 6. The line is not validated yet; with an unclosed name the search starts at or
    // past the end and gives -1.
    static qsizetype dataStart(const QString &line)
    {
        // Position after the "=" that follows the name; -1 when there is none.
        qsizetype pos = 0;
        if (line.startsWith(u'"')) {
            for (pos = 1; pos < line.size(); ++pos) {
                // Skips whatever follows a backslash, while parseQuoted knows two escapes only.
                // Both still agree on where the name ends, because a skipped ordinary character
                // could not have been the closing quote.
                if (line.at(pos) == u'\\')
                    ++pos;
                else if (line.at(pos) == u'"')
                    break;
            }
        }
        const qsizetype eq = line.indexOf(u'=', pos);
        return eq < 0 ? -1 : eq + 1;
    }

    // Must accept the same prefix as the hex branch of parseValue, or the wrong lines would be
    // joined. Text data starts with a quote, so a text line ending in a backslash is left alone.
    static bool isHexData(const QString &line)
    {
        const qsizetype start = dataStart(line);
        return start >= 0 &&
               QStringView(line).mid(start).trimmed().startsWith(u"hex", Qt::CaseInsensitive);
    }

    // Takes one value line with its continuations already joined and chooses the form by how the
    // data begins. m_key must be a valid handle, which run checks before the call.
    void parseValue(const QString &line)
    {
        QString name;
        qsizetype pos = 0;
        if (line.startsWith(u'@')) {
            pos = 1;
        } else if (line.startsWith(u'"')) {
            name = parseQuoted(line, pos);
        } else {
            fail(QStringLiteral("ожидалась строка раздела в [скобках], имя значения в кавычках "
                                "или @"));
        }
        while (pos < line.size() && line.at(pos).isSpace())
            ++pos;
        if (pos >= line.size() || line.at(pos) != u'=')
            fail(QStringLiteral("ожидался \"=\" после имени значения"));
        const QString data = line.mid(pos + 1).trimmed();

        if (data == u"-") {
            m_model.removeValue(m_key, name);
            return;
        }
        if (data.startsWith(u'"')) {
            qsizetype p = 0;
            const QString text = parseQuoted(data, p);
            // p now stands behind the closing quote. Only white space may follow it; even a
            // comment there is an error.
            if (!QStringView(data).mid(p).trimmed().isEmpty())
                fail(QStringLiteral("лишний текст после закрывающей кавычки"));
            m_model.setValue(m_key, name, RegValue::fromString(text));
            return;
        }
        if (data.startsWith(u"dword:", Qt::CaseInsensitive)) {
            const QString digits = data.mid(6).trimmed();
            bool ok = false;
            // toUInt would accept a sign, hence the tests for one below. Fewer than eight digits
            // are fine: dword:ff is 255.
            const uint v = digits.toUInt(&ok, 16);
            if (!ok || digits.isEmpty() || digits.size() > 8 || digits.startsWith(u'+') ||
                digits.startsWith(u'-'))
                fail(QStringLiteral("dword должен состоять из 1–8 шестнадцатеричных цифр"));
            m_model.setValue(m_key, name, RegValue::fromDword(v));
            return;
        }
        if (data.startsWith(u"hex", Qt::CaseInsensitive)) {
            parseHexValue(name, data);
            return;
        }
        fail(QStringLiteral(
            "неизвестный вид значения (ожидается \"текст\", dword:, hex: или hex(n):)"));
    }

    // Plain hex: means Binary, while hex(n): gives the type number in hexadecimal, so hex(b): is
    // 11, a Qword.
    void parseHexValue(const QString &name, const QString &data)
    {
        uint32_t type = RegValue::Binary;
        qsizetype pos = 3;
        if (pos < data.size() && data.at(pos) == u'(') {
            const qsizetype close = data.indexOf(u')', pos);
            bool ok = false;
            const QString digits = data.mid(pos + 1, close - pos - 1);
            // Without a closing bracket ok stays false, so the test below rejects that case
            // together with an empty or malformed number.
            type = close < 0 ? 0 : digits.toUInt(&ok, 16);
            if (!ok || digits.size() > 8)
                fail(QStringLiteral("для hex(n) нужен шестнадцатеричный номер типа"));
            pos = close + 1;
        }
        if (pos >= data.size() || data.at(pos) != u':')
            fail(QStringLiteral("ожидалось \":\" после hex"));
        // Item by item in place: a large value costs its bytes, not a list of small texts.
        const QStringView items = QStringView(data).mid(pos + 1);
        // A byte takes two digits and a comma, three characters: 01,02,03 has 8 characters and
        // reserves 3 bytes.
        QByteArray bytes;
        bytes.reserve(items.size() / 3 + 1);
        for (qsizetype start = 0;;) {
            const qsizetype comma = items.indexOf(u',', start);
            const QStringView item =
                items.mid(start, comma < 0 ? items.size() - start : comma - start).trimmed();
            // An empty item with another comma after it goes on to toUInt, which fails on it:
            // 01,,02 is an error, 01, is not.
            if (item.isEmpty() && comma < 0)
                break; // "hex:" with no data, or a last comma
            bool ok = false;
            const uint b = item.toUInt(&ok, 16);
            if (!ok || item.size() > 2 || item.startsWith(u'+'))
                fail(QStringLiteral("\"%1\" — не байт в шестнадцатеричном виде").arg(item));
            bytes.append(char(b));
            if (comma < 0)
                break;
            start = comma + 1;
        }
        RegValue v;
        v.type = type;
        // Text and dwords given as hex land in the same fields as their plain forms. Dword bytes
        // are little-endian: ff 01 00 00 gives 511. Each is widened to uint32_t before its shift,
        // since shifting an int by 24 could reach the sign bit.
        if (type == RegValue::String || type == RegValue::ExpandString)
            v.text = textFromUtf16(bytes);
        else if (type == RegValue::Dword && bytes.size() == 4)
            v.dword = uint32_t(uchar(bytes.at(0))) | uint32_t(uchar(bytes.at(1))) << 8 |
                      uint32_t(uchar(bytes.at(2))) << 16 | uint32_t(uchar(bytes.at(3))) << 24;
        else if (type == RegValue::Dword)
            fail(QStringLiteral("данные hex(4) должны занимать четыре байта"));
        else
            v.data = bytes;
        m_model.setValue(m_key, name, v);
    }

    QString m_path;
    RegistryFile &m_model;
    RegistryFile::KeyHandle m_key = -1; // the key of the values that follow; -1: none
    // The line that fail() reports, counted from 1; 0 makes the message name the file alone.
    int m_line = 0;
};

// Chooses the encoding by the byte-order mark and assumes UTF-8 without one. Blank lines are kept,
// so an index in the result plus one is the line number in the file.
QStringList decodeLines(const QByteArray &bytes, const QString &path)
{
    QString text;
    if (bytes.startsWith("\xff\xfe")) {
        // Stateless makes a sequence cut off at the end of the data an error instead of state kept
        // for a next call.
        QStringDecoder dec(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
        text = dec.decode(QByteArrayView(bytes).sliced(2));
        if (dec.hasError() || bytes.size() % 2 != 0) {
            // Bad units decode as replacement characters: name the first line that has one,
            // else the last line, where an odd byte was cut off.
            const QStringList lines = text.split(u'\n');
            qsizetype bad = lines.size() - 1;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (lines.at(i).contains(QChar::ReplacementCharacter)) {
                    bad = i;
                    break;
                }
            }
            throw SettingsParseError(path, int(bad + 1),
                                     QStringLiteral("текст — не допустимый UTF-16"));
        }
    } else if (bytes.startsWith("\xfe\xff")) {
        throw SettingsParseError(path, 1,
                                 QStringLiteral("текст в UTF-16 big-endian не "
                                                "поддерживается; сохраните его в UTF-16LE или "
                                                "UTF-8"));
    } else {
        const QByteArrayView body = bytes.startsWith("\xef\xbb\xbf")
                                        ? QByteArrayView(bytes).sliced(3)
                                        : QByteArrayView(bytes);
        QStringDecoder dec(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        text = dec.decode(body);
        if (dec.hasError()) {
            // Find the line to name: decode line by line.
            const QList<QByteArrayView> lines = [&] {
                QList<QByteArrayView> out;
                qsizetype start = 0;
                // Goes one step past the last byte so that a final line without a line break is
                // taken too.
                for (qsizetype i = 0; i <= body.size(); ++i) {
                    if (i == body.size() || body.at(i) == '\n') {
                        out.append(body.sliced(start, i - start));
                        start = i + 1;
                    }
                }
                return out;
            }();
            for (qsizetype i = 0; i < lines.size(); ++i) {
                QStringDecoder lineDec(QStringConverter::Utf8);
                const QString decoded = lineDec.decode(lines.at(i));
                if (lineDec.hasError())
                    throw SettingsParseError(path, int(i + 1),
                                             QStringLiteral("текст — не допустимый UTF-8"));
            }
            // Reached when no line reports an error by itself.
            throw SettingsParseError(path, 0, QStringLiteral("текст — не допустимый UTF-8"));
        }
    }
    // Splitting at LF and dropping one CR accepts both CRLF and LF files. A final line break
    // leaves an empty last line, which the parser skips.
    QStringList lines = text.split(u'\n');
    for (QString &l : lines)
        if (l.endsWith(u'\r'))
            l.chop(1);
    return lines;
}

} // namespace

SettingsParseError::SettingsParseError(const QString &path, int line, const QString &reason)
    : SettingsError(line > 0 ? QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(reason)
                             : QStringLiteral("%1: %2").arg(path, reason)),
      m_path(path), m_line(line)
{
}

RegistryFile LoadRegistryFile(const QString &path)
{
    const auto unreadable = [&path](const QString &why) {
        return SettingsError(
            QStringLiteral("%1: не удалось прочитать файл настроек: %2").arg(path, why));
    };
    // Opened without blocking: a FIFO or a device in the file's place would otherwise hold the
    // start (or a reload, and with it every channel and the signals that end the program)
    // until something writes to it. Only a regular file is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as empty settings. Other failures must throw, or a later save
        // could replace a file that was never read.
        if (errno == ENOENT)
            return {};
        throw unreadable(SystemErrorText(errno));
    }
    const auto closed = qScopeGuard([fd] { ::close(fd); });
    struct stat st = {};
    // Asks the open descriptor, not the path, so kind and size belong to the very file that is
    // read below.
    if (::fstat(fd, &st) != 0)
        throw unreadable(SystemErrorText(errno));
    if (!S_ISREG(st.st_mode))
        throw SettingsError(QStringLiteral("%1: это не обычный файл (%2), а файл настроек "
                                           "читается только из обычного файла")
                                .arg(path, FileKindText(st.st_mode)));
    const auto tooLarge = [&path](const QString &size) {
        return SettingsError(QStringLiteral("%1: файл настроек — %2, больше %3 байт "
                                            "(1 МиБ), которые может занимать файл настроек; "
                                            "он не читается и не перезаписывается")
                                 .arg(path, size)
                                 .arg(SettingsFileBound));
    };
    // Asked before anything is read, and bounded while reading for a file that grows.
    if (st.st_size > SettingsFileBound)
        throw tooLarge(QStringLiteral("%1 байт").arg(qint64(st.st_size)));
    // The extra byte tells a file of exactly the bound from a longer one: 1048576 bytes pass,
    // 1048577 do not.
    QByteArray bytes(SettingsFileBound + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        // A read may return less than was asked for, so the loop goes on until 0 marks the end or
        // the buffer is full.
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw unreadable(SystemErrorText(errno));
        if (n == 0)
            break;
        got += n;
    }
    if (got > SettingsFileBound)
        throw tooLarge(QStringLiteral("больше"));
    bytes.truncate(got);
    return ParseRegistryText(bytes, path);
}

// Blank text returns before the parser, which would demand a header. A file that holds only
// comments is not blank and fails there.
RegistryFile ParseRegistryText(const QByteArray &bytes, const QString &pathForMessages)
{
    RegistryFile model;
    const QStringList lines = decodeLines(bytes, pathForMessages);
    // An empty file, as a user may leave one, holds nothing to lose: it is an empty model.
    if (std::all_of(lines.begin(), lines.end(),
                    [](const QString &l) { return l.trimmed().isEmpty(); }))
        return model;
    Parser(pathForMessages, model).run(lines);
    return model;
}

// A key without a section of its own is not written; reading a subkey's section makes its parents
// again.
QByteArray RegistryText(const RegistryFile &model)
{
    QString out = kHeader.toString() + QStringLiteral("\r\n\r\n");
    for (const QString &key : model.keys()) {
        out.append(u'[').append(key).append(QStringLiteral("]\r\n"));
        for (const auto &[name, value] : model.values(key))
            appendValue(out, name, value);
        out.append(QStringLiteral("\r\n"));
    }
    return out.toUtf8();
}

// The directory must exist before the temporary file is made in it, and the old file stays in
// place until the rename replaces it in one step.
void SaveRegistryFile(const RegistryFile &model, const QString &path)
{
    const QFileInfo info(path);
    MakePrivateDirs(info.absolutePath());
    const QByteArray data = RegistryText(model);
    const QByteArray tmp =
        WritePrivateTempFile(path, data.constData(), data.size(), QStringLiteral("файл настроек"));
    if (::rename(tmp.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        // Kept at once, because unlink may overwrite errno before the message is built.
        const int err = errno;
        ::unlink(tmp.constData());
        throw SettingsError(QStringLiteral("%1: не удалось записать файл настроек: %2")
                                .arg(path, SystemErrorText(err)));
    }
    // The rename itself must reach the disk too, or a crash could bring back the old file.
    SyncDirectory(info.absolutePath());
}

QString SetAsideRegistryFile(const QString &path)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = QStringLiteral("%1.bad-%2").arg(path, stamp);
    // The stamp counts whole seconds, so further files set aside within one get "-2", "-3" and so
    // on up to "-100". A free name is needed because rename silently replaces an existing file.
    // isSymLink is asked as well, since exists() is false for a link that points nowhere.
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n) {
        if (n > 100)
            throw SettingsError(QStringLiteral("%1: отложенных копий уже слишком много").arg(path));
        target = QStringLiteral("%1.bad-%2-%3").arg(path, stamp).arg(n);
    }
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0)
        throw SettingsError(QStringLiteral("%1: не удалось отложить непрочитанный файл как %2: %3")
                                .arg(path, target, SystemErrorText(errno)));
    return target;
}
