/*
 * Words what a windowless run reports, its readiness status and its journal lines; LinkJournal
 * alone carries something from call to call, each channel's link as the earlier looks left it.
 */
#include "ui/service.h"

#include "ui/traynotice.h"

#include <QRegularExpression>

QString ChannelCountText(qsizetype count)
{
    return RussianCountText(count, "канал", "канала", "каналов");
}

QString ReadyStatusText(const QStringList &running, const QStringList &notStarted)
{
    // With nothing running no count is given and failed ports follow a plain colon: "ни один канал
    // не запущен: COM7".
    QString text = running.isEmpty() ? QStringLiteral("ни один канал не запущен")
                                     : running.join(QStringLiteral(", ")) + QStringLiteral(": ") +
                                           ChannelCountText(running.size());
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
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    // Trimming first keeps a final line end from turning into a trailing "; ". A run of breaks
    // with the blanks around it counts once: "a \r\n\n b" gives "a; b".
    return message.trimmed().replace(breaks, QStringLiteral("; "));
}

LinkJournal::Step LinkJournal::look(int index, const ChannelView &now, int64_t nowMs)
{
    // The journal has no page in view: every notice the tray would show is written.
    const LinkNoticeStep step = m_notices.look(index, now, false, nowMs, m_interval);
    // No timer runs here: a held-back line comes out only if the caller looks again at
    // recheckAtMs.
    return Step{LinkNoticeText(now.comName, step.show), step.recheckAtMs};
}
