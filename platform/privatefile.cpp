#include "privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteAll(int fd, QByteArrayView data, int &err)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // Reached only with bytes left to write, so a zero return is no progress; errno is not set
        // then, and looping on could spin for ever.
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

KeyFileFault KeyFileFaultOf(unsigned owner, unsigned mode)
{
    if (owner != ::geteuid())
        return KeyFileFault::NotOwn;
    if (mode & 077)
        return KeyFileFault::OpenToOthers;
    return KeyFileFault::None;
}

QString SystemErrorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QByteArray WritePrivateTempFile(const QString &target, const char *data, qsizetype size,
                                const QString &what)
{
    QByteArray tmp =
        QFile::encodeName(QFileInfo(target).absoluteFilePath() + QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC); // mode 0600 from the start
    int err = fd < 0 ? errno : 0;
    bool ok = fd >= 0 && WriteAll(fd, QByteArrayView(data, size), err);
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (fd >= 0)
            ::unlink(tmp.constData());
        throw SettingsError(QStringLiteral("%1: не удалось записать %2: %3")
                                .arg(target, what, SystemErrorText(err)));
    }
    return tmp;
}

int RemoveStaleTempFiles(const QString &target, std::chrono::seconds minAge)
{
    const QFileInfo info(target);
    const QByteArray prefix = QFile::encodeName(info.fileName()) + ".tmp-";
    // mkostemp's six characters.
    const auto isOwnName = [&prefix](const char *name) {
        const qsizetype length = qsizetype(std::strlen(name));
        if (length != prefix.size() + 6 || std::strncmp(name, prefix.constData(), prefix.size()))
            return false;
        for (qsizetype k = prefix.size(); k < length; ++k) {
            const char c = name[k];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return false;
        }
        return true;
    };
    const int dfd = ::open(QFile::encodeName(info.absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return 0;
    DIR *dir = ::fdopendir(::dup(dfd));
    if (!dir) {
        ::close(dfd);
        return 0;
    }
    const time_t now = ::time(nullptr);
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (!isOwnName(entry->d_name))
            continue;
        struct stat st = {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (now - st.st_mtime < time_t(minAge.count()))
            continue;
        if (::unlinkat(dfd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    ::close(dfd);
    return removed;
}

QString FileKindText(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return QStringLiteral("обычный файл");
    case S_IFDIR:
        return QStringLiteral("каталог");
    case S_IFIFO:
        return QStringLiteral("канал FIFO");
    case S_IFCHR:
        return QStringLiteral("символьное устройство");
    case S_IFBLK:
        return QStringLiteral("блочное устройство");
    case S_IFSOCK:
        return QStringLiteral("сокет");
    case S_IFLNK:
        return QStringLiteral("символьная ссылка");
    }
    return QStringLiteral("файл неизвестного вида");
}

void SyncDirectory(const QString &dir)
{
    const int dfd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

QString UserConfigDirectory()
{
    const QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty string is not an absolute path, so this one test covers unset, empty and relative
    // values.
    return QDir::isAbsolutePath(base) ? QDir::cleanPath(base)
                                      : QDir::homePath() + QStringLiteral("/.config");
}

QString UserStateDirectory()
{
    const QString base = qEnvironmentVariable("XDG_STATE_HOME");
    return QDir::isAbsolutePath(base) ? QDir::cleanPath(base)
                                      : QDir::homePath() + QStringLiteral("/.local/state");
}

QString RuntimeFallbackDirectory()
{
    return UserStateDirectory() + QStringLiteral("/linvar");
}

QString UserRuntimeDirectory()
{
    const QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return QDir::isAbsolutePath(base) ? QDir::cleanPath(base) : QString();
}

namespace
{
// Why a folder that holds dir (folder: one above it) lets someone else swap what is below it:
// it is another user's, or others may write to it. Root's folders with the sticky bit (/tmp)
// let nobody rename what is another's in them. Empty when it is safe.
QString unsafeFolderAbove(const QString &dir, const QString &folder)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return QStringLiteral("%1: каталог %2 над ним: %3")
            .arg(dir, folder, SystemErrorText(errno));
    // A link's own owner and mode change nothing: only whoever may write the folder it is in
    // can replace it, and the folders it leads to are looked at along the path it leads to.
    if (S_ISLNK(st.st_mode))
        return QString();
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return QStringLiteral("%1: каталог %2 над ним принадлежит другому пользователю "
                              "(uid %3), который может подменить то, что в нём")
            .arg(dir, folder)
            .arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
        return QStringLiteral("%1: в каталог %2 над ним могут писать другие пользователи "
                              "(права %3)")
            .arg(dir, folder)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

// Every folder above path up to "/", nearest first.
QString unsafeFoldersAbove(const QString &dir, const QString &path)
{
    QString folder = QDir::cleanPath(path);
    while (folder != QLatin1String("/") && !folder.isEmpty()) {
        const qsizetype slash = folder.lastIndexOf(u'/');
        folder = slash <= 0 ? QStringLiteral("/") : folder.left(slash);
        if (QString why = unsafeFolderAbove(dir, folder); !why.isEmpty())
            return why;
    }
    return QString();
}
} // namespace

QString PreparePrivateDirectory(const QString &dir)
{
    try {
        MakePrivateDirs(dir);
    } catch (const SettingsError &e) {
        return QString::fromUtf8(e.what());
    }
    struct stat st = {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0)
        return QStringLiteral("%1: %2").arg(dir, SystemErrorText(errno));
    // Whoever owns or may write into the directory could swap our links and sockets there.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return QStringLiteral("%1: это не каталог этого пользователя").arg(dir);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1: в него могут писать другие пользователи (права %2)")
            .arg(dir)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    // So could whoever owns or may write into a folder above it, by renaming the directory
    // and putting one of theirs in its place: each one up to "/", along the path as given and
    // along the path it leads to (a symbolic link above it is only as safe as both).
    const QString absolute = QDir(dir).absolutePath();
    if (QString why = unsafeFoldersAbove(dir, absolute); !why.isEmpty())
        return why;
    const QString real = QFileInfo(absolute).canonicalFilePath();
    if (!real.isEmpty() && real != QDir::cleanPath(absolute))
        return unsafeFoldersAbove(dir, real);
    return QString();
}

void MakePrivateDirs(const QString &dir)
{
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    qsizetype pos = 1;
    while (pos <= clean.size()) {
        qsizetype next = clean.indexOf(u'/', pos);
        if (next < 0)
            next = clean.size();
        const QByteArray part = QFile::encodeName(clean.left(next));
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            throw SettingsError(QStringLiteral("%1: не удалось создать каталог: %2")
                                    .arg(clean.left(next), SystemErrorText(errno)));
        pos = next + 1;
    }
}
