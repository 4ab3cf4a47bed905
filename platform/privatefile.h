#pragma once

#include "platform/settingserror.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <sys/types.h>

// Private files of the user written safely: what the settings file and the secret key share.
// Each failure throws SettingsError.

// The user's configuration directory: $XDG_CONFIG_HOME, or ~/.config when that is unset or
// not an absolute path (a relative value is invalid and ignored).
QString UserConfigDirectory();
// Creates dir and every missing parent with mode 0700.
void MakePrivateDirs(const QString &dir);
// The user's state directory: $XDG_STATE_HOME, or ~/.local/state when that is unset or not
// an absolute path.
QString UserStateDirectory();
// Where what lives only while the program runs (port links, the one-program lock) goes when
// $XDG_RUNTIME_DIR is unset (su, cron, ssh without a login manager) or relative:
// <state directory>/linvar.
// Unlike a fixed name in /tmp, no other user can make it first; it stays the same from run to
// run, so the port paths that users type into their programs do too.
QString RuntimeFallbackDirectory();
// The user's runtime directory: $XDG_RUNTIME_DIR, or empty when that is unset or not an
// absolute path (a relative value is invalid and ignored).
QString UserRuntimeDirectory();
// Creates dir and its missing parents (mode 0700), then checks with lstat that dir is a real
// directory (no symbolic link) of this user that no other user may write to, and that every
// folder above it up to "/" (along the path given and the one it leads to) is this user's or
// root's and not writable by others (root's with the sticky bit, as /tmp, excepted): none of
// them could swap it. Returns an empty string when it may be used, else the reason, naming
// dir and the folder at fault. A directory that fails is left as it is.
QString PreparePrivateDirectory(const QString &dir);
// Writes all of data to fd, again after a short write or an interruption. False with err set
// when the system refuses (a write that takes nothing counts as ENOSPC).
bool WriteAll(int fd, QByteArrayView data, int &err);
// Why a file that holds a key may not be used: it is another user's, or other users may read
// or write it (a key others may read protects nothing; one they may write could be theirs).
enum class KeyFileFault { None, NotOwn, OpenToOthers };
// The fault of a file of that owner and mode (st_uid, st_mode of its stat).
KeyFileFault KeyFileFaultOf(unsigned owner, unsigned mode);

// Text of a system error number, for messages.
QString SystemErrorText(int err);
// What kind of file a stat mode names, for messages ("канал FIFO", "символьное устройство").
QString FileKindText(mode_t mode);
// Writes size bytes to a new file "<target>.tmp-XXXXXX" beside target, mode 0600 from the
// start, flushed to disk and closed, and returns its name for the caller to publish. On
// failure nothing is left behind and SettingsError says "<target>: не удалось записать <what>:
// ...".
QByteArray WritePrivateTempFile(const QString &target, const char *data, qsizetype size,
                                const QString &what);
// Makes a rename or link in dir reach the disk; a failure is ignored (the data is safe).
void SyncDirectory(const QString &dir);

// Temporary files of WritePrivateTempFile left by a save that never ended (a program killed
// while saving) at least this old are removed at start. A save writes its file within
// moments and renames it; a file younger than this may belong to a save under way in another
// program (one that runs without the one-program lock, or under another runtime directory).
inline constexpr std::chrono::minutes StaleTempFileAge{10};
// Removes, beside target, what saves of target that never ended left: regular files of this
// user named exactly as WritePrivateTempFile names them ("<target>.tmp-" and six letters or
// digits) and last written at least minAge ago. Only names go (a key file's temporary name
// may still be a second name of the key itself). Returns how many were removed; a directory
// that cannot be read removes nothing.
int RemoveStaleTempFiles(const QString &target, std::chrono::seconds minAge);
