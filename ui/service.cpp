/*
 * Turns channel states into the status text and journal lines of the windowless program. The text
 * functions keep no state; LinkJournal carries one watch per channel between looks, so each look
 * is judged against the one before.
 */
#include "ui/service.h"

#include <QRegularExpression>

QString ChannelCountText(qsizetype count)
{
    return RussianCountText(count, "канал", "канала", "каналов");
}

QString ReadyStatusText(const QStringList &running, const QStringList &notStarted)
{
    QString text = running.isEmpty() ? QStringLiteral("ни один канал не запущен")
                                     : running.join(QStringLiteral(", ")) + QStringLiteral(": ") +
                                           ChannelCountText(running.size());
    // With none running, the names follow the opening words directly: "ни один канал не запущен:
    // COM7".
    if (!notStarted.isEmpty() && !running.isEmpty())
        text += (notStarted.size() == 1 ? QStringLiteral("; не запущен: ")
                                        : QStringLiteral("; не запущены: ")) +
                notStarted.join(QStringLiteral(", "));
    else if (!notStarted.isEmpty())
        text += QStringLiteral(": ") + notStarted.join(QStringLiteral(", "));
    return text;
}

QString JournalLine(const QString &message)
{
    // Trimming first keeps a final newline from becoming a trailing "; ". "a\r\n\n b" gives "a;
    // b".
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    return message.trimmed().replace(breaks, QStringLiteral("; "));
}

LinkJournal::Step LinkJournal::look(int index, const ChannelView &now, int64_t nowMs)
{
    // An index past the end grows the list with default watches.
    if (size_t(index) >= m_watch.size())
        m_watch.resize(size_t(index) + 1);
    // The journal has no page in view: every notice the tray would show is written.
    const LinkNoticeStep step =
        NextLinkNotice(m_watch[size_t(index)], now, false, nowMs, m_interval);
    m_watch[size_t(index)] = step.watch;
    return Step{LinkNoticeText(now.comName, step.show), step.recheckAtMs};
}
