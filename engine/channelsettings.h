#pragma once

#include "engine/vcpchannel.h"
#include "platform/regstore.h"

#include <QByteArray>
#include <QString>

class QTimer;

// Program-wide settings, all in the global key "Software\Tamrisk\linvar".
struct GlobalSettings {
    bool Minimize = false;
    bool AutoRun = false;
    bool CreateOnStartUp = false;
    QString RelayHostName = QStringLiteral("localhost"); // REG_SZ "RelayHostName"
    QByteArray DefaultSecretWord = "MOLVAK";             // REG_SZ "DefaultSecretWord", Windows-1251
    QString PortDirectory; // REG_SZ "PortDirectory"; empty: VirtualPort::defaultPortDirectory()
};

// Path of the per-user settings file (RegistryFile default path).
QString SettingsFilePath();

// Reads the global key "Software\Tamrisk\linvar": RelayHostName, DefaultSecretWord, PortDirectory
// (defaults above), then Minimize, AutoRun, CreateOnStartUp in that order. Creates the key in
// the file when it is missing. Throws SettingsError.
GlobalSettings LoadGlobalSettings(const QString &file);

// Writes one of the three options ("Minimize", "AutoRun", "CreateOnStartUp") at once as the
// string "0"/"1" (a boolean write). Throws SettingsError, also for any other name.
void WriteGlobalOption(const QString &file, const QString &name, bool value);

// Writes RelayHostName into the global key at once. Throws SettingsError.
void WriteRelayHostName(const QString &file, const QString &host);

// Binds the references, zeroes Status and counters, reads the twelve values of VCP[index+1]
// in table order. Throws SettingsError; fields read before the failure keep their new values.
// Creates the key in the file when it is missing (the file is written back then).
void LoadChannelSettings(VcpChannel &channel, int index, VirtualPort *port, ClientLink *client,
                         PeerListener *server, QTimer *timer, const QString &file,
                         const QByteArray &defaultSecretWord);

// Writes the twelve persistent fields to VCP[index+1] with the types of the table. Throws
// SettingsError; values written before a failure are still saved. An unreadable file is set
// aside under another name and replaced.
void SaveChannelSettings(const VcpChannel &channel, int index, const QString &file);
