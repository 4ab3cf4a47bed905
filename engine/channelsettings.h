#pragma once

#include "engine/vcpchannel.h"
#include "platform/regstore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// How many channels the program keeps (REG_DWORD "ChannelCount" of the global key).
struct ChannelCountRange {
    static constexpr int Default = 2;
    static constexpr int Min = 2;
    static constexpr int Max = 32;
};

// Program-wide settings, all in the global key "Software\Tamrisk\linvar".
struct GlobalSettings {
    bool Minimize = false;
    bool AutoRun = false;
    bool CreateOnStartUp = false;
    QString RelayHostName = QStringLiteral("localhost"); // REG_SZ "RelayHostName"
    QByteArray DefaultSecretWord = "MOLVAK";             // REG_SZ "DefaultSecretWord", Windows-1251
    QString PortDirectory; // REG_SZ "PortDirectory"; empty: VirtualPort::defaultPortDirectory()
    int ChannelCount = ChannelCountRange::Default; // REG_DWORD "ChannelCount", Min..Max
};

// Path of the per-user settings file (RegistryFile default path).
QString SettingsFilePath();

// Loads take what they can: a value that cannot be read (a type the read cannot take, a
// protected word whose key file is missing or another) takes its default, and every value does
// when the file cannot be read or parsed; a write-back of a newly made key that fails changes
// nothing read. Each such error is appended to problems (when given) as a message naming the
// file, the key and the value. Loads never throw and never write over a stored value.

// Reads the program's own values of the global key "Software\Tamrisk\linvar": RelayHostName,
// DefaultSecretWord, PortDirectory, ChannelCount, in that order (defaults above). Creates the key
// when missing. A ChannelCount outside ChannelCountRange takes the nearest bound and is reported
// as a value that cannot be read.
void LoadOwnGlobals(GlobalSettings &g, const QString &file, QStringList *problems = nullptr);
// Reads the three options Minimize, AutoRun, CreateOnStartUp of the global key, in that order.
void LoadGlobalOptions(GlobalSettings &g, const QString &file, QStringList *problems = nullptr);
// LoadOwnGlobals, then LoadGlobalOptions, into a fresh record.
GlobalSettings LoadGlobalSettings(const QString &file, QStringList *problems = nullptr);

// Writes one of the three options ("Minimize", "AutoRun", "CreateOnStartUp") at once as the
// string "0"/"1" (a boolean write). Throws SettingsError, also for any other name.
void WriteGlobalOption(const QString &file, const QString &name, bool value);

// Writes RelayHostName into the global key at once. Throws SettingsError.
void WriteRelayHostName(const QString &file, const QString &host);

// Writes ChannelCount (REG_DWORD) into the global key at once. Throws SettingsError.
void WriteChannelCount(const QString &file, int count);

// Reads the thirteen values of VCP[index+1] in table order, each falling back to its default
// on its own error (see above), and returns them as a record of values (the channel that
// takes them keeps its own components). Creates the key in the file when it is missing (the file is
// written back then).
VcpChannel LoadChannelSettings(int index, const QString &file, const QByteArray &defaultSecretWord,
                               QStringList *problems = nullptr);

// Writes the thirteen persistent fields to VCP[index+1] with the types of the table. Throws
// SettingsError; values written before a failure are still saved. An unreadable file is set
// aside under another name and replaced.
void SaveChannelSettings(const VcpChannel &channel, int index, const QString &file);

// The record of channel index as it is before anything is stored: "COM" + (index + 6), a
// direct client of 192.168.1.(100 + index):1000, server port 5000 + index, 4 peers, the given
// secret word (channel 1: "COM6", 192.168.1.100, 5000; channel 2: "COM7", .101, 5001; ...).
VcpChannel DefaultChannelSettings(int index, const QByteArray &defaultSecretWord);

// Writes a new settings file that lists ChannelCount, every value of the first two channels
// and the options with its default, so that a user who edits it by hand finds every name. The
// secret words are left out: stored, they would be protected and unreadable by hand, and without
// them each channel takes DefaultSecretWord. Throws SettingsError.
void WriteFirstSettingsFile(const QString &file);
