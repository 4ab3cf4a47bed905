#pragma once

#include "platform/linesettings.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <cstdint>

// Telnet NVT coding of the data stream and the COM-port control frames that carry the local
// program's line (RFC 854/855, RFC 2217). Pure functions: no I/O, no globals.

inline constexpr unsigned char TelnetIAC = 0xFF;

// Appends data to out with every 0xFF doubled.
void NvtEscape(const char *data, qsizetype count, QByteArray &out);

// Decoder of the incoming stream. Its state carries over from one block to the next, so a
// block boundary anywhere (even between IAC and its second byte) changes nothing.
// IAC IAC gives one 0xFF; IAC followed by a byte below 0xF0 gives that byte; Telnet commands
// (IAC 0xF0..0xFE, with the option byte after WILL/WONT/DO/DONT, and IAC SB ... IAC SE
// as a whole) are consumed and never reach the port.
class NvtDecoder
{
public:
    // Decodes count bytes of in into out (which may be in itself: the output never runs ahead
    // of the input). Returns the number of data bytes written.
    qsizetype decode(const char *in, qsizetype count, char *out);
    // Back to the start of a stream (a new connection).
    void reset()
    {
        m_state = State::Data;
        m_subLength = 0;
        if (m_log)
            m_command.clear();
    }
    // While log is set, every command consumed (IAC and the bytes that belong to it, a whole
    // sub-negotiation included) is appended to it as it ends, for the channel to answer and
    // trace. A sub-negotiation cut short by data or by its length bound is appended as far as
    // it went. Null (the default): nothing is kept.
    void setCommandLog(QList<QByteArray> *log)
    {
        m_log = log;
        m_command.clear();
    }

    // A sub-negotiation longer than this is taken as a broken stream: data flows again
    // instead of being swallowed for ever.
    static constexpr qsizetype MaxSubnegotiation = 4096; // bytes

private:
    enum class State {
        Data,   // -> Iac on 0xFF
        Iac,    // -> Data (data byte or plain command), Option, Sub
        Option, // -> Data after one option byte
        Sub,    // -> SubIac on 0xFF; -> Data past MaxSubnegotiation
        SubIac, // -> Data on SE; -> Sub on an escaped 0xFF; otherwise as Iac
    };
    void keep(unsigned char b)
    {
        if (m_log)
            m_command.append(char(b));
    }
    void commandEnded()
    {
        if (m_log && !m_command.isEmpty())
            m_log->append(m_command);
        if (m_log)
            m_command.clear();
    }
    // The byte after an IAC starts a command: a sub-negotiation under way ends at that IAC
    // (endCutSubnegotiation); otherwise the IAC, not kept while it might have been data, is.
    void startCommand()
    {
        if (m_state == State::SubIac)
            endCutSubnegotiation();
        else
            keep(TelnetIAC);
    }
    // A sub-negotiation ended by another command: logged up to that command's IAC, which
    // starts the next one.
    void endCutSubnegotiation()
    {
        if (!m_log)
            return;
        m_command.chop(1);
        commandEnded();
        keep(TelnetIAC);
    }

    State m_state = State::Data;
    qsizetype m_subLength = 0;
    QList<QByteArray> *m_log = nullptr;
    QByteArray m_command; // the command under way, while m_log is set
};

// RFC 2217 COM-PORT-OPTION commands, by their code as a client sends them.
enum class ComPortCommand : unsigned char {
    SetBaudrate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    PurgeData = 12,
};

// The sub-negotiation IAC SB 44 <command> <value> IAC SE, the value in width bytes (1 to 4),
// big-endian. A value byte 0xFF is doubled, so SET-BAUDRATE is 10 bytes for every usual rate.
QByteArray ComPortFrame(ComPortCommand command, uint32_t value, int width);

inline QByteArray SetBaudrateFrame(uint32_t baud)
{
    return ComPortFrame(ComPortCommand::SetBaudrate, baud, 4);
}

// One frame that tells the far end a property of the port's line.
struct LineFrame {
    const char *name; // the command's name, for the trace: "SET-BAUDRATE"
    uint32_t value;   // the command's value (RFC 2217's numbers)
    QByteArray bytes; // the whole frame
};

// What a connection that has been told nothing yet is taken to have: no speed (so the speed
// is always told), and the stop bits and flow control every port starts with, which are told
// only once a program sets others. A converter that never hears of them sees the bytes it
// always saw.
inline constexpr LineSettings NothingTold{0, LineSettings::StopBits::One,
                                          LineSettings::FlowControl::None};

// The frames that bring a far end that has been told told to line: one per property whose
// value differs, in a fixed order (the speed first); a 0 (data bits and parity left as they
// are) is never sent.
QList<LineFrame> LineFrames(const LineSettings &line, const LineSettings &told);

// The properties that differ between before and line, in words, for the trace: "the speed to
// 19200", "2 stop bits", "flow control to RTS/CTS".
QStringList LineChanges(const LineSettings &before, const LineSettings &line);

// PURGE-DATA for a flush of the local program (PortFlush bits): its input is the data the far
// end's port has received (1), its output what the far end's port has still to send (2).
LineFrame PurgeFrame(unsigned flush);
