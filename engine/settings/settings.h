#pragma once

#include "engine/settings/valuetable.h"
#include "platform/regstore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// How many channels the program keeps (REG_DWORD "ChannelCount" of the global key).
struct ChannelCountRange {
    static constexpr int Default = 2;
    static constexpr int Min = 2;
    static constexpr int Max = 256;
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
// protected word whose key file is missing or another, a number outside its bound) takes its
// default, and every value does when the file cannot be read, is too large or cannot be
// parsed. Each such error is appended to problems (when given) as a message naming the file,
// and the key and the value where there is one. Loads never throw and never write the file.

// Everything the settings file says, from one read of it.
struct SettingsRead {
    GlobalSettings globals;
    // The records of the first globals.ChannelCount channels (or more, see ReadSettings),
    // index 0 for VCP[1]; a channel without a section takes the defaults of its number.
    std::vector<VcpChannel> channels;
    // In the order read: the program's own global values (RelayHostName, DefaultSecretWord,
    // PortDirectory, ChannelCount), each channel's values in table order, the three options.
    QStringList problems;
    bool exists = false; // the file was there (a missing one reads as every default, unreported)
    // Why the file could not be read, was too large or could not be parsed (every value took
    // its default; problems says it too); empty when it was read.
    QString unreadable;
    // Keys the channels and the options read that have no section in the file: the global key
    // and VCP[n] (full paths); a start-up makes them (MakeSettingsKeys), a reload does not.
    QStringList missingKeys;
};

// Reads and parses the file once and returns the globals, the channels up to ChannelCount
// (at least atLeast of them: a reload reads the sections of channels it keeps beyond a lowered
// count too) and every problem met; never writes it. The one load of a start-up or a reload.
SettingsRead ReadSettings(const QString &file, int atLeast = 0);

// The global values alone (ReadSettings' globals), into a fresh record.
GlobalSettings LoadGlobalSettings(const QString &file, QStringList *problems = nullptr);

// Makes each of the keys (full paths) that is missing, as empty sections, and writes the file
// when one was made. Throws SettingsError (a file that cannot be read or parsed is left as it
// is).
void MakeSettingsKeys(const QString &file, const QStringList &keys);

// Writes one of the three options ("Minimize", "AutoRun", "CreateOnStartUp") at once as the
// string "0"/"1" (a boolean write). Throws SettingsError, also for any other name.
void WriteGlobalOption(const QString &file, const QString &name, bool value);

// Writes RelayHostName into the global key at once. Throws SettingsError.
void WriteRelayHostName(const QString &file, const QString &host);

// Writes ChannelCount (REG_DWORD) into the global key at once. Throws SettingsError.
void WriteChannelCount(const QString &file, int count);

// Reads the values of VCP[index+1] in table order (ChannelValues), each falling back to its
// default on its own error (see above), and returns them as a record of values (the channel
// that takes them keeps its own components). Reads the file once; never writes it.
VcpChannel LoadChannelSettings(int index, const QString &file, const QByteArray &defaultSecretWord,
                               QStringList *problems = nullptr);

// Writes the stored values to VCP[index+1] with the types of the table, in its order. Throws
// SettingsError; values written before a failure are still saved. An unparsable file is set
// aside under another name and replaced; a file that cannot be read or is too large is left as
// it is and the save fails.
void SaveChannelSettings(const VcpChannel &channel, int index, const QString &file);

// The record of channel index as it is before anything is stored (the table's defaults):
// "COM" + (index + 6), a direct client of 192.168.1.(100 + index):1000, server port
// 5000 + index, 4 peers, the given secret word (channel 1: "COM6", 192.168.1.100, 5000;
// channel 2: "COM7", .101, 5001; ...; the address counts on past .255: channel 157 has
// 192.168.2.0).
VcpChannel DefaultChannelSettings(int index, const QByteArray &defaultSecretWord);

// Writes a new settings file that lists ChannelCount, every value of the first two channels
// and the options with its default, so that a user who edits it by hand finds every name. The
// secret words are left out: stored, they would be protected and unreadable by hand, and without
// them each channel takes DefaultSecretWord. Throws SettingsError.
void WriteFirstSettingsFile(const QString &file);

// A file of channels' settings to take elsewhere (the list's "Экспорт..."): the section
// VCP[n] of each channel given (its number from 0 and its record) in the settings file's
// format, every value but the secret words, which are left out so that the file can be sent
// and shown (the key that protects them stays with the settings). An existing file at that
// path is replaced. Throws SettingsError.
void ExportChannelSettings(const std::vector<std::pair<int, VcpChannel>> &channels,
                           const QString &file);

// What such a file holds: the number (from 0) and record of each channel section in it, in
// their order, every value read as a load reads it (one that cannot be read takes its
// default and is in problems), the secret words never read (they are left at the defaults of
// their number: an import keeps each channel's own). unreadable: why the file could not be
// read at all; empty when it was.
struct ChannelExport {
    std::vector<std::pair<int, VcpChannel>> channels;
    QStringList problems;
    QString unreadable;
};
ChannelExport ReadChannelExport(const QString &file, const QByteArray &defaultSecretWord);
