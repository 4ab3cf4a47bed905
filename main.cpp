// The program without its window: loads both channels, starts the enabled ones when the
// CreateOnStartUp option is set, and serves them until SIGTERM or SIGINT.
#include "engine/channelengine.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>

#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// Errors that would end a handler in the window are told on standard error here.
void report(const std::exception &error)
{
    std::fprintf(stderr, "linvar: %s\n", error.what());
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    ChannelEngine engine(SettingsFilePath());
    QObject::connect(&engine, &ChannelEngine::problem, &app, [](const QString &message) {
        std::fprintf(stderr, "linvar: %s\n", qUtf8Printable(message));
    });
    try {
        engine.LoadSettings();
        engine.StartEnabledChannels();
    } catch (const std::exception &error) {
        report(error);
    }
    app.exec();
    // Returning destroys the engine and its ports: each link and owner file goes with them.
    return 0;
}
