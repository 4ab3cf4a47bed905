// VirtualPort on Linux: owning a port's name. The link at the port's path, the hidden owner
// file beside it and the lock on that file decide who serves a name; the pseudo-terminal
// behind the link and its byte path are in ptyport_unix.cpp.
//
// The link does not point at /dev/pts/N but at /proc/<pid>/fd/<n>, an O_PATH descriptor of
// that device held by this process. The kernel gives a closed terminal's number to the next
// terminal opened by anyone; a link to /dev/pts/N left by a holder that was killed would lead
// a program that opens the port name into that stranger's terminal (or the user's next
// shell). The /proc name leads to our device while this process holds it and to nothing
// from the moment the process is gone, however it ends; and no other user may open another
// process's descriptors there. Opening it opens the device itself afresh, as opening
// /dev/pts/N does, so realpath() and ttyname() of the opened port still give /dev/pts/N.

#include "platform/backgroundclose.h"
#include "platform/privatefile.h"
#include "platform/resourcelimits.h"
#include "platform/virtualport.h"
#include "platform/virtualport_p.h"

#include <QByteArrayView>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool isNumber(QByteArrayView text)
{
    return !text.isEmpty() &&
           std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

// A target our links have: /proc/<pid>/fd/<n>, or /dev/pts/N as earlier versions made them.
bool isPortTarget(const QByteArray &target)
{
    static constexpr QByteArrayView pts("/dev/pts/");
    if (target.startsWith(pts))
        return isNumber(QByteArrayView(target).sliced(pts.size()));
    static constexpr QByteArrayView proc("/proc/");
    if (!target.startsWith(proc))
        return false;
    const QByteArrayView rest = QByteArrayView(target).sliced(proc.size());
    const qsizetype fd = rest.indexOf(QByteArrayView("/fd/"));
    return fd > 0 && isNumber(rest.first(fd)) && isNumber(rest.sliced(fd + 4));
}

// Opens an O_PATH descriptor of the pseudo-terminal's slave device and gives the /proc name
// that leads to it while this process lives. -1 with errno set when it cannot.
int holdDeviceName(const QByteArray &device, QByteArray *target)
{
    const int fd = ::open(device.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        errno = ENOTTY;
        return -1;
    }
    *target = "/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(fd);
    return fd;
}

QByteArray readLink(const QByteArray &path)
{
    char buf[256];
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
    if (n <= 0 || n >= ssize_t(sizeof buf))
        return {};
    return QByteArray(buf, n);
}

// "dir/name" -> "dir/.name<suffix>": the hidden companions of a link live beside it.
QByteArray besideLink(const QByteArray &link, const QByteArray &suffix)
{
    const qsizetype slash = link.lastIndexOf('/');
    return link.left(slash + 1) + '.' + link.mid(slash + 1) + suffix;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class OwnerLock { Taken, Busy, Missing, Foreign, Failed };

// Opens the owner file (creating it when create is set) and takes its lock without waiting.
// On Taken, *fd holds the lock and *created tells whether this call made the file.
OwnerLock lockOwnerFile(const QByteArray &path, bool create, int *fd, bool *created)
{
    *created = false;
    // The holder may remove and recreate the file between our open and our lock; a lock on
    // an inode that is no longer at the path proves nothing, so open again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int f = -1;
        bool made = false;
        constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        if (create) {
            f = ::open(path.constData(), flags | O_CREAT | O_EXCL, 0600);
            made = f >= 0;
            if (f < 0 && errno != EEXIST)
                return OwnerLock::Failed;
        }
        if (f < 0)
            f = ::open(path.constData(), flags);
        if (f < 0)
            return errno == ENOENT  ? OwnerLock::Missing
                   : errno == ELOOP ? OwnerLock::Foreign
                                    : OwnerLock::Failed;
        struct stat opened = {};
        if (::fstat(f, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(f);
            return OwnerLock::Foreign;
        }
        if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(f);
            return err == EWOULDBLOCK ? OwnerLock::Busy : OwnerLock::Failed;
        }
        struct stat now = {};
        if (::lstat(path.constData(), &now) == 0 && sameFile(now, opened)) {
            *fd = f;
            *created = made;
            return OwnerLock::Taken;
        }
        ::close(f);
    }
    return OwnerLock::Busy;
}

// Record: "<pid>\n<target>\n". The target tells a later Attach which link target was ours.
bool writeOwnerRecord(int fd, const QByteArray &target)
{
    const QByteArray record = QByteArray::number(::getpid()) + '\n' + target + '\n';
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, record.constData(), size_t(record.size()), 0) == record.size();
}

QByteArray recordedTarget(int fd)
{
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return {};
    const QList<QByteArray> lines = QByteArray(buf, n).split('\n');
    return lines.size() >= 2 ? lines.at(1) : QByteArray();
}

// Points link at target in one step: a temporary link beside it renamed over it, but only
// while link is still the file described by expected.
bool replaceLink(const QByteArray &link, const struct stat &expected, const QByteArray &target)
{
    static unsigned counter = 0;
    QByteArray tmp;
    bool made = false;
    for (int attempt = 0; attempt < 8 && !made; ++attempt) {
        tmp = besideLink(link, '.' + QByteArray::number(::getpid()) + '.' +
                                   QByteArray::number(++counter) + ".tmp");
        made = ::symlink(target.constData(), tmp.constData()) == 0;
        if (!made && errno != EEXIST)
            return false;
    }
    if (!made)
        return false;
    struct stat now = {};
    if (::lstat(link.constData(), &now) != 0 || !sameFile(now, expected) ||
        ::rename(tmp.constData(), link.constData()) != 0) {
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}

} // namespace

bool VirtualPortPrivate::fail(const QString &why)
{
    m_error = why;
    return false;
}

bool VirtualPortPrivate::claim(const QString &portName, bool takeOverStale)
{
    m_error.clear();
    if (m_dev)
        return fail(QStringLiteral("этот объект уже держит порт %1").arg(m_portPath));
    const QString path = q->pathForName(portName);
    const QString leaf = path.section(QLatin1Char('/'), -1);
    if (portName.isEmpty() || leaf.isEmpty() || leaf == QLatin1String(".") ||
        leaf == QLatin1String(".."))
        return fail(QStringLiteral("недопустимое имя порта \"%1\"").arg(portName));
    if (!portName.contains(QLatin1Char('/'))) {
        const QString dir = path.left(path.size() - leaf.size() - 1);
        // A directory planted by someone else (or a link to one) could let them swap our links.
        const QString problem = PreparePrivateDirectory(dir);
        if (!problem.isEmpty())
            return fail(QStringLiteral("каталог портов ") + problem);
    }
    const QByteArray link = QFile::encodeName(path);
    const QByteArray owner = besideLink(link, ".lock");

    struct stat linkStat = {};
    const bool exists = ::lstat(link.constData(), &linkStat) == 0;
    if (!exists && errno != ENOENT) // a file where a directory of the path should be, say
        return fail(QStringLiteral("%1: %2").arg(path, SystemErrorText(errno)));
    if (!takeOverStale && exists)
        return fail(QStringLiteral("%1 уже существует").arg(path));
    QByteArray oldTarget;
    if (takeOverStale) {
        if (!exists)
            return fail(QStringLiteral("%1 не существует").arg(path));
        oldTarget = readLink(link);
        if (!S_ISLNK(linkStat.st_mode) || linkStat.st_uid != ::geteuid() ||
            !isPortTarget(oldTarget))
            return fail(QStringLiteral("%1 — не ссылка на порт этого пользователя").arg(path));
    }

    int ownerFd = -1;
    bool created = false;
    switch (lockOwnerFile(owner, !takeOverStale, &ownerFd, &created)) {
    case OwnerLock::Taken:
        break;
    case OwnerLock::Busy:
        return fail(QStringLiteral("%1 обслуживает работающий процесс").arg(path));
    case OwnerLock::Missing:
    case OwnerLock::Foreign:
        return fail(QStringLiteral("%1 — не ссылка на порт этого пользователя").arg(path));
    case OwnerLock::Failed:
        return fail(QStringLiteral("не удалось заблокировать %1: %2")
                        .arg(QFile::decodeName(owner), DescriptorErrorText(errno)));
    }
    const auto giveUp = [&](const QString &why) {
        if (created)
            ::unlink(owner.constData());
        ::close(ownerFd);
        return fail(why);
    };
    if (takeOverStale && recordedTarget(ownerFd) != oldTarget)
        return giveUp(
            QStringLiteral("%1 указывает уже не туда, куда его оставил владелец").arg(path));

    QString why;
    std::unique_ptr<PtyDevice> dev = openRawPty(&why);
    if (!dev)
        return giveUp(QStringLiteral("не удалось создать псевдотерминал: %1").arg(why));
    QByteArray target;
    const int nameFd = holdDeviceName(dev->devicePath, &target);
    if (nameFd < 0)
        return giveUp(QStringLiteral("не удалось удержать %1: %2")
                          .arg(QFile::decodeName(dev->devicePath), DescriptorErrorText(errno)));
    const bool linked = takeOverStale ? replaceLink(link, linkStat, target)
                                      : ::symlink(target.constData(), link.constData()) == 0;
    if (!linked) {
        const int err = errno;
        ::close(nameFd);
        return giveUp(QStringLiteral("не удалось создать ссылку %1: %2")
                          .arg(path, QString::fromLocal8Bit(strerror(err))));
    }
    // Written only once the link is in place, so a record always names a link target of ours.
    writeOwnerRecord(ownerFd, target);

    m_portPath = path;
    m_linkPath = link;
    m_ownerPath = owner;
    m_ownerFd = ownerFd;
    m_nameFd = nameFd;
    m_linkTarget = target;
    adoptDevice(std::move(dev));
    return true;
}

void VirtualPortPrivate::release()
{
    // The device is closed first, so a program that has the port open sees its hang-up; then
    // the name goes. Only what is still ours goes: the link may have been replaced behind our
    // back. The descriptor the link names is closed last: its number could be given to a file
    // this process opens next, and the link must never lead there.
    const bool hadDevice = m_dev != nullptr;
    m_dev.reset();
    ++m_generation;
    struct stat st = {};
    if (hadDevice && !m_linkPath.isEmpty() && ::lstat(m_linkPath.constData(), &st) == 0 &&
        S_ISLNK(st.st_mode) && readLink(m_linkPath) == m_linkTarget)
        ::unlink(m_linkPath.constData());
    if (m_nameFd >= 0)
        ::close(m_nameFd);
    m_nameFd = -1;
    m_linkTarget.clear();
    struct stat held = {};
    if (m_ownerFd >= 0 && ::fstat(m_ownerFd, &held) == 0 &&
        ::lstat(m_ownerPath.constData(), &st) == 0 && sameFile(st, held))
        ::unlink(m_ownerPath.constData()); // still under our lock, so no new holder has it
    // The last close of an unlinked file frees it, and on a disk file system that waits for
    // the disk (tens of milliseconds for a switch-off of many channels). The lock it carries
    // guards a name that is gone by now: a later holder makes a new owner file.
    CloseInBackground(m_ownerFd);
    m_ownerFd = -1;
    m_portPath.clear();
    m_linkPath.clear();
    m_ownerPath.clear();
    m_rx.clear();
    m_rxHead = 0;
    m_tx.clear();
    m_txHead = 0;
    m_txAboveMark = false;
}

bool VirtualPortPrivate::relink(const QByteArray &device)
{
    QByteArray target;
    const int nameFd = holdDeviceName(device, &target);
    if (nameFd < 0)
        return false;
    struct stat st = {};
    bool linked = false;
    if (::lstat(m_linkPath.constData(), &st) == 0) {
        linked = S_ISLNK(st.st_mode) && readLink(m_linkPath) == m_linkTarget &&
                 replaceLink(m_linkPath, st, target);
    } else if (errno == ENOENT) {
        linked = ::symlink(target.constData(), m_linkPath.constData()) == 0;
    }
    if (!linked) {
        ::close(nameFd);
        return false;
    }
    writeOwnerRecord(m_ownerFd, target);
    // The old device's name goes only now that the link no longer leads to it.
    ::close(m_nameFd);
    m_nameFd = nameFd;
    m_linkTarget = target;
    return true;
}

QString VirtualPort::defaultPortDirectory()
{
    const QString runtime = UserRuntimeDirectory();
    if (!runtime.isEmpty())
        return runtime + QLatin1String("/linvar");
    return RuntimeFallbackDirectory();
}

void VirtualPort::setPortDirectory(const QString &dir)
{
    d->m_portDirectory = dir;
}

QString VirtualPort::portDirectory() const
{
    return d->m_portDirectory;
}

QString VirtualPort::pathForName(const QString &portName) const
{
    if (portName.contains(QLatin1Char('/')))
        return portName;
    QString dir = d->m_portDirectory.isEmpty() ? defaultPortDirectory() : d->m_portDirectory;
    // A trailing slash would make lstat follow a symbolic link in the directory's place.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir + QLatin1Char('/') + portName;
}

bool VirtualPort::CreatePort(const QString &portName)
{
    return d->claim(portName, false);
}

bool VirtualPort::Attach(const QString &portName)
{
    return d->claim(portName, true);
}

void VirtualPort::Delete()
{
    d->release();
}

QString VirtualPort::portPath() const
{
    return d->m_portPath;
}

QString VirtualPort::errorString() const
{
    return d->m_error;
}
