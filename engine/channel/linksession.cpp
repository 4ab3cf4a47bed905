#include "engine/channel/linksession.h"

namespace
{

// The relay said no (not found, busy, or something else): the next tick asks again.
bool AnswerWasNo(LinkStatus status)
{
    return status == LinkConverterNotFound || status == LinkConverterBusy ||
           status == LinkUnknownAnswer;
}

// A tick that comes up to a tenth of a period before a moment counts as that moment's, or
// a wait would last a whole period longer whenever the clock reads a little early.
bool Reached(int64_t sinceMs, int64_t waitMs, const LinkInput &in)
{
    return in.nowMs - sinceMs + in.periodMs / 10 >= waitMs;
}

bool ReconnectDue(const LinkSession &s, const LinkInput &in)
{
    const int64_t waitMs = int64_t(in.reconnectTimeout) * 1000;
    if (waitMs <= in.periodMs || !s.lostAtMs)
        return true;
    return Reached(*s.lostAtMs, waitMs, in);
}

} // namespace

LinkStep StepLink(const LinkSession &before, const LinkInput &in)
{
    LinkStep step{before, LinkAction::None};
    LinkSession &after = step.session;
    switch (in.event) {
    case LinkEvent::Open:
        after.status = LinkConnecting;
        step.action = LinkAction::Open;
        break;
    case LinkEvent::Connected:
        // The value itself, not UsesRelay: only a relay client as the page writes it sends the
        // CONN line; any other non-zero kind connects as a direct link would.
        if (in.kind == ClientRelay) {
            after.status = LinkTryConverter;
            after.askedAtMs = in.nowMs;
            step.action = LinkAction::SendConnLine;
        } else {
            after.status = LinkConnected;
            step.action = in.nvt ? LinkAction::SendLineFrames : LinkAction::None;
        }
        break;
    case LinkEvent::Reply:
        after.status = ClassifyRelayReply(in.reply);
        after.askedAtMs.reset();
        if (after.status == LinkConverterConnected && in.nvt)
            step.action = LinkAction::SendLineFrames;
        break;
    case LinkEvent::Lost:
        after.status = LinkError;
        after.lostAtMs = in.nowMs;
        after.askedAtMs.reset();
        break;
    case LinkEvent::Tick:
        if (AnswerWasNo(before.status)) {
            after.status = LinkTryConverter;
            after.askedAtMs = in.nowMs;
            step.action = LinkAction::SendConnLine;
        } else if (before.status == LinkTryConverter && before.askedAtMs &&
                   Reached(*before.askedAtMs, in.relayAnswerDeadlineMs, in)) {
            after.status = LinkError;
            after.lostAtMs = in.nowMs;
            after.askedAtMs.reset();
            step.action = LinkAction::GiveUp;
        } else if (before.status == LinkError && ReconnectDue(before, in)) {
            after.status = LinkConnecting;
            step.action = LinkAction::Open;
        }
        break;
    case LinkEvent::Off:
        after.status = LinkWaiting;
        after.lostAtMs.reset();
        after.askedAtMs.reset();
        break;
    }
    return step;
}

bool BlockIsRelayReply(ClientKind kind, LinkStatus status)
{
    return UsesRelay(kind) && status != LinkConverterConnected;
}
