/*
 * Packs trace blocks and events into binary records and, on a thread of its own, turns them into
 * text appended to one file per slot. submit() and close() queue jobs under the mutex; run() takes
 * them out and works on them unlocked, so formatting and disk writes do not hold up the submitting
 * thread. Queue, backlog and drain mark are shared under that mutex, while a slot's descriptor,
 * size and failure state belong to the writer thread until it is joined. A full file is renamed to
 * ".1" and a new one started.
 */
#include "engine/trace/tracewriter.h"

#include "platform/privatefile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

enum class Kind : quint8 { ToNetwork, ToPort, Event };

// Copied as raw bytes between buffers in memory and not written to the file, so byte order does
// not matter.
struct Header {
    qint64 time = 0;    // microseconds since the epoch
    quint32 length = 0; // bytes of data or of the event's UTF-8 text
    Kind kind = Kind::Event;
    quint8 peerLength = 0; // bytes of the peer's address:port after the header
    quint16 unused = 0;
};

// Text is formatted and written in pieces of about this size.
constexpr qsizetype WriteChunk = 256 * 1024; // bytes

void appendRecord(QByteArray &to, qint64 time, Kind kind, QByteArrayView peer, QByteArrayView body)
{
    Header h;
    h.time = time;
    h.length = quint32(body.size());
    h.kind = kind;
    // The length is kept in one byte, so a longer peer text is cut to 255 bytes.
    h.peerLength = quint8(std::min<qsizetype>(peer.size(), 255));
    const qsizetype start = to.size();
    to.resize(start + qsizetype(sizeof h) + h.peerLength + body.size());
    char *p = to.data() + start;
    std::memcpy(p, &h, sizeof h);
    p += sizeof h;
    if (h.peerLength > 0)
        std::memcpy(p, peer.data(), h.peerLength);
    p += h.peerLength;
    if (!body.isEmpty())
        std::memcpy(p, body.data(), size_t(body.size()));
}

} // namespace

void TraceRecords::appendData(QByteArray &to, qint64 time, TraceDirection direction,
                              QByteArrayView peer, QByteArrayView data)
{
    appendRecord(to, time, direction == TraceDirection::ToNetwork ? Kind::ToNetwork : Kind::ToPort,
                 peer, data);
}

void TraceRecords::appendEvent(QByteArray &to, qint64 time, const QString &text)
{
    appendRecord(to, time, Kind::Event, {}, text.toUtf8());
}

// offset must be the start of a record. The result is the start of the next one, or records.size()
// after the last, which is what ends the loop in writeJob().
qsizetype TraceRecords::formatOne(QByteArray &out, QByteArrayView records, qsizetype offset)
{
    Header h;
    // Copied out rather than read in place, since peers and bodies of varying length leave later
    // headers unaligned.
    std::memcpy(&h, records.data() + offset, sizeof h);
    const qsizetype peerAt = offset + qsizetype(sizeof h);
    const QByteArrayView peer = records.sliced(peerAt, h.peerLength);
    const QByteArrayView body = records.sliced(peerAt + h.peerLength, qsizetype(h.length));
    const QByteArray time = FormatTraceTime(h.time);
    if (h.kind == Kind::Event)
        FormatTraceEventAt(out, time, body);
    else
        FormatTraceDataAt(out, time,
                          h.kind == Kind::ToNetwork ? TraceDirection::ToNetwork
                                                    : TraceDirection::ToPort,
                          peer, body);
    return peerAt + h.peerLength + qsizetype(h.length);
}

TraceWriter::TraceWriter(std::function<void(int, quint64, const QString &)> failed,
                         std::function<void(int)> drained)
    : m_failed(std::move(failed)), m_drained(std::move(drained))
{
}

// The thread leaves run() after a pass that found no job, so whatever was queued before is still
// written. The files are closed after the join, when the thread no longer uses the slots.
TraceWriter::~TraceWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (Slot &s : m_slots)
        closeFile(s);
}

void TraceWriter::setFileBound(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    m_fileBound = bytes;
}

void TraceWriter::submit(int slot, const QString &path, quint64 generation, QByteArray &records)
{
    if (records.isEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        Slot &s = m_slots[size_t(slot)];
        s.backlog += records.size();
        Job job;
        job.path = path;
        job.generation = generation;
        // Hands over the buffer without copying it and leaves the caller an empty array; the size
        // had to be counted before this.
        job.records.swap(records);
        s.queue.push_back(std::move(job));
        // The thread starts with the first records, so a program that traces nothing runs without
        // it. Testing and starting under the mutex keeps two callers from both starting one.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void TraceWriter::close(int slot)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable())
            return; // nothing was ever written
        Job job;
        job.close = true;
        m_slots[size_t(slot)].queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

qint64 TraceWriter::backlog(int slot)
{
    std::lock_guard lock(m_mutex);
    return m_slots[size_t(slot)].backlog;
}

// The test and the drain mark share one lock, so the writer cannot drain in between and leave the
// caller waiting for a notice that has already passed. low should be below high.
bool TraceWriter::awaitRoom(int slot, qint64 high, qint64 low)
{
    std::lock_guard lock(m_mutex);
    Slot &s = m_slots[size_t(slot)];
    if (s.backlog < high)
        return false;
    s.drainAt = low;
    return true;
}

void TraceWriter::run()
{
    // Linux allows a thread name of at most 15 characters.
    pthread_setname_np(pthread_self(), "linvar-trace");
    // Signals belong to the program's main thread. SIGXFSZ blocked here makes a write past a
    // file-size limit fail with EFBIG (told, the trace stops) instead of ending the program.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::unique_lock lock(m_mutex);
    for (;;) {
        bool any = false;
        // One job per slot and pass, so a busy channel cannot keep the others waiting behind its
        // whole queue.
        for (int slot = 0; slot < Slots; ++slot) {
            Slot &s = m_slots[size_t(slot)];
            if (s.queue.empty())
                continue;
            any = true;
            Job job = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();
            writeJob(slot, job);
            lock.lock();
            // Subtracted after the write, so the backlog includes the job in progress. writeJob()
            // must therefore leave job.records at its size; a close job has none and subtracts
            // nothing.
            s.backlog -= job.records.size();
            if (s.drainAt >= 0 && s.backlog <= s.drainAt) {
                // Reset first, so one wait gets one notice. The mutex is released for the call
                // because the callback may come back to a method that locks it.
                s.drainAt = -1;
                lock.unlock();
                m_drained(slot);
                lock.lock();
            }
        }
        if (any)
            continue;
        // Reached after a pass without work, during which the mutex was never released, so no job
        // can slip in unseen before the wait.
        if (m_stop)
            return;
        m_wake.wait(lock);
    }
}

void TraceWriter::writeJob(int slot, Job &job)
{
    Slot &s = m_slots[size_t(slot)];
    if (job.close) {
        closeFile(s);
        s.failed = false;
        return;
    }
    if (s.failed) {
        // After a failure in generation 3, further jobs of 3 are dropped here, while one of
        // generation 4 clears the mark and tries to open its file.
        if (job.generation == s.failedGeneration)
            return;
        s.failed = false;
    }
    s.generation = job.generation;
    if (s.fd >= 0 && s.path == job.path && !stillThere(s))
        closeFile(s); // removed or replaced by the user: a new file starts
    if ((s.fd < 0 || s.path != job.path) && !open(slot, job.path))
        return;
    QByteArray text;
    // The size is tested after a whole record is formatted, so text may pass WriteChunk; the extra
    // room saves reallocating for records of ordinary size.
    text.reserve(WriteChunk + 64 * 1024);
    const QByteArrayView records(job.records);
    for (qsizetype at = 0; at < records.size();) {
        at = TraceRecords::formatOne(text, records, at);
        if (text.size() >= WriteChunk) {
            if (!writeText(slot, text))
                return;
            text.resize(0);
        }
    }
    writeText(slot, text);
}

bool TraceWriter::open(int slot, const QString &path)
{
    Slot &s = m_slots[size_t(slot)];
    closeFile(s);
    s.path = path;
    const QString problem = PreparePrivateDirectory(QFileInfo(path).absolutePath());
    if (!problem.isEmpty()) {
        fail(slot, QStringLiteral("каталог трассировки ") + problem);
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_APPEND puts writes at
    // the current end even after the file was emptied from outside. The mode applies to a file
    // created here; an existing one is adjusted below.
    const int fd = ::open(name.constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        fail(slot, QStringLiteral("%1: %2").arg(path, SystemErrorText(errno)));
        return false;
    }
    struct stat st = {};
    // Asked of the descriptor, so the answer concerns the file that was opened and not whatever
    // the name refers to by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        fail(slot, QStringLiteral("%1 — не файл этого пользователя").arg(path));
        return false;
    }
    if ((st.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    s.fd = fd;
    // Text from earlier runs counts toward the bound as well.
    s.size = st.st_size;
    return true;
}

bool TraceWriter::writeText(int slot, QByteArray &text)
{
    Slot &s = m_slots[size_t(slot)];
    qint64 bound;
    {
        std::lock_guard lock(m_mutex);
        bound = m_fileBound;
    }
    qsizetype done = 0;
    while (done < text.size()) {
        qsizetype take = text.size() - done;
        const qint64 room = bound - s.size;
        // With a bound of 100, a size of 60 and lines of 30 bytes, room is 40: the search runs
        // back from index 39, finds the line end at 29 and take becomes 30. A cut before done
        // means that no whole line fits.
        if (take > room) {
            // Up to the last whole line that fits; a file is always cut at a line end.
            qsizetype cut = room > 0 ? text.lastIndexOf('\n', done + qsizetype(room) - 1) : -1;
            if (cut < done) {
                if (s.size > 0) {
                    // Full: it becomes the one older copy, and a new file starts. The old
                    // copy goes first: ext4 writes a file renamed over another out to disk at
                    // once (so that a crash cannot leave it empty), which halved the rate at
                    // which a trace could be written.
                    const QByteArray name = QFile::encodeName(s.path);
                    const QByteArray older = name + ".1";
                    closeFile(s);
                    ::unlink(older.constData());
                    // ENOENT means the file was removed meanwhile; there is nothing to keep, and a
                    // new one is opened.
                    if (::rename(name.constData(), older.constData()) != 0 && errno != ENOENT) {
                        fail(slot, QStringLiteral("%1: не удалось переименовать в .1: %2")
                                       .arg(s.path, SystemErrorText(errno)));
                        return false;
                    }
                    if (!open(slot, s.path))
                        return false;
                    // Goes round again to measure the room against the size of the file just
                    // opened.
                    continue;
                }
                // A single line longer than the bound gets a file of its own.
                cut = text.indexOf('\n', done);
                // Text without a line end goes out whole, as take then covers all that is left.
                if (cut < 0)
                    cut = text.size() - 1;
            }
            take = cut + 1 - done;
        }
        int err = 0;
        if (!WriteAll(s.fd, QByteArrayView(text.constData() + done, take), err)) {
            fail(slot, QStringLiteral("%1: %2").arg(s.path, SystemErrorText(err)));
            return false;
        }
        s.size += take;
        done += take;
    }
    return true;
}

// An open descriptor outlives the removal or renaming of its file, and writes would go on where
// the path no longer leads. Device and inode of descriptor and name must both match; an error on
// either side counts as gone.
bool TraceWriter::stillThere(Slot &s)
{
    struct stat open = {};
    struct stat named = {};
    if (::fstat(s.fd, &open) != 0 || ::stat(QFile::encodeName(s.path).constData(), &named) != 0 ||
        open.st_dev != named.st_dev || open.st_ino != named.st_ino)
        return false;
    s.size = open.st_size; // a user may have emptied it
    return true;
}

void TraceWriter::closeFile(Slot &s)
{
    if (s.fd >= 0)
        ::close(s.fd);
    // Marks the slot as closed, so calling this again does nothing.
    s.fd = -1;
}

// Runs on the writer's thread without the mutex, and so does the m_failed callback. The slot stays
// failed until a close job or a job of another generation arrives.
void TraceWriter::fail(int slot, const QString &why)
{
    Slot &s = m_slots[size_t(slot)];
    closeFile(s);
    s.failed = true;
    s.failedGeneration = s.generation; // what that trace start still sends is dropped
    m_failed(slot, s.generation, why);
}
