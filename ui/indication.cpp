/*
 * Formats counts for display without rounding; the largest uint32_t gives "4095M 1023k 1023b".
 */
#include "ui/indication.h"

QString RefusedText(qint64 count)
{
    return QStringLiteral("Отклонено: %1").arg(count);
}

QString TrafficText(uint32_t bytes)
{
    return QStringLiteral("%1M %2k %3b")
        .arg(bytes / 1048576u)
        .arg((bytes / 1024u) % 1024u)
        .arg(bytes % 1024u);
}
