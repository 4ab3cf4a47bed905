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
// The negotiation follows RFC 1143's rules against loops. Toward a converter this program
// never asks for an option itself (one that never negotiates sees the same bytes as ever); it
// agrees, either way, to BINARY (RFC 856: its data is 8 bits anyway) and COM-PORT-OPTION
// (RFC 2217), and refuses every other option, once per connection. A server channel's peer is
// offered ECHO and SUPPRESS-GO-AHEAD as well, as a console server does (ServerPeerOffers):
// a telnet client then leaves echoing to the port's terminal and sends each key as typed.

namespace Telnet
{
inline constexpr uint8_t SE = 0xF0; // also the first command byte after IAC
inline constexpr uint8_t IP = 0xF4; // interrupt process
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

inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t NUL = 0x00;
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
        m_afterCr = false;
        if (m_log)
            m_command.clear();
    }
    // While set, the stream is NVT text (the far end has not agreed to send BINARY): a CR
    // followed by NUL is a bare CR (RFC 854), and the NUL is dropped, also across blocks.
    // Off (the default): every data byte is kept, as a converter's binary stream needs.
    void setTextMode(bool on)
    {
        m_text = on;
        if (!on)
            m_afterCr = false;
    }
    bool textMode() const { return m_text; }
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

    // A data byte written to out[o]; in text mode a NUL right after a CR is dropped. Returns
    // the new o.
    qsizetype put(char *out, qsizetype o, unsigned char b)
    {
        if (m_text) {
            const bool drop = m_afterCr && b == Telnet::NUL;
            m_afterCr = b == Telnet::CR;
            if (drop)
                return o;
        }
        out[o] = static_cast<char>(b);
        return o + 1;
    }
    // Copies a run of data (no IAC in it) from in to out, dropping text mode's NULs; returns
    // the bytes written.
    qsizetype copyRun(const char *in, qsizetype run, char *out);

    State m_state = State::Data;
    qsizetype m_subLength = 0;
    bool m_text = false;
    bool m_afterCr = false; // text mode: the last data byte was CR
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
    Asked,   // this side asked (offer); -> Yes or No by the far end's answer, unanswered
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
    // This side asks for option (verb WILL: it offers to do it; DO: it asks the far end to):
    // the three bytes to send, or empty when the option holds or was asked for already. The
    // far end's agreement is then taken without an answer, and its refusal too (RFC 1143);
    // a later request of it is agreed to.
    QByteArray offer(uint8_t verb, uint8_t option);
    // COM-PORT-OPTION holds one way or the other: the far end has shown it speaks RFC 2217.
    bool comPortAgreed() const
    {
        return m_local[Telnet::ComPortOption] == OptionState::Yes ||
               m_remote[Telnet::ComPortOption] == OptionState::Yes;
    }
    // Back to a new connection: every option off, nothing refused yet.
    void reset() { *this = TelnetNegotiation(); }

    // The options this program agrees to when asked, whatever it offered.
    static bool Agreed(uint8_t option)
    {
        return option == Telnet::Binary || option == Telnet::ComPortOption;
    }

private:
    std::array<OptionState, 256> m_local{};
    std::array<OptionState, 256> m_remote{};
    std::array<bool, 256> m_willingLocal{}; // offered by offer(WILL): agreed when asked
    std::array<bool, 256> m_willingRemote{};
};

// A peer that took this side's echo and has agreed neither BINARY nor COM-PORT-OPTION is a
// terminal: its stream is NVT text (CR NUL is CR, NvtDecoder::setTextMode). A raw peer that
// never negotiates and an RFC 2217 client keep every byte they send.
inline bool IsTextPeer(const TelnetNegotiation &negotiation)
{
    return negotiation.local(Telnet::Echo) == OptionState::Yes &&
           negotiation.remote(Telnet::Binary) != OptionState::Yes && !negotiation.comPortAgreed();
}

// What a server channel offers a new peer with NVT on, as a console server does: WILL ECHO and
// WILL SUPPRESS-GO-AHEAD (the port's terminal echoes as the program set it, and a telnet
// client sends each key at once). Sent through TelnetNegotiation::offer.
struct TelnetOffer {
    uint8_t verb;
    uint8_t option;
};
inline constexpr TelnetOffer ServerPeerOffers[] = {{Telnet::WILL, Telnet::Echo},
                                                   {Telnet::WILL, Telnet::SuppressGoAhead}};
