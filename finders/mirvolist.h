#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

inline constexpr quint16 RelayListPort = 25001;

// The listing request: "LIST " and the secret word in Windows-1251, with no terminator.
QByteArray RelayListRequest(const QString &secretWord);

// What the relay's answer to a listing request holds.
struct RelayListing {
    bool accepted = false;              // the text contains "LIST"
    QList<qint32> serials;              // in reply order, up to the first bad token
    std::optional<QByteArray> badToken; // the token that stopped the list, if any
};

// Reads a listing reply: the text ends at its first zero byte; it is accepted when it
// contains "LIST". It is split at blanks (runs of blanks are one separator), the first token
// is skipped, and every further token must be hexadecimal digits (no prefix, leading zeros
// allowed) of a value below 2^32, listed as that value taken as a signed 32-bit number.
// The first token that is not stops the list there and is returned as badToken. Linear in
// the size of reply.
RelayListing ParseRelayListing(const QByteArray &reply);

// The user's message for a token that is not a serial number (long tokens shortened).
QString BadSerialMessage(const QByteArray &token);
