#pragma once

#include "engine/protocol/linkstatus.h"
#include "engine/settings/valuetable.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

// Pure: the session of a client channel's link. Each thing that happens to the link (the
// channel opens it, it connects, a block comes while the relay's answer is awaited, it is
// lost, the reconnect tick, the switch-off) is one step from the session before to the
// session after and at most one thing for the channel to do; the time is passed in. The
// channel's client side (clientside.cpp) does what a step says and keeps its session.

struct LinkSession {
    LinkStatus status = LinkWaiting;
    std::optional<int64_t> lostAtMs;  // when the link last went to LinkError, ms of a steady clock
    std::optional<int64_t> askedAtMs; // when the CONN line whose answer is awaited went out, ms
};

enum class LinkEvent {
    Open,      // the channel starts its link
    Connected, // the connection is up
    Reply,     // a block came while the relay's answer is awaited (see BlockIsRelayReply)
    Lost,      // an error, or the far end or the channel closed the connection
    Tick,      // the reconnect tick
    Off,       // the channel is switched off
};

struct LinkInput {
    LinkEvent event = LinkEvent::Tick;
    ClientKind kind = ClientDirect; // the kind the channel runs with
    bool nvt = false;               // UseNVT
    int64_t nowMs = 0;              // a steady clock, ms
    int32_t reconnectTimeout = 0;   // seconds (ReconnectTimeout)
    int64_t periodMs = 1000;        // the reconnect tick's period
    // How long the relay may take to answer a CONN line, ms. Without it a relay that takes
    // the connection and never answers would hold the channel at LinkTryConverter for ever:
    // keepalive cannot tell, since the relay's host is alive.
    int64_t relayAnswerDeadlineMs = 10000;
    QByteArray reply; // Reply: the answer (SplitRelayReply's)
};

enum class LinkAction {
    None,
    Open,           // open the link (after the status is set: a failure of this open must stand)
    SendConnLine,   // send the CONN line; the new status holds only while the link stays up
    SendLineFrames, // send the port's line, SET-BAUDRATE first (after the status is set)
    GiveUp,         // close the link: the relay did not answer in time (after the status is set)
};

struct LinkStep {
    LinkSession session;
    LinkAction action = LinkAction::None;
};

// The one step of the session before on input:
// - Open: LinkConnecting, Open.
// - Connected: a ClientRelay link sends the CONN line and awaits the answer (LinkTryConverter);
//   any other kind is LinkConnected at once, and sends SET-BAUDRATE when NVT is on.
// - Reply: the status ClassifyRelayReply gives; SET-BAUDRATE follows LinkConverterConnected
//   when NVT is on.
// - Lost: LinkError, lost now.
// - Tick: an answer that was not OK (6, 7, 8) sends the CONN line again (LinkTryConverter); a
//   CONN line unanswered for relayAnswerDeadlineMs counts as a failed connection (LinkError,
//   lost now, GiveUp); a link in LinkError is reopened (LinkConnecting, Open) once
//   reconnectTimeout has passed since it was lost, or at every tick when that timeout is not
//   longer than the period. A tick may land short of a timeout or deadline by a tenth of the
//   period. Every CONN line sent starts the wait for its answer anew.
// - Off: LinkWaiting.
// Any other status stays as it was, with nothing to do.
LinkStep StepLink(const LinkSession &before, const LinkInput &input);

// A block from a link of this kind in this status is the relay's answer, not data for the port:
// a relay client's block before LinkConverterConnected.
bool BlockIsRelayReply(ClientKind kind, LinkStatus status);
