#include "platform/autostart.h"

#include "platform/privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Written as a line of its own and compared as a whole line later. If this text changes, entries
// written before count as foreign and are neither replaced nor removed.
const QLatin1StringView kMarker("X-Linvar-Autostart=true");

bool isReserved(QChar c)
{
    static const QLatin1StringView reserved(" \t\n\r\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// Does not follow links, so a link whose target is gone still counts as present.
bool exists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}
} // namespace

// Works in three passes whose order matters: quoting, doubling of percent signs, then value
// escapes. For example, /a b/5%$x becomes "/a b/5%$x" with a backslash before the dollar, then 5%%
// for 5%, and last that one backslash becomes two.
QString DesktopExecQuote(const QString &argument)
{
    QString quoted;
    if (argument.isEmpty() || std::any_of(argument.begin(), argument.end(), isReserved)) {
        quoted.append(u'"');
        for (const QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted.append(u'\\');
            quoted.append(c);
        }
        quoted.append(u'"');
    } else {
        quoted = argument;
    }
    // A percent sign is not among the reserved characters, so it is doubled in unquoted arguments
    // too.
    quoted.replace(u'%', QStringLiteral("%%"));

    // The value of a key is unescaped before the Exec line is split into arguments, so these
    // come last.
    QString value;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case u'\\':
            value.append(QStringLiteral("\\\\"));
            break;
        case u'\n':
            value.append(QStringLiteral("\\n"));
            break;
        case u'\t':
            value.append(QStringLiteral("\\t"));
            break;
        case u'\r':
            value.append(QStringLiteral("\\r"));
            break;
        default:
            value.append(c);
        }
    }
    return value;
}

QString AutostartEntryPath()
{
    return QDir::cleanPath(UserConfigDirectory() + QStringLiteral("/autostart/linvar.desktop"));
}

bool IsOurAutostartEntry(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (!exists(path))
            return false;
        throw SettingsError(QStringLiteral("%1: не удалось прочитать файл автозапуска: %2")
                                .arg(path, f.errorString()));
    }
    while (!f.atEnd()) {
        if (QString::fromUtf8(f.readLine()).trimmed() == kMarker)
            return true;
    }
    return false;
}

AutostartResult WriteAutostartEntry(const QString &path, const QString &executable)
{
    if (exists(path) && !IsOurAutostartEntry(path))
        return AutostartResult::Foreign;

    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=LINVAR\n"
                                        "Comment=Virtual serial ports joined to TCP connections\n"
                                        "Comment[ru]=Виртуальные COM порты, соединённые с TCP\n"
                                        "Exec=%1\n"
                                        "Icon=linvar\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(DesktopExecQuote(executable)) +
                         kMarker + u'\n';
    const QByteArray data = text.toUtf8();

    const QFileInfo info(path);
    MakePrivateDirs(info.absolutePath());
    const QByteArray tmp = WritePrivateTempFile(path, data.constData(), data.size(),
                                                QStringLiteral("файл автозапуска"));
    // Desktop entries are ordinary readable files; nothing secret is in this one.
    ::chmod(tmp.constData(), 0644);
    if (::rename(tmp.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        throw SettingsError(QStringLiteral("%1: не удалось записать файл автозапуска: %2")
                                .arg(path, SystemErrorText(err)));
    }
    SyncDirectory(info.absolutePath());
    return AutostartResult::Written;
}

AutostartResult RemoveAutostartEntry(const QString &path)
{
    if (!exists(path))
        return AutostartResult::Absent;
    if (!IsOurAutostartEntry(path))
        return AutostartResult::Foreign;
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw SettingsError(QStringLiteral("%1: не удалось удалить файл автозапуска: %2")
                                .arg(path, SystemErrorText(errno)));
    return AutostartResult::Removed;
}
