#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The request every converter on the network answers, and where it goes.
inline constexpr char ConverterSearchRequest[] = "SEEK T481QX";
inline constexpr quint16 ConverterSearchPort = 9000; // converters listen here
inline constexpr quint16 SearchReplyPort = 14000;    // we send from and listen on this port

// What one converter's reply says, read the way the converters' own search tool reads it.
struct ConverterReply {
    QString serial;
    QString port1;
    QString port2;
};

// Reads a reply datagram: the text ends at its first zero byte; without "T481QX" in it there
// is nothing (nullopt). Each value is taken after its key (" SN", " L1_Port", " L2_Port",
// searched one after another, each in what the previous step left) and ends at the next
// blank; a value that no blank follows is empty. As the converters' tool does, only the
// key's first two characters past the blank of " SN" are dropped, so the character after
// "SN" is part of the serial, while one character (the '=') is dropped after the port keys;
// a missing key counts as found at the very start. Bytes are Windows-1251.
std::optional<ConverterReply> ParseConverterReply(const QByteArray &datagram);

// The two list lines for a reply from sender ("address:port1 (S/N:serial)", then port 2),
// or none when the datagram is not a converter's reply.
QStringList ConverterReplyLines(const QString &sender, const QByteArray &datagram);

// A list line taken apart for "Select": the address is what comes before the first ':'
// (empty without one); the port is what follows that ':' up to the next blank (empty when no
// blank follows).
struct FoundEntry {
    QString address;
    QString port;
};
FoundEntry SplitFoundEntry(const QString &line);
