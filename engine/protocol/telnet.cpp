#include "engine/protocol/telnet.h"

#include <cstring>

namespace
{

const char *VerbName(uint8_t verb)
{
    switch (verb) {
    case Telnet::SE:
        return "SE";
    case 0xF1:
        return "NOP";
    case 0xF2:
        return "DM";
    case 0xF3:
        return "BREAK";
    case 0xF4:
        return "IP";
    case 0xF5:
        return "AO";
    case 0xF6:
        return "AYT";
    case 0xF7:
        return "EC";
    case 0xF8:
        return "EL";
    case 0xF9:
        return "GA";
    case Telnet::SB:
        return "SB";
    case Telnet::WILL:
        return "WILL";
    case Telnet::WONT:
        return "WONT";
    case Telnet::DO:
        return "DO";
    case Telnet::DONT:
        return "DONT";
    default:
        return nullptr;
    }
}

// The options real peers offer (ser2net, pyserial, telnet servers), by name.
QString OptionName(uint8_t option)
{
    switch (option) {
    case Telnet::Binary:
        return QStringLiteral("BINARY");
    case Telnet::Echo:
        return QStringLiteral("ECHO");
    case Telnet::SuppressGoAhead:
        return QStringLiteral("SUPPRESS-GO-AHEAD");
    case 24:
        return QStringLiteral("TERMINAL-TYPE");
    case 31:
        return QStringLiteral("NAWS");
    case 32:
        return QStringLiteral("TERMINAL-SPEED");
    case 33:
        return QStringLiteral("REMOTE-FLOW-CONTROL");
    case 34:
        return QStringLiteral("LINEMODE");
    case Telnet::ComPortOption:
        return QStringLiteral("COM-PORT-OPTION");
    default:
        return QString::number(option);
    }
}

QByteArray Negotiation(uint8_t verb, uint8_t option)
{
    const char bytes[] = {char(Telnet::IAC), char(verb), char(option)};
    return QByteArray(bytes, 3);
}

} // namespace

TelnetCommand ParseTelnetCommand(QByteArrayView bytes)
{
    TelnetCommand command;
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    const qsizetype n = bytes.size();
    if (n < 2 || b[0] != Telnet::IAC)
        return command;
    command.verb = b[1];
    if (command.verb >= Telnet::WILL && command.verb <= Telnet::DONT) {
        if (n == 3) {
            command.kind = TelnetCommand::Kind::Negotiation;
            command.option = b[2];
        }
        return command;
    }
    if (command.verb != Telnet::SB || n < 5)
        return command;
    // Escaped pairs are taken as pairs, so an escaped 0xFF before a final SE byte is data, and
    // only a real IAC SE ends the sub-negotiation.
    QByteArray payload;
    for (qsizetype i = 3; i < n;) {
        if (b[i] != Telnet::IAC) {
            payload.append(char(b[i++]));
        } else if (i + 1 < n && b[i + 1] == Telnet::IAC) {
            payload.append(char(Telnet::IAC));
            i += 2;
        } else if (i + 2 == n && b[i + 1] == Telnet::SE) {
            command.kind = TelnetCommand::Kind::Subnegotiation;
            command.option = b[2];
            command.payload = payload;
            return command;
        } else {
            return command;
        }
    }
    return command; // no IAC SE: cut short
}

QString TelnetCommandName(QByteArrayView bytes)
{
    if (bytes.size() < 2)
        return QString();
    const auto verb = uint8_t(bytes[1]);
    const char *name = VerbName(verb);
    QString text = name ? QLatin1String(name) : QStringLiteral("команда %1").arg(verb);
    if ((verb == Telnet::SB || (verb >= Telnet::WILL && verb <= Telnet::DONT)) && bytes.size() >= 3)
        text += u' ' + OptionName(uint8_t(bytes[2]));
    return text;
}

QByteArray TelnetNegotiation::answer(uint8_t verb, uint8_t option)
{
    // A request: agreed or refused once; asked again for what holds (or was refused), silence.
    // The answer to this side's own request is taken without a word (RFC 1143).
    const auto request = [option](OptionState &state, bool willing, uint8_t yes, uint8_t no) {
        if (state == OptionState::Asked) {
            state = OptionState::Yes;
            return QByteArray();
        }
        if (state != OptionState::No)
            return QByteArray();
        state = Agreed(option) || willing ? OptionState::Yes : OptionState::Refused;
        return Negotiation(state == OptionState::Yes ? yes : no, option);
    };
    // A refusal: acknowledged only when it turns off what held (RFC 1143: never answer a
    // refusal of what is already off, which is how two sides loop).
    const auto refusal = [option](OptionState &state, uint8_t ack) {
        if (state == OptionState::Asked) {
            state = OptionState::No;
            return QByteArray();
        }
        if (state != OptionState::Yes)
            return QByteArray();
        state = OptionState::No;
        return Negotiation(ack, option);
    };
    switch (verb) {
    case Telnet::WILL:
        return request(m_remote[option], m_willingRemote[option], Telnet::DO, Telnet::DONT);
    case Telnet::DO:
        return request(m_local[option], m_willingLocal[option], Telnet::WILL, Telnet::WONT);
    case Telnet::WONT:
        return refusal(m_remote[option], Telnet::DONT);
    case Telnet::DONT:
        return refusal(m_local[option], Telnet::WONT);
    default:
        return QByteArray();
    }
}

QByteArray TelnetNegotiation::offer(uint8_t verb, uint8_t option)
{
    if (verb != Telnet::WILL && verb != Telnet::DO)
        return QByteArray();
    const bool local = verb == Telnet::WILL;
    (local ? m_willingLocal : m_willingRemote)[option] = true;
    OptionState &state = (local ? m_local : m_remote)[option];
    if (state == OptionState::Yes || state == OptionState::Asked)
        return QByteArray();
    state = OptionState::Asked;
    return Negotiation(verb, option);
}

void NvtEscape(const char *data, qsizetype count, QByteArray &out)
{
    // Sized once for the worst case and filled by pointer: appending byte by byte made a
    // block of 0xFF cost hundreds of instructions per byte.
    const qsizetype start = out.size();
    out.resize(start + 2 * count);
    char *o = out.data() + start;
    const char *p = data;
    const char *end = data + count;
    while (p < end) {
        const void *hit = std::memchr(p, Telnet::IAC, static_cast<size_t>(end - p));
        const char *stop = hit ? static_cast<const char *>(hit) : end;
        std::memcpy(o, p, static_cast<size_t>(stop - p));
        o += stop - p;
        p = stop;
        for (; p < end && static_cast<unsigned char>(*p) == Telnet::IAC; ++p) {
            *o++ = char(Telnet::IAC);
            *o++ = char(Telnet::IAC);
        }
    }
    out.truncate(o - out.constData());
}

qsizetype NvtDecoder::copyRun(const char *in, qsizetype run, char *out)
{
    if (!m_text) {
        if (out != in)
            std::memmove(out, in, static_cast<size_t>(run));
        return run;
    }
    // Text: every CR NUL becomes CR; out never runs ahead of in, so in place works.
    qsizetype i = 0;
    qsizetype o = 0;
    if (run > 0 && m_afterCr && in[0] == char(Telnet::NUL))
        i = 1;
    m_afterCr = false;
    while (i < run) {
        const void *hit = std::memchr(in + i, Telnet::CR, static_cast<size_t>(run - i));
        const qsizetype end = hit ? static_cast<const char *>(hit) - in + 1 : run;
        std::memmove(out + o, in + i, static_cast<size_t>(end - i));
        o += end - i;
        i = end;
        if (!hit)
            break;
        if (i == run)
            m_afterCr = true;
        else if (in[i] == char(Telnet::NUL))
            ++i;
    }
    return o;
}

qsizetype NvtDecoder::decode(const char *in, qsizetype count, char *out)
{
    qsizetype o = 0;
    qsizetype i = 0;
    while (i < count) {
        const auto b = static_cast<unsigned char>(in[i]);
        switch (m_state) {
        case State::Data: {
            // An IAC is kept for the log only once the byte after it makes it a command: most
            // are the first half of an escaped 0xFF, which is data.
            if (b == Telnet::IAC) { // no run to copy: skip the library calls
                m_state = State::Iac;
                ++i;
                continue;
            }
            // Plain data runs are copied in one go; only 0xFF needs a look.
            const void *hit = std::memchr(in + i, Telnet::IAC, static_cast<size_t>(count - i));
            const qsizetype run = hit ? static_cast<const char *>(hit) - (in + i) : count - i;
            o += copyRun(in + i, run, out + o);
            i += run;
            if (hit) {
                m_state = State::Iac;
                ++i;
            }
            continue;
        }
        case State::Iac:
        case State::SubIac:
            if (m_state == State::SubIac && b == Telnet::IAC) {
                m_state = State::Sub; // escaped 0xFF inside a sub-negotiation
                ++m_subLength;
                keep(b);
            } else if (m_state == State::SubIac && b == Telnet::SE) {
                m_state = State::Data;
                keep(b);
                commandEnded();
            } else if (b < Telnet::SE || (m_state == State::Iac && b == Telnet::IAC)) {
                o = put(out, o, b);
                if (m_log && m_state == State::SubIac) { // a sub-negotiation cut short
                    m_command.chop(1);
                    commandEnded();
                }
                m_state = State::Data;
            } else if (b >= Telnet::WILL && b != Telnet::IAC) {
                startCommand();
                keep(b);
                m_state = State::Option;
            } else if (b == Telnet::SB) {
                startCommand();
                keep(b);
                m_state = State::Sub;
                m_subLength = 0;
            } else {
                startCommand();
                keep(b);
                commandEnded();
                m_state = State::Data; // NOP, GA, a stray SE and the like: no payload
            }
            break;
        case State::Option:
            keep(b);
            commandEnded();
            m_state = State::Data;
            break;
        case State::Sub:
            if (m_subLength >= MaxSubnegotiation) {
                commandEnded();
                m_state = State::Data; // this byte is taken again as data
                continue;
            }
            keep(b);
            if (b == Telnet::IAC)
                m_state = State::SubIac;
            else
                ++m_subLength;
            break;
        }
        ++i;
    }
    return o;
}
