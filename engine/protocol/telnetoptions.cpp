#include "engine/protocol/telnetoptions.h"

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
    const auto request = [option](OptionState &state, uint8_t yes, uint8_t no) {
        if (state != OptionState::No)
            return QByteArray();
        state = Agreed(option) ? OptionState::Yes : OptionState::Refused;
        return Negotiation(state == OptionState::Yes ? yes : no, option);
    };
    // A refusal: acknowledged only when it turns off what held (RFC 1143: never answer a
    // refusal of what is already off, which is how two sides loop).
    const auto refusal = [option](OptionState &state, uint8_t ack) {
        if (state != OptionState::Yes)
            return QByteArray();
        state = OptionState::No;
        return Negotiation(ack, option);
    };
    switch (verb) {
    case Telnet::WILL:
        return request(m_remote[option], Telnet::DO, Telnet::DONT);
    case Telnet::DO:
        return request(m_local[option], Telnet::WILL, Telnet::WONT);
    case Telnet::WONT:
        return refusal(m_remote[option], Telnet::DONT);
    case Telnet::DONT:
        return refusal(m_local[option], Telnet::WONT);
    default:
        return QByteArray();
    }
}
