#pragma once

#include "platform/settingserror.h"

#include <QByteArray>
#include <QString>

// Protection of a stored secret word for the current user: libsodium's secretbox
// (XSalsa20-Poly1305) with a random key kept in a file of mode 0600 beside the settings file.
// The protected form is the 24-byte nonce followed by the ciphertext with its 16-byte tag.
// It keeps the word out of a settings file copied or shown alone; whoever can read the user's
// files reads the key too. A key file that is not the user's own, or that other users may
// read or write, is refused (SettingsError), never used nor replaced.

// Path of the key file for a settings file: "secret.key" in the same directory.
QString SecretKeyPath(const QString &settingsFile);

// Encrypts plain under the key in keyFile, creating the key file (atomically, mode 0600, its
// directory 0700) when it does not exist yet. Throws SettingsError when the key cannot be made
// or read.
QByteArray ProtectSecret(const QByteArray &plain, const QString &keyFile);

// Decrypts a protected form made by ProtectSecret with the same key file. Never creates a
// key. Throws SettingsError when the key file is missing or damaged, or when the data is not
// a protected form made with this key.
QByteArray UnprotectSecret(const QByteArray &blob, const QString &keyFile);
