#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

// Status of a channel's client link; the legal moves are noted beside each code.
enum LinkStatus : int32_t {
    LinkWaiting = 0,    // -> 1 on start (client role); a server channel stays here
    LinkConnecting = 1, // -> 2 or 4 on connect, -> 3 on error or past the connect deadline
    LinkConnected = 2,  // -> 3 on error or close
    LinkError = 3,      // -> 1 when the reconnect tick reopens the link
    LinkTryConverter =
        4, // -> 5, 6, 7, 8 on the relay's answer; -> 3 on error, close or no answer in time
    LinkConverterConnected = 5, // -> 3 on error or close
    LinkConverterNotFound = 6,  // -> 4 on the next tick (CONN line again)
    LinkConverterBusy = 7,      // -> 4 on the next tick
    LinkUnknownAnswer = 8,      // -> 4 on the next tick
};
// Any status -> 0 when the channel is switched off; any -> 3 on an error or close.

// Display text of a status code; empty for a code outside 0..8.
QString LinkStatusText(int32_t status);

// The relay handshake request: "CONN ", the serial number as unsigned upper-case hex of at
// least four digits, one space, the secret word; no terminator.
QByteArray ConnLine(int32_t converterSN, const QByteArray &secretWord);

// Status that the relay's answer block gives: the text up to its first zero byte is searched,
// case-sensitive, for "OK" (5), then "BUSY" (7), then "NONE" (6); anything else gives 8.
LinkStatus ClassifyRelayReply(const QByteArray &block);

// A block that came while the relay's answer was awaited, taken apart. The relay ends its
// answer with a line end and the converter's first bytes may follow in the same segment:
// the answer runs to the first LF after its text (line ends before the text are part of it);
// what follows is data for the port when that answer is OK (ClassifyRelayReply), and is
// dropped with any other answer, which joins nothing. A block with no line end after its
// text is all answer.
struct RelayReplyParts {
    QByteArrayView answer;
    QByteArrayView data; // the converter's first bytes; empty when there are none
};
RelayReplyParts SplitRelayReply(QByteArrayView block);
