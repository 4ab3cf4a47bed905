// VirtualPort on Linux: owning a port's name. The link at the port's path, the hidden owner
// file beside it and the lock on that file decide who serves a name; the pseudo-terminal
// behind the link and its byte path are in ptyport_unix.cpp.

#include "platform/privatefile.h"
#include "platform/virtualport.h"
#include "platform/virtualport_p.h"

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

bool isPtsPath(const QByteArray &target)
{
    static constexpr char prefix[] = "/dev/pts/";
    if (!target.startsWith(prefix) || target.size() == qsizetype(sizeof prefix) - 1)
        return false;
    return std::all_of(target.cbegin() + sizeof prefix - 1, target.cend(),
                       [](char c) { return c >= '0' && c <= '9'; });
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

// Record: "<pid>\n<device>\n". The device tells a later Attach which link target was ours.
bool writeOwnerRecord(int fd, const QByteArray &device)
{
    const QByteArray record = QByteArray::number(::getpid()) + '\n' + device + '\n';
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, record.constData(), size_t(record.size()), 0) == record.size();
}

QByteArray recordedDevice(int fd)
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
        return fail(QStringLiteral("this object already holds %1").arg(m_portPath));
    const QString path = q->pathForName(portName);
    const QString leaf = path.section(QLatin1Char('/'), -1);
    if (portName.isEmpty() || leaf.isEmpty() || leaf == QLatin1String(".") ||
        leaf == QLatin1String(".."))
        return fail(QStringLiteral("invalid port name \"%1\"").arg(portName));
    if (!portName.contains(QLatin1Char('/'))) {
        const QString dir = path.left(path.size() - leaf.size() - 1);
        // A directory planted by someone else (or a link to one) could let them swap our links.
        const QString problem = PreparePrivateDirectory(dir);
        if (!problem.isEmpty())
            return fail(QStringLiteral("port directory ") + problem);
    }
    const QByteArray link = QFile::encodeName(path);
    const QByteArray owner = besideLink(link, ".lock");

    struct stat linkStat = {};
    const bool exists = ::lstat(link.constData(), &linkStat) == 0;
    if (!exists && errno != ENOENT) // a file where a directory of the path should be, say
        return fail(QStringLiteral("%1: %2").arg(path, SystemErrorText(errno)));
    if (!takeOverStale && exists)
        return fail(QStringLiteral("%1 already exists").arg(path));
    QByteArray oldTarget;
    if (takeOverStale) {
        if (!exists)
            return fail(QStringLiteral("%1 does not exist").arg(path));
        oldTarget = readLink(link);
        if (!S_ISLNK(linkStat.st_mode) || linkStat.st_uid != ::geteuid() || !isPtsPath(oldTarget))
            return fail(QStringLiteral("%1 is not a port link of this user").arg(path));
    }

    int ownerFd = -1;
    bool created = false;
    switch (lockOwnerFile(owner, !takeOverStale, &ownerFd, &created)) {
    case OwnerLock::Taken:
        break;
    case OwnerLock::Busy:
        return fail(QStringLiteral("%1 is served by a running process").arg(path));
    case OwnerLock::Missing:
    case OwnerLock::Foreign:
        return fail(QStringLiteral("%1 is not a port link of this user").arg(path));
    case OwnerLock::Failed:
        return fail(QStringLiteral("cannot lock %1: %2")
                        .arg(QFile::decodeName(owner), QString::fromLocal8Bit(strerror(errno))));
    }
    const auto giveUp = [&](const QString &why) {
        if (created)
            ::unlink(owner.constData());
        ::close(ownerFd);
        return fail(why);
    };
    if (takeOverStale && recordedDevice(ownerFd) != oldTarget)
        return giveUp(QStringLiteral("%1 no longer points where its holder left it").arg(path));

    std::unique_ptr<PtyDevice> dev = openRawPty();
    if (!dev)
        return giveUp(QStringLiteral("cannot make a pseudo-terminal: %1")
                          .arg(QString::fromLocal8Bit(strerror(errno))));
    const bool linked = takeOverStale
                            ? replaceLink(link, linkStat, dev->devicePath)
                            : ::symlink(dev->devicePath.constData(), link.constData()) == 0;
    if (!linked)
        return giveUp(QStringLiteral("cannot link %1: %2")
                          .arg(path, QString::fromLocal8Bit(strerror(errno))));
    // Written only once the link is in place, so a record always names a link target of ours.
    writeOwnerRecord(ownerFd, dev->devicePath);

    m_portPath = path;
    m_linkPath = link;
    m_ownerPath = owner;
    m_ownerFd = ownerFd;
    adoptDevice(std::move(dev));
    return true;
}

void VirtualPortPrivate::release()
{
    // The device is closed first, so a program that has the port open sees its hang-up; then
    // the name goes. Only what is still ours goes: the link may have been replaced behind our
    // back. A link must not outlive its device: the kernel gives the number to the next
    // terminal opened, and a program opening the name would talk to that terminal.
    const QByteArray device = m_dev ? m_dev->devicePath : QByteArray();
    m_dev.reset();
    ++m_generation;
    struct stat st = {};
    if (!m_linkPath.isEmpty() && !device.isEmpty() && ::lstat(m_linkPath.constData(), &st) == 0 &&
        S_ISLNK(st.st_mode) && readLink(m_linkPath) == device)
        ::unlink(m_linkPath.constData());
    struct stat held = {};
    if (m_ownerFd >= 0 && ::fstat(m_ownerFd, &held) == 0 &&
        ::lstat(m_ownerPath.constData(), &st) == 0 && sameFile(st, held))
        ::unlink(m_ownerPath.constData()); // still under our lock, so no new holder has it
    if (m_ownerFd >= 0)
        ::close(m_ownerFd);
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
    struct stat st = {};
    bool linked = false;
    if (::lstat(m_linkPath.constData(), &st) == 0) {
        linked = S_ISLNK(st.st_mode) && readLink(m_linkPath) == m_dev->devicePath &&
                 replaceLink(m_linkPath, st, device);
    } else if (errno == ENOENT) {
        linked = ::symlink(device.constData(), m_linkPath.constData()) == 0;
    }
    if (!linked)
        return false;
    writeOwnerRecord(m_ownerFd, device);
    return true;
}

QString VirtualPort::defaultPortDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime + QLatin1String("/linvar");
    return RuntimeFallbackDirectory();
}

void VirtualPort::setPortDirectory(const QString &dir)
{
    d->m_portDirectory = dir;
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
