#pragma once

#include "engine/trace/trace.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>

class TraceWriter;

// The trace of one channel on the engine's thread: it takes the channel's blocks and events
// while its file is on or a monitor watches it, keeps them as records for the file's writer
// (TraceWriter) and as lines for the monitor, and hands both on at most every Period.
//
// Nothing here writes to a file or makes a system call per block: a block costs a clock read,
// a header and a copy of its bytes (and, while watched, the formatting of the lines the
// monitor's batch still has room for).
class ChannelTrace : public QObject
{
    Q_OBJECT
public:
    // How often records go to the writer and lines to the monitor, at most.
    static constexpr auto Period = std::chrono::milliseconds(100);
    // Records are handed to the writer as soon as they reach this many bytes.
    static constexpr qsizetype HandOverBytes = 1024 * 1024;
    // While the writer has this many bytes of records still to write, the channel stops
    // reading (holdsBack) until it is down to BacklogLow: memory stays bounded and no block is
    // left out of the file.
    static constexpr qint64 BacklogHigh = 8 * 1024 * 1024;
    static constexpr qint64 BacklogLow = 2 * 1024 * 1024;
    // Lines of one monitor batch; what comes beyond is counted and summarised in one line.
    static constexpr int BatchLines = 1000;

    // slot: the channel's index, also its slot in writer.
    ChannelTrace(int slot, TraceWriter *writer, QObject *parent = nullptr);

    // True while the file is on or a monitor watches: only then does the engine call addBlock().
    bool capturing() const { return m_capture; }
    bool fileOn() const { return !m_path.isEmpty(); }
    // The file written now; empty while the file is off.
    QString path() const { return m_path; }
    bool watched() const { return m_watched; }

    // Starts writing to path (a new start of the file, after what went to the file before).
    void startFile(const QString &path);
    // Stops the file once what was taken so far is written.
    void stopFile();
    void setWatched(bool watched);
    // Other backlog bounds than BacklogHigh and BacklogLow (tests make them small), bytes.
    void setBacklogBounds(qint64 high, qint64 low)
    {
        m_backlogHigh = high;
        m_backlogLow = low;
    }

    // A block that went the given way; peer: empty or the server channel's peer address:port.
    void addBlock(TraceDirection direction, QByteArrayView peer, QByteArrayView bytes);
    void addEvent(const QString &text);

    // Called before a block is read while capturing: true when the writer is too far behind
    // and the block must wait; roomAgain() follows once it has caught up.
    bool holdsBack();

    // Hands every record taken so far to the writer; the engine calls it before the writer
    // ends.
    void handOver();

    // From the writer (queued onto this object's thread).
    void onWriterFailed(quint64 generation, const QString &message);
    void onWriterDrained();

signals:
    // The lines since the last emission, as in the file, without line ends (while watched).
    void lines(const QStringList &lines);
    // The file could not be opened or written: it is off now. Told once per start.
    void fileFailed(const QString &message);
    // The writer has caught up after holdsBack() said true: reading may go on.
    void roomAgain();

private:
    void updateCapture();
    void arm();
    void onTimer();
    void monitorLines(const QByteArray &text);
    void releaseHold();

    int m_slot;
    TraceWriter *m_writer;
    bool m_capture = false;
    bool m_watched = false;
    bool m_holding = false; // holdsBack() said true; roomAgain() not emitted yet
    qint64 m_backlogHigh = BacklogHigh;
    qint64 m_backlogLow = BacklogLow;
    QString m_path;
    quint64 m_generation = 0; // grows with every startFile
    QByteArray m_records;     // not yet handed to the writer
    QTimer m_timer;
    // The monitor's batch.
    QStringList m_batch;
    qint64 m_leftBlocks = 0;
    qint64 m_leftBytes = 0;
    qint64 m_leftEvents = 0;
    QByteArray m_text; // lines being formatted for the batch
};
