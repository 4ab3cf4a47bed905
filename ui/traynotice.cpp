#include "ui/traynotice.h"

#include "engine/linkstatus.h"

QString RussianCountText(qsizetype count, const char *one, const char *few, const char *many)
{
    const qsizetype lastTwo = count % 100;
    const qsizetype last = count % 10;
    const char *word = many;
    if (lastTwo < 11 || lastTwo > 14) {
        if (last == 1)
            word = one;
        else if (last >= 2 && last <= 4)
            word = few;
    }
    return QString::number(count) + QLatin1Char(' ') + QString::fromUtf8(word);
}

QString ConnectionCountText(qsizetype count)
{
    return RussianCountText(count, "подключение", "подключения", "подключений");
}

QString ChannelTipLine(const ChannelView &channel)
{
    QString state;
    if (!channel.portCreated)
        state = QStringLiteral("Не создан");
    else if (channel.listening)
        state = QStringLiteral("Сервер, ") + ConnectionCountText(channel.peers.size());
    else
        state = LinkStatusText(channel.status);
    return channel.comName + QStringLiteral(": ") + state;
}

QString TrayTipText(const QString &title, const std::array<ChannelView, 2> &channels)
{
    QStringList lines{title};
    for (const ChannelView &channel : channels) {
        if (channel.enabled)
            lines << ChannelTipLine(channel);
    }
    return lines.join(QLatin1Char('\n'));
}

QString LinkNoticeText(const QString &comName, LinkNotice notice)
{
    switch (notice) {
    case LinkNotice::Lost:
        return comName + QStringLiteral(": связь потеряна");
    case LinkNotice::Restored:
        return comName + QStringLiteral(": связь восстановлена");
    case LinkNotice::None:
        break;
    }
    return {};
}

LinkNoticeStep NextLinkNotice(const LinkWatch &before, const ChannelView &now, bool pageInView,
                              int64_t nowMs, std::chrono::milliseconds interval)
{
    LinkNoticeStep step;
    step.watch = before;
    LinkWatch &watch = step.watch;
    if (!now.enabled) {
        // The interval still counts: switching off and on does not make room for more notices.
        watch = LinkWatch{false, LinkNotice::None, before.lastNoticeMs};
        return step;
    }
    const bool up = now.status == LinkConnected || now.status == LinkConverterConnected;
    watch.wasUp = watch.wasUp || up;
    LinkNotice due = LinkNotice::None;
    if (up && watch.told == LinkNotice::Lost)
        due = LinkNotice::Restored;
    else if (!up && watch.wasUp && watch.told != LinkNotice::Lost)
        due = LinkNotice::Lost;
    if (due == LinkNotice::None)
        return step;
    if (pageInView) {
        watch.told = due;
        return step;
    }
    const int64_t least = interval.count();
    if (watch.lastNoticeMs && nowMs - *watch.lastNoticeMs < least) {
        step.recheckAtMs = *watch.lastNoticeMs + least;
        return step;
    }
    watch.told = due;
    watch.lastNoticeMs = nowMs;
    step.show = due;
    return step;
}
