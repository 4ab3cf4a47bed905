#include "engine/notice/linknotice.h"

#include "engine/protocol/linkstatus.h"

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

LinkNoticeStep LinkNotices::look(int index, const ChannelView &now, bool pageInView, int64_t nowMs,
                                 std::chrono::milliseconds interval)
{
    if (size_t(index) >= m_watch.size())
        m_watch.resize(size_t(index) + 1);
    LinkWatch &watch = m_watch[size_t(index)];
    const LinkNoticeStep step = NextLinkNotice(watch, now, pageInView, nowMs, interval);
    watch = step.watch;
    return step;
}

void LinkNotices::keep(int count)
{
    if (size_t(count) < m_watch.size())
        m_watch.resize(size_t(count));
}
