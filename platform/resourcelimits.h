#pragma once

#include <QString>

#include <sys/resource.h>

// The limits of the kernel that many ports run into, and the texts that name them.

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard one, so that a few
// hundred ports (each a pseudo-terminal, its name, its owner file and a socket) fit under
// the 1,024 that a desktop session gives by default. The program's descriptors are only
// ever watched through poll and epoll, never select, so numbers above 1,024 are safe. Returns
// the soft limit in place afterwards.
rlim_t RaiseOpenFileLimit();

// Why a descriptor could not be had, errno err: the system's text, and for the two limits
// of descriptors which limit it is and where the process stands ("открыто 1024 дескрипторов
// при пределе 1024 (RLIMIT_NOFILE)").
QString DescriptorErrorText(int err);
// Why an inotify instance could not be made (inotify_init1): EMFILE there is the user's
// limit of instances (fs.inotify.max_user_instances), not of descriptors.
QString InotifyInstanceErrorText(int err);
// Why an inotify watch could not be added: ENOSPC is the user's limit of watches
// (fs.inotify.max_user_watches).
QString InotifyWatchErrorText(int err);

// Pure: the text for a limit reached: reason, then in brackets what is counted against it
// (used < 0: not known) and the limit by its name.
QString LimitReachedText(const QString &reason, const QString &what, long long used,
                         long long limit, const QString &limitName);
