/*
 * Turns a failed descriptor or inotify call into a message naming the exhausted limit, and raises
 * the process's own open-file limit. The error functions choose the limit by errno, read its
 * present value through getrlimit or /proc, and hand it to LimitReachedText, which only formats.
 * Other errno values end in DescriptorErrorText as the plain system text. A number that could not
 * be read travels as -1 and is left out of the message.
 */
#include "platform/resourcelimits.h"

#include "platform/privatefile.h"

#include <QFile>

#include <cerrno>

#include <dirent.h>

namespace
{
long long OpenDescriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    long long count = -1; // the directory's own descriptor
    while (const dirent *entry = ::readdir(dir)) {
        // Skips "." and ".."; with 0, 1 and 2 open the listing also shows the one behind dir, so
        // the count goes from -1 to 3.
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

long long ProcNumber(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long long value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? value : -1;
}
} // namespace

rlim_t RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused setrlimit leaves limit unchanged, so the old soft value is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

QString LimitReachedText(const QString &reason, const QString &what, long long used,
                         long long limit, const QString &limitName)
{
    const QString bound =
        limit >= 0 ? QStringLiteral("%1 = %2").arg(limitName).arg(limit) : limitName;
    // With used 5 and limit 8 the brackets hold "W: 5, предел L = 8"; with used -1, "исчерпан
    // предел: L = 8".
    if (used < 0)
        return QStringLiteral("%1 (исчерпан предел: %2)").arg(reason, bound);
    return QStringLiteral("%1 (%2: %3, предел %4)").arg(reason, what).arg(used).arg(bound);
}

QString DescriptorErrorText(int err)
{
    const QString reason = SystemErrorText(err);
    if (err == EMFILE) {
        rlimit limit{};
        const long long soft =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? (long long)limit.rlim_cur : -1;
        return LimitReachedText(reason, QStringLiteral("открыто дескрипторов"), OpenDescriptors(),
                                soft, QStringLiteral("RLIMIT_NOFILE"));
    }
    if (err == ENFILE)
        return LimitReachedText(reason, QString(), -1, ProcNumber("/proc/sys/fs/file-max"),
                                QStringLiteral("fs.file-max"));
    return reason;
}

QString InotifyInstanceErrorText(int err)
{
    // Must come before DescriptorErrorText, which would put EMFILE down to RLIMIT_NOFILE.
    if (err == EMFILE)
        return LimitReachedText(QStringLiteral("экземпляры inotify пользователя исчерпаны"),
                                QString(), -1,
                                ProcNumber("/proc/sys/fs/inotify/max_user_instances"),
                                QStringLiteral("fs.inotify.max_user_instances"));
    return DescriptorErrorText(err);
}

QString InotifyWatchErrorText(int err)
{
    // The system's own text for ENOSPC speaks of a full device, which would mislead here.
    if (err == ENOSPC)
        return LimitReachedText(QStringLiteral("наблюдения inotify пользователя исчерпаны"),
                                QString(), -1, ProcNumber("/proc/sys/fs/inotify/max_user_watches"),
                                QStringLiteral("fs.inotify.max_user_watches"));
    return DescriptorErrorText(err);
}
