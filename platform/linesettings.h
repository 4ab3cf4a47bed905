#pragma once

#include <cstdint>

// What a virtual port knows of its serial line, as the local program set it: one value with
// one change notice (VirtualPort::lineChanged), so that a property the port learns later is
// one more field here and one more row of the frames that tell the far end (engine/nvt.*).
struct LineSettings {
    uint32_t baudrate = 9600; // baud

    friend bool operator==(const LineSettings &, const LineSettings &) = default;
};
