#pragma once

#include <QString>

// The session's autostart entry of this program: an XDG desktop entry
// "${XDG_CONFIG_HOME:-$HOME/.config}/autostart/linvar.desktop" that the desktop starts with
// every session. Entries carry a key of ours ("X-Linvar-Autostart=true"); a file at that
// place without it belongs to the user or to another tool and is never changed or removed.

// Quotes one argument (here: the program's path) for the Exec key of a desktop entry, as
// the Desktop Entry Specification requires, ready to be written into the file: enclosed in
// double quotes when it holds a reserved character, with '"', '`', '$' and '\' escaped inside
// the quotes, '%' doubled, and the value-level escapes (\\, \n, \t, \r) applied last.
QString DesktopExecQuote(const QString &argument);

// What WriteAutostartEntry and RemoveAutostartEntry did.
enum class AutostartResult {
    Written, // our entry now starts the given program
    Removed, // our entry was there and is gone
    Absent,  // there was no entry: nothing to do
    Foreign, // the file at that place is not ours and was left as it is
};

// Path of the entry: $XDG_CONFIG_HOME/autostart/linvar.desktop, or ~/.config/... when the
// variable is unset or not absolute.
QString AutostartEntryPath();

// Writes our entry at path, starting executable (a full path), in one step (a temporary file
// renamed over the old one), creating the directory when it is missing. An earlier entry of
// ours is replaced, so a moved program is found; a foreign one is left (Foreign).
// Throws SettingsError when the directory or the file cannot be written.
AutostartResult WriteAutostartEntry(const QString &path, const QString &executable);

// Removes our entry at path: Removed, Absent when there is no file, Foreign when the file is
// not ours (left in place). Throws SettingsError when it cannot be read or removed.
AutostartResult RemoveAutostartEntry(const QString &path);

// True when the file at path is an entry of ours.
bool IsOurAutostartEntry(const QString &path);
