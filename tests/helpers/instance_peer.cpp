// A program that claims the single-instance role in a given directory, for tests that need
// a second process. Prints its role ("Primary", "HandedOver", "NoAnswer", "Unavailable",
// "RunsWithoutWindow"), then,
// as the primary, one line "show" per request until it is ended or its time is up.
// It ends in order when its standard input closes.
//   instance_peer DIR [ANSWER_WAIT_MS] [LIFETIME_MS]
#include "platform/singleinstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 2;
    const auto wait = std::chrono::milliseconds(args.size() > 2 ? args[2].toInt() : 5000);
    const int lifetime = args.size() > 3 ? args[3].toInt() : 60000;

    SingleInstance instance(args[1]);
    static const char *const names[] = {"Primary", "HandedOver", "NoAnswer", "Unavailable",
                                        "RunsWithoutWindow"};
    const SingleInstance::Role role = instance.claim(wait);
    std::printf("%s\n", names[int(role)]);
    std::fflush(stdout);
    if (role != SingleInstance::Role::Primary)
        return 0;
    QObject::connect(&instance, &SingleInstance::showRequested, &app, [] {
        std::printf("show\n");
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    QTimer::singleShot(lifetime, &app, &QCoreApplication::quit);
    return app.exec();
}
