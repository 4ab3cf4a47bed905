#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <limits>

// The lines of a channel's traffic trace. Pure functions: bytes and times in, text out.
//
// Every line starts with the local wall-clock time to the microsecond. A block of data is
//
//     2025-03-14 09:26:53.589793 порт->сеть 5 | 48 65 6C 6C 6F | Hello
//     2025-03-14 09:26:53.590410 сеть->порт 127.0.0.1:50212 2 | 4F 4B | OK
//
// direction, then (for a server channel's peer) the peer's address:port, the block's length
// in bytes, its bytes in hex and as text (0x20..0x7E as they are, any other byte as '.').
// A block longer than TraceBytesPerLine goes on over further lines of that many bytes, each
// with the same time, direction and length and "+<offset>" of its first byte:
//
//     2025-03-14 09:26:53.601022 сеть->порт 40 | 30 31 ... | 0123456789abcdefghijklmnopqrstuv
//     2025-03-14 09:26:53.601022 сеть->порт 40 +32 | 77 78 ... | wxyz0123
//
// An event of the link has "--" in the direction's place:
//
//     2025-03-14 09:26:54.000120 -- соединение с 127.0.0.1:1000 установлено

struct ConnectAttempt;

// Which way a block went.
enum class TraceDirection : quint8 {
    ToNetwork, // read from the port (the local program wrote it), sent to the TCP side
    ToPort,    // received from the TCP side, written to the port
};

// Bytes of a block on one line; a longer block continues on the next lines. 32 keeps a line
// within about 190 characters, so a bulk transfer's 64 KiB blocks read as a hex dump.
inline constexpr qsizetype TraceBytesPerLine = 32;

// Microseconds since the epoch, now.
qint64 TraceClock();

// "2025-03-14 09:26:53.589793" for a time in microseconds since the epoch, in local time.
QByteArray FormatTraceTime(qint64 microseconds);

// Appends the lines of one block to out, each ending in '\n'. time: microseconds since the
// epoch; peer: empty, or the address:port of the server channel's peer it came from.
void FormatTraceData(QByteArray &out, qint64 time, TraceDirection direction, QByteArrayView peer,
                     QByteArrayView data);
// The same with the time already formatted (FormatTraceTime), and at most maxLines lines:
// returns how many bytes of data those lines show (data.size() when all fit).
qsizetype FormatTraceDataAt(QByteArray &out, QByteArrayView timeText, TraceDirection direction,
                            QByteArrayView peer, QByteArrayView data,
                            qsizetype maxLines = std::numeric_limits<qsizetype>::max());
// Appends one event line to out, ending in '\n'. The text is written as UTF-8 with its control
// characters escaped (AppendEscapingControls: a line end as \n), so an event is always one line
// and a name from outside cannot forge another.
void FormatTraceEvent(QByteArray &out, qint64 time, const QString &text);
void FormatTraceEventAt(QByteArray &out, QByteArrayView timeText, QByteArrayView utf8);

// Text of the events, shared by the engine and its tests.

// "127.0.0.1:5000", "[::1]:5000"; an IPv4-mapped IPv6 address in its IPv4 form.
QString TraceEndpoint(const QHostAddress &address, quint16 port);
// "host:port" for a configured host name or address.
QString TraceEndpoint(const QString &host, quint16 port);
// The CONN line as sent, with the secret word masked: "Mirvo: отправлено \"CONN 7530 ******\"".
// The mask has a fixed length, so it does not give away the word's length either.
QString TraceConnLine(int32_t converterSN);
// The relay's answer as text (bytes outside 0x20..0x7E as '.'), in quotes, with the status it
// gives: "Mirvo ответил \"OK\": Converter Connected".
QString TraceRelayReply(const QByteArray &block);
// A time span: "10 s", or "300 ms" where it is not whole seconds.
QString TraceSpan(std::chrono::milliseconds span);
// A connect to host:port came up: "connected to converter.local:1000 (192.0.2.7)". The address
// is named where host is a name, with the addresses tried before it and why each failed:
// "(192.0.2.7; tried first: 192.0.2.6: no answer within 10 s)". attempts: the link's.
QString TraceConnected(const QString &host, quint16 port, const QList<ConnectAttempt> &attempts);
// A connect to host:port failed: "cannot connect to 192.0.2.6:1000: Connection refused", or for
// a name each address tried and why: "cannot connect to converter.local:1000: 192.0.2.6: no
// answer within 10 s; 192.0.2.7: Connection refused". why: the link's error, told where no
// address was tried (a name without addresses).
QString TraceConnectFailed(const QString &host, quint16 port, const QList<ConnectAttempt> &attempts,
                           const QString &why);
// The relay left the CONN line unanswered for the deadline: "relay: no answer within 10 s".
QString TraceRelaySilent(std::chrono::milliseconds deadline);
// A Telnet command received and consumed, not passed to the port: its bytes in hex and a
// name: "получена команда NVT: FF FB 01 (WILL ECHO)".
QString TraceNvtCommand(const QByteArray &command);
// The summary that ends a monitor batch with lines left out.
QString TraceLeftOut(qint64 blocks, qint64 bytes, qint64 events);
