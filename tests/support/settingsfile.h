#pragma once

#include <QByteArray>
#include <QString>

// A settings file as a user writes it by hand or an earlier run left it, in pieces a test
// joins: the whole file around the global key's values, a channel's key, and one value line
// of each stored type, with the line ends the program writes (CR LF). A value the program
// cannot read (another type, a broken line) is written out by the test as the line it is.
//
//     writeFile(path, settingsText(textValue("PortDirectory", ports) +
//                                      textValue("CreateOnStartUp", "1"),
//                                  channelKey(1, dwordValue("Enabled", 1))));

// The first line of every settings file and the empty line after it.
inline constexpr char SettingsHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// The whole file: the header, the global key with globalValues (value lines), then
// channelKeys (channelKey pieces, in the order given).
QByteArray settingsText(const QByteArray &globalValues, const QByteArray &channelKeys = {});

// Channel number's key (1: "VCP[1]") with values (value lines), and the empty line after it.
QByteArray channelKey(int number, const QByteArray &values);

// The line "name"="text", with "\" and "\"" in text escaped as the file wants them.
QByteArray textValue(const char *name, const QByteArray &text);
QByteArray textValue(const char *name, const QString &text);
QByteArray textValue(const char *name, const char *text);

// The line "name"=dword:xxxxxxxx (eight hex digits).
QByteArray dwordValue(const char *name, quint32 value);
