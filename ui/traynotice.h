#pragma once

#include "engine/channel/channelview.h"
#include "engine/notice/linknotice.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// Pure: what the tray icon tells about the channels without the window being opened, its
// tip and the notices of a client link that was lost or came back (when one is due:
// engine/notice/linknotice.h).

// The tip's line for one channel: its port name and what its page shows of it, e.g.
// "COM6: Connected", "COM7: Сервер, 2 подключения", "COM6: Не создан" (port not held); a
// server that has refused peers by its allowed list adds how many: "COM7: Сервер, 1
// подключение, отклонено 12".
QString ChannelTipLine(const ChannelView &channel);
// Its state alone, as the tip line and the channel list show it ("Connected", "Сервер, 2
// подключения", "Не создан").
QString ChannelStateText(const ChannelView &channel);
// At most this many lines name channels in the tip (and ports in one notice); a desktop shows
// a tip of a few lines, and a longer one is cut or spills off the screen.
inline constexpr int TipChannelLines = 5;
// The whole tip: title, then one line per enabled channel, in channel order. With more enabled
// channels than maxLines, the first maxLines - 1 lines and "... и ещё N" for the rest.
QString TrayTipText(const QString &title, const std::vector<ChannelView> &channels,
                    int maxLines = TipChannelLines);
// "1 подключение", "2 подключения", "5 подключений", "21 подключение", ...
QString ConnectionCountText(qsizetype count);

// The notices due at one look, one message per kind (losses first), each naming its ports in
// channel order: "COM6, COM8: связь потеряна"; beyond maxNames ports, the first maxNames - 1
// and "и ещё N" ("COM6, COM7, COM8, COM9 и ещё 3: связь потеряна"). due: port name and
// notice of each channel with one due, in channel order (None is left out).
QStringList LinkNoticeTexts(const std::vector<std::pair<QString, LinkNotice>> &due,
                            int maxNames = TipChannelLines);

// The monitor submenu's shape: with at most perGroup channels one entry each; with more, one
// submenu per perGroup channels in order, titled by its first and last port ("COM6 – COM37").
// first and count: the channels (from 0) of a group.
struct MonitorGroup {
    QString title; // empty: the entries sit in the menu itself
    int first = 0;
    int count = 0;
};
inline constexpr int MonitorGroupEntries = 32;
std::vector<MonitorGroup> MonitorGroups(const QStringList &names,
                                        int perGroup = MonitorGroupEntries);
