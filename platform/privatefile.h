#pragma once

#include "platform/settingserror.h"

#include <QByteArray>
#include <QString>

// Private files of the user written safely: what the settings file and the secret key share.
// Each failure throws SettingsError.

// The user's configuration directory: $XDG_CONFIG_HOME, or ~/.config when that is unset or
// not an absolute path (a relative value is invalid and ignored).
QString UserConfigDirectory();
// Creates dir and every missing parent with mode 0700.
void MakePrivateDirs(const QString &dir);
// Text of a system error number, for messages.
QString SystemErrorText(int err);
// Writes size bytes to a new file "<target>.tmp-XXXXXX" beside target, mode 0600 from the
// start, flushed to disk and closed, and returns its name for the caller to publish. On
// failure nothing is left behind and SettingsError says "<target>: cannot write <what>: ...".
QByteArray WritePrivateTempFile(const QString &target, const char *data, qsizetype size,
                                const QString &what);
// Makes a rename or link in dir reach the disk; a failure is ignored (the data is safe).
void SyncDirectory(const QString &dir);
