/*
 * Buffers a channel's traffic twice, as packed records for the writer and as formatted lines for a
 * watching monitor, with one single-shot timer flushing both. A block or an event arms the timer;
 * records also leave early when a block fills them to HandOverBytes. Holding back starts in
 * holdsBack() and ends in releaseHold(), reached when the writer drains or fails or the file is
 * stopped. The generation number ties a writer's failure to the file start it belongs to.
 */
#include "engine/trace/channeltrace.h"

#include "engine/trace/tracewriter.h"

ChannelTrace::ChannelTrace(int slot, TraceWriter *writer, QObject *parent)
    : QObject(parent), m_slot(slot), m_writer(writer)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(Period);
    connect(&m_timer, &QTimer::timeout, this, &ChannelTrace::onTimer);
}

void ChannelTrace::updateCapture()
{
    m_capture = fileOn() || m_watched;
}

void ChannelTrace::startFile(const QString &path)
{
    // Records taken so far belong to the old path and generation, so they go out before either
    // changes.
    if (fileOn())
        handOver();
    m_path = path;
    ++m_generation;
    updateCapture();
}

void ChannelTrace::stopFile()
{
    if (!fileOn())
        return;
    // The order matters: handOver() does nothing once m_path is empty, and the close has to queue
    // behind the last records.
    handOver();
    m_writer->close(m_slot);
    m_path.clear();
    updateCapture();
    // Later, not inside the caller: the channel may go on reading at once.
    if (m_holding)
        QMetaObject::invokeMethod(this, &ChannelTrace::releaseHold, Qt::QueuedConnection);
}

void ChannelTrace::setWatched(bool watched)
{
    if (m_watched == watched)
        return;
    m_watched = watched;
    // Switching either way drops the batch, so lines and counts gathered before do not reach the
    // next watcher.
    m_batch.clear();
    m_leftBlocks = m_leftBytes = m_leftEvents = 0;
    updateCapture();
}

void ChannelTrace::arm()
{
    // A running timer is left alone; restarting it per block would put off the flush for as long
    // as traffic keeps coming.
    if (!m_timer.isActive())
        m_timer.start();
}

void ChannelTrace::addBlock(TraceDirection direction, QByteArrayView peer, QByteArrayView bytes)
{
    const qint64 now = TraceClock();
    if (fileOn()) {
        TraceRecords::appendData(m_records, now, direction, peer, bytes);
        if (m_records.size() >= HandOverBytes)
            handOver();
    }
    if (m_watched) {
        // A block of 100 bytes needs four lines. With room for two, 64 bytes are shown and the
        // block counts as left out with the other 36.
        const qsizetype room = BatchLines - m_batch.size();
        qsizetype shown = 0;
        if (room > 0) {
            m_text.resize(0);
            shown = FormatTraceDataAt(m_text, FormatTraceTime(now), direction, peer, bytes, room);
            monitorLines(m_text);
        }
        if (shown < bytes.size()) {
            ++m_leftBlocks;
            m_leftBytes += bytes.size() - shown;
        }
    }
    arm();
}

void ChannelTrace::addEvent(const QString &text)
{
    const qint64 now = TraceClock();
    if (fileOn())
        TraceRecords::appendEvent(m_records, now, text);
    if (m_watched) {
        if (m_batch.size() < BatchLines) {
            m_text.resize(0);
            FormatTraceEvent(m_text, now, text);
            monitorLines(m_text);
        } else {
            ++m_leftEvents;
        }
    }
    arm();
}

void ChannelTrace::monitorLines(const QByteArray &text)
{
    qsizetype from = 0;
    while (from < text.size()) {
        qsizetype end = text.indexOf('\n', from);
        if (end < 0)
            end = text.size();
        const QByteArrayView line = QByteArrayView(text).sliced(from, end - from);
        m_batch.append(QString::fromUtf8(line));
        from = end + 1;
    }
}

bool ChannelTrace::holdsBack()
{
    if (!fileOn())
        return false;
    if (m_holding)
        return true;
    if (m_records.size() >= HandOverBytes)
        handOver();
    if (!m_writer->awaitRoom(m_slot, m_backlogHigh, m_backlogLow))
        return false;
    m_holding = true;
    // What is still here must reach the writer, or the backlog the channel waits on would
    // not include it and could never drain with it.
    handOver();
    return true;
}

void ChannelTrace::handOver()
{
    if (m_records.isEmpty() || !fileOn())
        return;
    m_writer->submit(m_slot, m_path, m_generation, m_records);
    m_records.clear();
}

void ChannelTrace::onTimer()
{
    handOver();
    if (!m_watched || (m_batch.isEmpty() && m_leftBlocks == 0 && m_leftEvents == 0))
        return;
    if (m_leftBlocks > 0 || m_leftEvents > 0) {
        m_text.resize(0);
        FormatTraceEvent(m_text, TraceClock(),
                         TraceLeftOut(m_leftBlocks, m_leftBytes, m_leftEvents));
        // Drops the line end, which monitorLines() would otherwise have cut off.
        m_text.chop(1);
        m_batch.append(QString::fromUtf8(m_text));
    }
    // Batch and counters are emptied before the signal, so whatever a receiver adds from its slot
    // starts the next batch.
    const QStringList batch = std::move(m_batch);
    m_batch = QStringList();
    m_leftBlocks = m_leftBytes = m_leftEvents = 0;
    emit lines(batch);
}

void ChannelTrace::onWriterFailed(quint64 generation, const QString &message)
{
    if (generation != m_generation || !fileOn())
        return; // about a file started and stopped before; this one goes on
    m_records.clear();
    m_path.clear();
    updateCapture();
    emit fileFailed(message);
    // A channel waiting for room must resume here too, since its records are no longer going to a
    // file.
    releaseHold();
}

void ChannelTrace::onWriterDrained()
{
    releaseHold();
}

void ChannelTrace::releaseHold()
{
    if (!m_holding)
        return;
    // Cleared before the signal, so a receiver that calls holdsBack() at once gets a new answer.
    m_holding = false;
    emit roomAgain();
}
