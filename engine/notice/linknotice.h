#pragma once

#include "engine/channel/channelview.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// Pure: when a client link that was lost or came back is told, by the tray's notices and by the
// journal's lines alike, so that both tell the same moments.

enum class LinkNotice { None, Lost, Restored };

// The notice's text: "COM6: связь потеряна", "COM6: связь восстановлена"; empty for None.
QString LinkNoticeText(const QString &comName, LinkNotice notice);

// What is remembered of one channel between two looks.
struct LinkWatch {
    bool wasUp = false;                  // the link has been up since the channel was switched on
    LinkNotice told = LinkNotice::None;  // the user's last news of it: a notice or the page
    std::optional<int64_t> lastNoticeMs; // when the last notice was shown, ms of a steady clock
};

struct LinkNoticeStep {
    LinkWatch watch;                    // to remember from now on
    LinkNotice show = LinkNotice::None; // the notice to show now
    std::optional<int64_t> recheckAtMs; // a notice held back by the interval: look again then
};

// At most one notice per channel within this time.
inline constexpr std::chrono::milliseconds LinkNoticeInterval{30000};

// One look at a channel: before, what was remembered; now, its view; pageInView, whether the
// user sees the channel's page at this moment (the news then reaches the user there, and no
// notice is shown); nowMs, a steady clock in ms; interval, the least time between two notices. A
// link is up at status 2 (Connected) or 5 (Converter Connected). A client link that was up and is
// no longer gives Lost; one that was told lost and is up again gives Restored. A channel that is
// not enabled (switched off by the user, or never on) forgets its link, so a switch-off, the
// start-up and a switch-on give no notice; a server channel never has its link up. A notice due
// within interval of the last one is held back, with the time to look again.
LinkNoticeStep NextLinkNotice(const LinkWatch &before, const ChannelView &now, bool pageInView,
                              int64_t nowMs,
                              std::chrono::milliseconds interval = LinkNoticeInterval);

// Every channel's LinkWatch by its index: NextLinkNotice with its memory, for a follower of all
// the channels (the tray, the journal).
class LinkNotices
{
public:
    // One look at channel index (any index from 0; one not seen before starts unknown), as
    // NextLinkNotice; what it remembers is kept for the next look.
    LinkNoticeStep look(int index, const ChannelView &now, bool pageInView, int64_t nowMs,
                        std::chrono::milliseconds interval = LinkNoticeInterval);
    // Forgets the channels from index count on: a later channel of such an index starts afresh.
    void keep(int count);

private:
    std::vector<LinkWatch> m_watch; // per channel index
};
