#include "app/unixsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace
{
int signalPipe[2] = {-1, -1};
std::function<void()> reloadHandler; // what SIGHUP does; unset: SIGHUP quits like SIGTERM

void onSignal(int sig)
{
    // Non-blocking: a pipe filled by thousands of signals the loop has not read (or no longer
    // reads, during the end) drops the byte rather than block the handler; one is enough.
    const char byte = char(sig);
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

void catchSignal(int sig)
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

// The loop's side of the signal pipe: every quitting signal quits, SIGHUP reloads where
// something reloads (without a window) and quits otherwise.
void takeSignals(QCoreApplication &app)
{
    char bytes[64];
    ssize_t n = 0;
    bool quit = false;
    bool reload = false;
    while ((n = ::read(signalPipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t k = 0; k < n; ++k) {
            if (bytes[k] == char(SIGHUP) && reloadHandler)
                reload = true;
            else
                quit = true;
        }
    }
    // exit, not quit: a quit asks the windows first, and a signal's end asks no question. An
    // end already asked for is not held up by a reload.
    if (quit)
        app.exit(0);
    else if (reload && reloadHandler)
        reloadHandler();
}
} // namespace

void QuitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { takeSignals(app); });
    catchSignal(SIGTERM);
    catchSignal(SIGINT);
    // A closed terminal that started the window ends it in order too: its ports' links go.
    catchSignal(SIGHUP);
    ::signal(SIGPIPE, SIG_IGN);
}

void ReloadOnSignal(std::function<void()> reload)
{
    reloadHandler = std::move(reload);
}
