#pragma once

#include "engine/channel/channelview.h"
#include "engine/notice/laterlook.h"
#include "engine/notice/linknotice.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

class ChannelEngine;

// The program's lines on standard output and standard error, which a service manager's journal
// keeps line by line.

// Writes text as one line to stream (stdout or stderr) at once, its control characters escaped
// (engine/trace/controlescape.h). The one place the program's lines are written.
void PrintLine(FILE *stream, const QString &text);
// One event on standard error: "linvar: " and the message as one line (JournalLine).
void PrintEvent(const QString &message);

// Pure: one journal event from a message: a message that spans lines becomes one line (its
// breaks as "; "), so that each line on standard error is one event.
QString JournalLine(const QString &message);

// Pure: the link losses and returns of client channels as journal lines, by the tray's rule
// (engine/notice/linknotice.h): the same moments, at most one line per channel within interval. No
// clock: each look is given the time.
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

// Writes the link losses and returns of engine's client channels to standard error, at the
// moments the tray tells them and at most one a channel within the interval.
class LinkJournalWriter : public QObject
{
public:
    LinkJournalWriter(ChannelEngine &engine, std::chrono::milliseconds interval);

private:
    void look(int index);
    // A line held back is due: every channel is looked at, each one asks again for its own.
    void lookAtAll();

    ChannelEngine &m_engine;
    LinkJournal m_journal;
    LaterLook m_recheck{this, [this] { lookAtAll(); }}; // lines held back; their clock
};
