#include "platform/backgroundclose.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace
{
class Closer
{
public:
    void push(int fd)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(fd);
            if (!m_started) {
                m_started = true;
                // Never joined: it lives as long as the process, and descriptors still
                // queued at the exit are closed by the exit itself.
                std::thread([this] { run(); }).detach();
            }
        }
        m_wake.notify_one();
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "linvar-close");
        sigset_t all; // signals belong to the program's main thread
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            const int fd = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<int> m_queue;
    bool m_started = false;
};
} // namespace

void CloseInBackground(int fd)
{
    if (fd < 0)
        return;
    // Made once and never destroyed: a port destroyed late in the exit may still hand one over.
    static Closer *const closer = new Closer;
    closer->push(fd);
}
