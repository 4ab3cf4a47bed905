#include "engine/protocol/nvt.h"

#include <QString>

#include <cstring>

namespace
{
constexpr unsigned char SE = 0xF0;
constexpr unsigned char SB = 0xFA;
constexpr unsigned char WILL = 0xFB;
constexpr unsigned char FirstCommand = 0xF0;
constexpr unsigned char ComPortOption = 44;

// What the far end is told of a port's line: one row per property, in the order sent.
struct LineFrameRow {
    ComPortCommand command;
    const char *name;
    int width;                                 // value bytes
    uint32_t (*value)(const LineSettings &);   // RFC 2217's value for the line
    QString (*describe)(const LineSettings &); // for the trace: "the speed to 19200"
};

uint32_t ControlValue(LineSettings::FlowControl flow)
{
    switch (flow) {
    case LineSettings::FlowControl::XonXoff:
        return 2;
    case LineSettings::FlowControl::Hardware:
        return 3;
    case LineSettings::FlowControl::None:
        break;
    }
    return 1;
}

const LineFrameRow LineFrameRows[] = {
    {ComPortCommand::SetBaudrate, "SET-BAUDRATE", 4,
     [](const LineSettings &l) { return l.baudrate; },
     [](const LineSettings &l) { return QStringLiteral("скорость %1").arg(l.baudrate); }},
    {ComPortCommand::SetDataSize, "SET-DATASIZE", 1,
     [](const LineSettings &l) { return uint32_t(l.dataBits); },
     [](const LineSettings &l) {
         return l.dataBits == 0 ? QStringLiteral("биты данных: не менять")
                                : QStringLiteral("%1 бит данных").arg(l.dataBits);
     }},
    {ComPortCommand::SetParity, "SET-PARITY", 1,
     [](const LineSettings &l) { return uint32_t(l.parity); },
     [](const LineSettings &l) {
         static const char *const names[] = {"не менять", "нет",    "нечёт",
                                             "чёт",       "маркер", "пробел"};
         return QStringLiteral("чётность: %1").arg(QString::fromUtf8(names[l.parity % 6]));
     }},
    {ComPortCommand::SetStopSize, "SET-STOPSIZE", 1,
     [](const LineSettings &l) { return uint32_t(l.stopBits); },
     [](const LineSettings &l) {
         return l.stopBits == LineSettings::StopBits::One ? QStringLiteral("1 стоповый бит")
                                                          : QStringLiteral("2 стоповых бита");
     }},
    {ComPortCommand::SetControl, "SET-CONTROL", 1,
     [](const LineSettings &l) { return ControlValue(l.flowControl); },
     [](const LineSettings &l) {
         static const char *const names[] = {"нет", "XON/XOFF", "RTS/CTS"};
         return QStringLiteral("управление потоком: %1")
             .arg(QString::fromUtf8(names[int(l.flowControl)]));
     }},
};
} // namespace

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
        const void *hit = std::memchr(p, TelnetIAC, static_cast<size_t>(end - p));
        const char *stop = hit ? static_cast<const char *>(hit) : end;
        std::memcpy(o, p, static_cast<size_t>(stop - p));
        o += stop - p;
        p = stop;
        for (; p < end && static_cast<unsigned char>(*p) == TelnetIAC; ++p) {
            *o++ = char(TelnetIAC);
            *o++ = char(TelnetIAC);
        }
    }
    out.truncate(o - out.constData());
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
            if (b == TelnetIAC) { // no run to copy: skip the library calls
                m_state = State::Iac;
                ++i;
                continue;
            }
            // Plain data runs are copied in one go; only 0xFF needs a look.
            const void *hit = std::memchr(in + i, TelnetIAC, static_cast<size_t>(count - i));
            const qsizetype run = hit ? static_cast<const char *>(hit) - (in + i) : count - i;
            if (out + o != in + i)
                std::memmove(out + o, in + i, static_cast<size_t>(run));
            o += run;
            i += run;
            if (hit) {
                m_state = State::Iac;
                ++i;
            }
            continue;
        }
        case State::Iac:
        case State::SubIac:
            if (m_state == State::SubIac && b == TelnetIAC) {
                m_state = State::Sub; // escaped 0xFF inside a sub-negotiation
                ++m_subLength;
                keep(b);
            } else if (m_state == State::SubIac && b == SE) {
                m_state = State::Data;
                keep(b);
                commandEnded();
            } else if (b < FirstCommand || (m_state == State::Iac && b == TelnetIAC)) {
                out[o++] = static_cast<char>(b);
                if (m_log && m_state == State::SubIac) { // a sub-negotiation cut short
                    m_command.chop(1);
                    commandEnded();
                }
                m_state = State::Data;
            } else if (b >= WILL && b != TelnetIAC) {
                startCommand();
                keep(b);
                m_state = State::Option;
            } else if (b == SB) {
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
            if (b == TelnetIAC)
                m_state = State::SubIac;
            else
                ++m_subLength;
            break;
        }
        ++i;
    }
    return o;
}

QByteArray ComPortFrame(ComPortCommand command, uint32_t value, int width)
{
    QByteArray frame;
    frame.reserve(6 + 2 * width);
    frame.append(char(TelnetIAC))
        .append(char(SB))
        .append(char(ComPortOption))
        .append(char(command));
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        const char b = static_cast<char>((value >> shift) & 0xFF);
        frame.append(b);
        if (static_cast<unsigned char>(b) == TelnetIAC)
            frame.append(b);
    }
    frame.append(char(TelnetIAC)).append(char(SE));
    return frame;
}

QList<LineFrame> LineFrames(const LineSettings &line, const LineSettings &told)
{
    QList<LineFrame> frames;
    for (const LineFrameRow &row : LineFrameRows) {
        const uint32_t value = row.value(line);
        if (value != row.value(told) && value != 0)
            frames.append({row.name, value, ComPortFrame(row.command, value, row.width)});
    }
    return frames;
}

QStringList LineChanges(const LineSettings &before, const LineSettings &line)
{
    QStringList changes;
    for (const LineFrameRow &row : LineFrameRows) {
        if (row.value(line) != row.value(before))
            changes << row.describe(line);
    }
    return changes;
}

LineFrame PurgeFrame(unsigned flush)
{
    const uint32_t value = ((flush & FlushInput) ? 1u : 0u) | ((flush & FlushOutput) ? 2u : 0u);
    return {"PURGE-DATA", value, ComPortFrame(ComPortCommand::PurgeData, value, 1)};
}
