#pragma once

#include <cstdint>

// What a virtual port knows of its serial line, as the local program set it: one value with
// one change notice (VirtualPort::lineChanged), so that a property the port learns later is
// one more field here and one more row of the frames that tell the far end.
// A pseudo-terminal keeps the speed, the stop bits and the flow control a program sets; it
// forces 8 data bits and no parity, so a port leaves those two at 0 and a client channel puts
// its stored DataBits and Parity there for the far end.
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
    // In RFC 2217's numbers, from the channel's settings; 0: the far end's is left as it is.
    uint8_t dataBits = 0; // 5 to 8
    uint8_t parity = 0;   // 1 none, 2 odd, 3 even, 4 mark, 5 space

    friend bool operator==(const LineSettings &, const LineSettings &) = default;
};

// A flush the local program made (tcflush), of the data it had not read yet (Input), of the
// data it had written that had not left yet (Output), or both.
enum PortFlush : unsigned { FlushInput = 1, FlushOutput = 2 };
