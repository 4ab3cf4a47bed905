#pragma once

#include "engine/trace/trace.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The trace files' writer: a thread of its own that turns the channels' trace records into
// lines and writes them, so that neither the formatting nor a slow or full disk ever holds up
// the byte path. The engine's thread only appends records to a buffer and hands the buffer
// over (TraceRecords), at most ten times a second or once it passes a size.
//
// A file is private (mode 0600, in a directory of the user's that PreparePrivateDirectory
// accepts) and bounded: before it would pass the bound it is renamed to "<path>.1" (replacing
// the one before) and a new one is started, always at a line boundary. A file the user
// removes or empties meanwhile is noticed at the next hand-over: a new one starts, or the
// emptied one fills from its start.
//
// Each slot (one per channel) has its own file and queue. A file that cannot be opened or
// written stops that slot's writing: what is queued and what comes after is dropped until the
// slot is started again with a new generation, and the failure is told once.
class TraceWriter
{
public:
    static constexpr int Slots = 256; // one per channel, up to the most channels an engine keeps
    // Bound of one file; with the one rotated copy a trace takes at most twice this.
    static constexpr qint64 DefaultFileBound = 16 * 1024 * 1024; // bytes

    // failed(slot, generation, message) and drained(slot) are called on the writer's thread.
    TraceWriter(std::function<void(int slot, quint64 generation, const QString &message)> failed,
                std::function<void(int slot)> drained);
    // Writes everything queued, closes the files and ends the thread.
    ~TraceWriter();
    TraceWriter(const TraceWriter &) = delete;
    TraceWriter &operator=(const TraceWriter &) = delete;

    // Another bound for files opened from now on (tests make it small), in bytes.
    void setFileBound(qint64 bytes);

    // Queues records (see TraceRecords) for the slot's file at path; the thread starts with
    // the first. generation: the engine's count of the slot's trace starts; records of a
    // generation that failed are dropped. The buffer is taken over (left empty).
    void submit(int slot, const QString &path, quint64 generation, QByteArray &records);
    // Closes the slot's file once what is queued before is written.
    void close(int slot);
    // Record bytes of the slot queued and not yet written.
    qint64 backlog(int slot);
    // True when the slot's backlog is at or above high; then drained(slot) is called once as
    // soon as it falls to low or below. False when it is below high already.
    bool awaitRoom(int slot, qint64 high, qint64 low);

private:
    struct Job {
        QString path;
        quint64 generation = 0;
        QByteArray records;
        bool close = false;
    };
    struct Slot {
        // Shared, under m_mutex.
        std::deque<Job> queue;
        qint64 backlog = 0;  // bytes of records in queue and in the job being written
        qint64 drainAt = -1; // call drained when backlog falls to this; -1: nobody waits
        // The writer thread's own.
        int fd = -1;
        QString path;
        qint64 size = 0;        // bytes in the open file
        quint64 generation = 0; // of the job being written
        quint64 failedGeneration = 0;
        bool failed = false;
    };

    void run();
    void writeJob(int slot, Job &job);
    // Writes text to the slot's file, rotating at the bound; false after a failure (told).
    bool writeText(int slot, QByteArray &text);
    bool open(int slot, const QString &path);
    // True when the slot's open file is still the one at its path (and takes its size anew).
    bool stillThere(Slot &s);
    void closeFile(Slot &s);
    void fail(int slot, const QString &why);

    std::function<void(int, quint64, const QString &)> m_failed;
    std::function<void(int)> m_drained;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    qint64 m_fileBound = DefaultFileBound;
    std::array<Slot, Slots> m_slots;
    std::thread m_thread;
};

// The record buffer the engine's thread fills: one record per block or event, binary, turned
// into lines by the writer. Cheap to add to: a header and a copy of the bytes.
namespace TraceRecords
{
// Appends a block. peer: empty or the peer's address:port.
void appendData(QByteArray &to, qint64 time, TraceDirection direction, QByteArrayView peer,
                QByteArrayView data);
// Appends an event.
void appendEvent(QByteArray &to, qint64 time, const QString &text);
// Appends the lines of the record at offset to out; returns the offset of the next record.
qsizetype formatOne(QByteArray &out, QByteArrayView records, qsizetype offset);
} // namespace TraceRecords
