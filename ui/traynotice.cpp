/*
 * Turns channel snapshots into the tray's wording and the monitor submenu's layout, keeping no
 * state. The tip is built from one line per enabled channel, the notices from names grouped by
 * kind, and both shorten a long list the same way, giving up one place to a count of the rest.
 */
#include "ui/traynotice.h"

#include "engine/notice/counttext.h"
#include "engine/protocol/linkstatus.h"

#include <algorithm>

QString ConnectionCountText(qsizetype count)
{
    return RussianCountText(count, "подключение", "подключения", "подключений");
}

QString ChannelTipLine(const ChannelView &channel)
{
    return channel.comName + QStringLiteral(": ") + ChannelStateText(channel);
}

QString ChannelStateText(const ChannelView &channel)
{
    // The order of the tests matters: a port that is not created hides the server and link states.
    // Whatever the case, the text on settings not applied is added at the end.
    QString state;
    if (!channel.portCreated)
        state = QStringLiteral("Не создан");
    else if (channel.listening)
        state = QStringLiteral("Сервер, ") + ConnectionCountText(channel.peers.size()) +
                (channel.refused > 0 ? QStringLiteral(", отклонено %1").arg(channel.refused)
                                     : QString());
    else
        state = LinkStatusText(channel.status);
    return state + NotAppliedText(channel.notApplied);
}

QString TrayTipText(const QString &title, const std::vector<ChannelView> &channels, int maxLines)
{
    QStringList lines;
    for (const ChannelView &channel : channels) {
        if (channel.enabled)
            lines << ChannelTipLine(channel);
    }
    if (lines.size() > maxLines) {
        // One line is given up for the count: 7 enabled channels with maxLines 5 keep 4 and add
        // "... и ещё 3", while exactly 5 are all listed. At least one channel is kept even when
        // maxLines is 1.
        const qsizetype kept = std::max(1, maxLines - 1);
        const qsizetype rest = lines.size() - kept;
        lines.resize(kept);
        lines << QStringLiteral("... и ещё ") + QString::number(rest);
    }
    // Added after the cut, so the title does not count towards maxLines.
    lines.prepend(title);
    return lines.join(QLatin1Char('\n'));
}

QStringList LinkNoticeTexts(const std::vector<std::pair<QString, LinkNotice>> &due, int maxNames)
{
    QStringList texts;
    for (const LinkNotice kind : {LinkNotice::Lost, LinkNotice::Restored}) {
        QStringList names;
        for (const auto &[name, notice] : due) {
            if (notice == kind)
                names << name;
        }
        if (names.isEmpty())
            continue;
        // With maxNames 5, six ports give four names and "и ещё 2", so the count never stands for
        // a single port unless maxNames is 1.
        const qsizetype kept = names.size() > maxNames ? std::max(1, maxNames - 1) : names.size();
        QString ports = names.first(kept).join(QStringLiteral(", "));
        if (kept < names.size())
            ports += QStringLiteral(" и ещё ") + QString::number(names.size() - kept);
        texts << LinkNoticeText(ports, kind);
    }
    return texts;
}

std::vector<MonitorGroup> MonitorGroups(const QStringList &names, int perGroup)
{
    const int count = int(names.size());
    // An empty list also ends here, as one untitled group of 0 entries.
    if (count <= perGroup)
        return {{QString(), 0, count}};
    std::vector<MonitorGroup> groups;
    // perGroup is the step, so it must be above 0. With 70 names and 32 per group the groups start
    // at 0, 32 and 64, and the last holds min(32, 6) = 6.
    for (int first = 0; first < count; first += perGroup) {
        const int n = std::min(perGroup, count - first);
        groups.push_back({names[first] + QStringLiteral(" – ") + names[first + n - 1], first, n});
    }
    return groups;
}
