#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// Telnet as this program speaks it (RFC 854/855): the bytes, the NVT escaping of the data
// stream and its decoder, the commands the decoder hands over taken apart, and the option
// negotiation this program answers with. Pure: no I/O, no globals.
//
// The negotiation follows RFC 1143's rules against loops. This program never asks for an
// option itself (a converter that never negotiates sees the same bytes as ever); it agrees,
// either way, to BINARY (RFC 856: its data is 8 bits anyway) and COM-PORT-OPTION (RFC 2217),
// and refuses every other option, once per connection.

namespace Telnet
{
inline constexpr uint8_t SE = 0xF0; // also the first command byte after IAC
inline constexpr uint8_t SB = 0xFA;
inline constexpr uint8_t WILL = 0xFB;
inline constexpr uint8_t WONT = 0xFC;
inline constexpr uint8_t DO = 0xFD;
inline constexpr uint8_t DONT = 0xFE;
inline constexpr uint8_t IAC = 0xFF;

inline constexpr uint8_t Binary = 0;
inline constexpr uint8_t Echo = 1;
inline constexpr uint8_t SuppressGoAhead = 3;
inline constexpr uint8_t ComPortOption = 44;
} // namespace Telnet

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
            keep(Telnet::IAC);
    }
    // A sub-negotiation ended by another command: logged up to that command's IAC, which
    // starts the next one.
    void endCutSubnegotiation()
    {
        if (!m_log)
            return;
        m_command.chop(1);
        commandEnded();
        keep(Telnet::IAC);
    }

    State m_state = State::Data;
    qsizetype m_subLength = 0;
    QList<QByteArray> *m_log = nullptr;
    QByteArray m_command; // the command under way, while m_log is set
};

// One command the decoder consumed.
struct TelnetCommand {
    enum class Kind : uint8_t {
        Negotiation,    // IAC WILL/WONT/DO/DONT option
        Subnegotiation, // IAC SB option ... IAC SE, whole
        Other,          // any other command; also a sub-negotiation cut short (never acted on)
    };
    Kind kind = Kind::Other;
    uint8_t verb = 0;   // the byte after IAC (0 when there is none)
    uint8_t option = 0; // Negotiation, Subnegotiation
    QByteArray payload; // Subnegotiation: the bytes after the option, each IAC IAC as one 0xFF
};

// Takes apart the bytes of one command as the decoder logs them. Anything that is not a whole
// negotiation or a whole sub-negotiation is Other.
TelnetCommand ParseTelnetCommand(QByteArrayView bytes);

// "WILL COM-PORT-OPTION", "DONT ECHO", "SB COM-PORT-OPTION", "NOP": a command in words, for the
// trace; an option without a name by its number ("DO 24").
QString TelnetCommandName(QByteArrayView bytes);

// Where one side of one option stands.
enum class OptionState : uint8_t {
    No,      // -> Yes: the far end asked and we agreed; -> Refused: it asked and we refused
    Yes,     // -> No: the far end turned it off (acknowledged once)
    Refused, // asked for and refused: a repeated request is not answered again
};

// The negotiation of one connection. "Local" is what this program does (the far end's DO and
// DONT ask it), "remote" what the far end does (its WILL and WONT).
class TelnetNegotiation
{
public:
    // The answer to one WILL, WONT, DO or DONT received for option: the three bytes to send
    // (IAC, verb, option), or empty when nothing is due: a request for what already holds, a
    // refusal of what is off, a request refused before, or a verb that is none of the four.
    // Updates the option's state.
    QByteArray answer(uint8_t verb, uint8_t option);
    OptionState local(uint8_t option) const { return m_local[option]; }
    OptionState remote(uint8_t option) const { return m_remote[option]; }
    // COM-PORT-OPTION holds one way or the other: the far end has shown it speaks RFC 2217.
    bool comPortAgreed() const
    {
        return m_local[Telnet::ComPortOption] == OptionState::Yes ||
               m_remote[Telnet::ComPortOption] == OptionState::Yes;
    }
    // Back to a new connection: every option off, nothing refused yet.
    void reset() { *this = TelnetNegotiation(); }

    // The options this program agrees to when asked.
    static bool Agreed(uint8_t option)
    {
        return option == Telnet::Binary || option == Telnet::ComPortOption;
    }

private:
    std::array<OptionState, 256> m_local{};
    std::array<OptionState, 256> m_remote{};
};
