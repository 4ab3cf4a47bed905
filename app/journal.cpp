#include "app/journal.h"

#include "engine/channelengine.h"
#include "engine/trace/controlescape.h"

#include <QRegularExpression>

void PrintLine(FILE *stream, const QString &text)
{
    // One line whatever the text holds: a port or host name with a line break in it would
    // otherwise write a second line that looks like the program's own.
    QByteArray line;
    AppendEscapingControls(line, text.toLocal8Bit());
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fflush(stream);
}

void PrintEvent(const QString &message)
{
    PrintLine(stderr, QStringLiteral("linvar: ") + JournalLine(message));
}

QString JournalLine(const QString &message)
{
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    return message.trimmed().replace(breaks, QStringLiteral("; "));
}

LinkJournal::Step LinkJournal::look(int index, const ChannelView &now, int64_t nowMs)
{
    // The journal has no page in view: every notice the tray would show is written.
    const LinkNoticeStep step = m_notices.look(index, now, false, nowMs, m_interval);
    return Step{LinkNoticeText(now.comName, step.show), step.recheckAtMs};
}

LinkJournalWriter::LinkJournalWriter(ChannelEngine &engine, std::chrono::milliseconds interval)
    : m_engine(engine), m_journal(interval)
{
    connect(&engine, &ChannelEngine::viewChanged, this, &LinkJournalWriter::look);
}

void LinkJournalWriter::look(int index)
{
    const LinkJournal::Step step = m_journal.look(index, m_engine.view(index), m_recheck.now());
    if (!step.line.isEmpty())
        PrintEvent(step.line);
    if (step.recheckAtMs)
        m_recheck.at(*step.recheckAtMs);
}

void LinkJournalWriter::lookAtAll()
{
    for (int i = 0; i < m_engine.channelCount(); ++i)
        look(i);
}
