#pragma once

#include <cstdint>

// What a virtual port knows of its serial line, as the local program set it: one value with
// one change notice (VirtualPort::lineChanged), so that a property the port learns later is
// one more field here and one more row of the frames that tell the far end (engine/nvt.*).
// A pseudo-terminal keeps the speed, the stop bits and the flow control a program sets; it
// forces 8 data bits and no parity, so those are not here.
struct LineSettings {
    enum class StopBits : uint8_t { One = 1, Two = 2 };
    enum class FlowControl : uint8_t {
        None,
        XonXoff,  // IXON or IXOFF
        Hardware, // CRTSCTS (taken before XON/XOFF when both are set)
    };

    uint32_t baudrate = 9600; // baud
    StopBits stopBits = StopBits::One;
    FlowControl flowControl = FlowControl::None;

    friend bool operator==(const LineSettings &, const LineSettings &) = default;
};

// A flush the local program made (tcflush), of the data it had not read yet (Input), of the
// data it had written that had not left yet (Output), or both.
enum PortFlush : unsigned { FlushInput = 1, FlushOutput = 2 };
