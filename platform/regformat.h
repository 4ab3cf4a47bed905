#pragma once

#include "platform/regfile.h"
#include "platform/settingserror.h"

#include <QByteArray>
#include <QString>

// The text form of a RegistryFile: the format of a Windows registry export
// ("Windows Registry Editor Version 5.00", "@" for a key's default value), and the reading,
// atomic writing and setting aside of a file in it.

// A settings file whose text is not a registry export; the message reads "path:line: reason".
class SettingsParseError : public SettingsError
{
public:
    SettingsParseError(const QString &path, int line, const QString &reason);
    QString path() const { return m_path; }
    int line() const { return m_line; } // 1-based; 0 when the whole file is at fault

private:
    QString m_path;
    int m_line = 0;
};

// The largest settings file that is read. A larger one is nobody's hand-edited settings: it
// is refused before it is read, so neither its parse nor its memory grows with it, and a
// save leaves it as it is rather than replacing it.
inline constexpr qint64 SettingsFileBound = 1024 * 1024;

// Reads and parses a file. A missing file is an empty model. Throws SettingsError when the
// file cannot be read or holds more than SettingsFileBound bytes (the message says so),
// SettingsParseError when it cannot be parsed. Parsing takes time in proportion to the
// file's size.
RegistryFile LoadRegistryFile(const QString &path);
// Parses file bytes: UTF-8 with or without a byte-order mark, or UTF-16LE with one.
// pathForMessages is only used in error messages. Throws SettingsParseError.
RegistryFile ParseRegistryText(const QByteArray &bytes, const QString &pathForMessages);
// The file text: UTF-8 without byte-order mark, CRLF line ends, keys in tree order, values in
// the order they were first set.
QByteArray RegistryText(const RegistryFile &model);
// Writes RegistryText(model) to path atomically: a temporary file in the same directory,
// flushed to disk and renamed over the old one, mode 0600. Missing directories are created
// with mode 0700. On failure the old file is untouched and no temporary file is left behind.
// Throws SettingsError.
void SaveRegistryFile(const RegistryFile &model, const QString &path);
// Renames an unreadable file out of the way to "<path>.bad-<timestamp>" so that a save does
// not destroy what the user had. Returns the new name. Throws SettingsError.
QString SetAsideRegistryFile(const QString &path);
