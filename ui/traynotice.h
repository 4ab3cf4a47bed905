#pragma once

#include "engine/channelview.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Pure: what the tray icon tells about the channels without the window being opened, its
// tip and the notices of a client link that was lost or came back.

// The tip's line for one channel: its port name and what its page shows of it, e.g.
// "COM6: Connected", "COM7: Сервер, 2 подключения", "COM6: Не создан" (port not held); a
// server that has refused peers by its allowed list adds how many: "COM7: Сервер, 1
// подключение, отклонено 12".
QString ChannelTipLine(const ChannelView &channel);
// At most this many lines name channels in the tip (and ports in one notice); a desktop shows
// a tip of a few lines, and a longer one is cut or spills off the screen.
inline constexpr int TipChannelLines = 5;
// The whole tip: title, then one line per enabled channel, in channel order. With more enabled
// channels than maxLines, the first maxLines - 1 lines and "... и ещё N" for the rest.
QString TrayTipText(const QString &title, const std::vector<ChannelView> &channels,
                    int maxLines = TipChannelLines);
// A count and its noun in the Russian form for it: one for 1, 21, 101 ("1 канал"), few for
// 2..4, 22..24 ("2 канала"), many for 0, 5..20, 111..114 ("5 каналов", "11 каналов").
QString RussianCountText(qsizetype count, const char *one, const char *few, const char *many);
// "1 подключение", "2 подключения", "5 подключений", "21 подключение", ...
QString ConnectionCountText(qsizetype count);

enum class LinkNotice { None, Lost, Restored };

// The notice's text: "COM6: связь потеряна", "COM6: связь восстановлена"; empty for None.
QString LinkNoticeText(const QString &comName, LinkNotice notice);
// The notices due at one look, one message per kind (losses first), each naming its ports in
// channel order: "COM6, COM8: связь потеряна"; beyond maxNames ports, the first maxNames - 1
// and "и ещё N" ("COM6, COM7, COM8, COM9 и ещё 3: связь потеряна"). due: port name and
// notice of each channel with one due, in channel order (None is left out).
QStringList LinkNoticeTexts(const std::vector<std::pair<QString, LinkNotice>> &due,
                            int maxNames = TipChannelLines);

// What the tray remembers of one channel between two looks.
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
