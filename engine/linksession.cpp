#include "engine/linksession.h"

namespace
{

// The relay said no (not found, busy, or something else): the next tick asks again.
bool AnswerWasNo(LinkStatus status)
{
    return status == LinkConverterNotFound || status == LinkConverterBusy ||
           status == LinkUnknownAnswer;
}

bool ReconnectDue(const LinkSession &s, const LinkInput &in)
{
    const int64_t waitMs = int64_t(in.reconnectTimeout) * 1000;
    if (waitMs <= in.periodMs || !s.lostAtMs)
        return true;
    return in.nowMs - *s.lostAtMs + in.periodMs / 10 >= waitMs;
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
            step.action = LinkAction::SendConnLine;
        } else {
            after.status = LinkConnected;
            step.action = in.nvt ? LinkAction::SendBaudFrame : LinkAction::None;
        }
        break;
    case LinkEvent::Reply:
        after.status = ClassifyRelayReply(in.reply);
        if (after.status == LinkConverterConnected && in.nvt)
            step.action = LinkAction::SendBaudFrame;
        break;
    case LinkEvent::Lost:
        after.status = LinkError;
        after.lostAtMs = in.nowMs;
        break;
    case LinkEvent::Tick:
        if (AnswerWasNo(before.status)) {
            after.status = LinkTryConverter;
            step.action = LinkAction::SendConnLine;
        } else if (before.status == LinkError && ReconnectDue(before, in)) {
            after.status = LinkConnecting;
            step.action = LinkAction::Open;
        }
        break;
    case LinkEvent::Off:
        after.status = LinkWaiting;
        after.lostAtMs.reset();
        break;
    }
    return step;
}

bool BlockIsRelayReply(ClientKind kind, LinkStatus status)
{
    return UsesRelay(kind) && status != LinkConverterConnected;
}
