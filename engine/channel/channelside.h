#pragma once

#include <QString>
#include <QtGlobal>

struct LineFrame;
struct LineSettings;

// What a channel asks of its network side, whichever role it runs: the client side (one link
// to a converter or the relay) or the server side (the peers its listener admitted). The
// channel keeps what both share (the port, the stored values, the counters, the trace, the
// view, the tick); each side keeps everything about its own connections.
class ChannelSide
{
public:
    virtual ~ChannelSide() = default;

    // Bytes from the port (escaped when NVT is on) to the far end, or to every peer.
    virtual void send(const char *data, qsizetype count) = 0;
    // Whether every destination can take more now; a full one holds the port's bytes back.
    virtual bool room() = 0;
    // Why bytes sent now would reach nobody, for the trace ("нет связи"); empty when they would.
    virtual QString nobodyText() const = 0;
    // The port's line (as the local program set it) told to each destination, each told only
    // what it was not told yet. Only with NVT on.
    virtual void tellLine(const LineSettings &portLine) = 0;
    // The local program's flush as PURGE-DATA. Only with NVT on.
    virtual void purge(const LineFrame &frame) = 0;
    // The engine's tick.
    virtual void tick() = 0;
    // Every connection closed; the side waits for the next start.
    virtual void close() = 0;
    // Bytes that wait in the side's sockets go to the port (the port or the trace has room).
    virtual void resume() = 0;
};
