#pragma once

#include "engine/channelview.h"
#include "engine/linknotice.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

// Pure: what the windowless program tells a service manager and its journal.

// "1 канал", "2 канала", "5 каналов", "21 канал", ...
QString ChannelCountText(qsizetype count);

// The status line given with readiness, once every enabled channel has started or failed:
// the ports that run and how many ("COM6, COM7: 2 канала"), then those that did not start
// ("COM6: 1 канал; не запущен: COM7"; "не запущены: COM7, COM8" for more).
QString ReadyStatusText(const QStringList &running, const QStringList &notStarted);

// One journal event from a message: a message that spans lines becomes one line (its breaks
// as "; "), so that each line on standard error is one event.
QString JournalLine(const QString &message);

// The link losses and returns of client channels as journal lines, by the tray's rule: the
// same moments, at most one line per channel within interval. No clock: each look is given
// the time.
class LinkJournal
{
public:
    explicit LinkJournal(std::chrono::milliseconds interval = LinkNoticeInterval)
        : m_interval(interval)
    {
    }

    struct Step {
        QString line; // to write now ("COM6: связь потеряна"); or empty
        std::optional<int64_t> recheckAtMs; // a line held back by the interval: look again then
    };
    // One look at channel index (any index from 0; a new one starts unknown) as it is now;
    // nowMs: a steady clock in ms.
    Step look(int index, const ChannelView &now, int64_t nowMs);

private:
    std::chrono::milliseconds m_interval;
    LinkNotices m_notices;
};
