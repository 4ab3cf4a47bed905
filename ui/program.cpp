#include "ui/program.h"

#include "engine/channelengine.h"
#include "engine/enginethread.h"
#include "finders/getmirvoform.h"
#include "finders/searchipform.h"
#include "platform/epolldispatcher.h"
#include "platform/singleinstance.h"
#include "ui/application.h"
#include "ui/enginetracesource.h"
#include "ui/mainform.h"
#include "ui/trayicon.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

namespace
{
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

void printLine(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}

// One program per user. Returns the exit code when this start is to end here: the running
// one was asked to show its window (0), or it did not answer (1, told on standard error).
std::optional<int> HandOverToRunningOne(SingleInstance &instance)
{
    switch (instance.claim()) {
    case SingleInstance::Role::Primary:
        return std::nullopt;
    case SingleInstance::Role::HandedOver:
        return 0;
    case SingleInstance::Role::NoAnswer:
        printLine(stderr, QStringLiteral("linvar: ") + instance.errorString());
        return 1;
    case SingleInstance::Role::Unavailable: // better to run than to refuse for want of it
        printLine(stderr, QStringLiteral("linvar: running without the one-program check: ") +
                              instance.errorString());
        return std::nullopt;
    }
    return std::nullopt;
}
// The closing line of a windowless start at which no channel runs: what the user has to
// change, never advice to enable a channel that is enabled.
QString NothingStartedHint(const ChannelEngine::StartUpReport &report, const ChannelEngine &engine)
{
    if (report.enabled == 0) {
        return QStringLiteral(
                   "Нет дисплея, и ни один канал не включен. Включите канал "
                   "(\"Enabled\"=dword:00000001) и запуск при старте (\"CreateOnStartUp\"=\"1\") "
                   "в файле настроек %1, или запустите программу с дисплеем.")
            .arg(engine.settingsFile());
    }
    if (!engine.globals().CreateOnStartUp) {
        return QStringLiteral("Нет дисплея, и запуск каналов при старте выключен. Включите его "
                              "(\"CreateOnStartUp\"=\"1\") в файле настроек %1, или запустите "
                              "программу с дисплеем.")
            .arg(engine.settingsFile());
    }
    return QStringLiteral("Ни один включенный канал не запущен: %1. Файл настроек: %2.")
        .arg(report.failures.join(QStringLiteral("; ")), engine.settingsFile());
}
} // namespace

CommandLine ParseCommandLine(int argc, char **argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Virtual serial ports joined to TCP connections: a client of a\n"
                       "serial-to-Ethernet converter, directly or through the relay service,\n"
                       "or a server for up to 8 peers. See linvar(1)."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption noWindow(
        QStringLiteral("no-window"),
        QStringLiteral("Run the enabled channels without a window, even where a display exists."));
    parser.addOptions({help, version, noWindow});

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // The usage names the program as it was called, like every other command.
    const QString name =
        argc > 0 ? QFileInfo(arguments.first()).fileName() : QStringLiteral("linvar");
    const QString usage = parser.helpText().replace(
        QRegularExpression(QStringLiteral("^Usage: \\S*")), QStringLiteral("Usage: ") + name);

    CommandLine line;
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        const QString error = parser.errorText().isEmpty()
                                  ? QStringLiteral("unexpected argument \"%1\"")
                                        .arg(parser.positionalArguments().first())
                                  : parser.errorText();
        std::fprintf(stderr, "%s: %s\n%s", qPrintable(name), qPrintable(error), qPrintable(usage));
        line.exitCode = 2;
    } else if (parser.isSet(help)) {
        std::printf("%s", qPrintable(usage));
        line.exitCode = 0;
    } else if (parser.isSet(version)) {
        std::printf("linvar %s\n", LINVAR_VERSION);
        line.exitCode = 0;
    }
    line.noWindow = parser.isSet(noWindow);
    return line;
}

bool NoDisplay()
{
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

void QuitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int RunWithoutWindow(int &argc, char **argv)
{
    // Nothing but the channels runs here, so the whole thread can use the byte path's loop.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    SingleInstance instance;
    if (const auto code = HandOverToRunningOne(instance))
        return *code;
    QuitOnSignals(app);

    ChannelEngine engine(SettingsFilePath());
    QObject::connect(&engine, &ChannelEngine::problem, &app, [](const QString &message) {
        printLine(stderr, QStringLiteral("linvar: ") + message);
    });
    ChannelEngine::StartUpReport report;
    try {
        engine.loadSettings();
        report = engine.startEnabledChannels();
    } catch (const std::exception &error) {
        printLine(stderr, QStringLiteral("linvar: ") + QString::fromUtf8(error.what()));
    }

    for (int i = 0; i < engine.channelCount(); ++i) {
        if (engine.view(i).portCreated)
            printLine(stdout,
                      QStringLiteral("Канал %1: порт %2").arg(i + 1).arg(engine.portPath(i)));
    }
    for (int i = 0; i < engine.channelCount(); ++i) {
        if (engine.channel(i).settings().Trace)
            printLine(
                stdout,
                QStringLiteral("Канал %1: трассировка в %2").arg(i + 1).arg(engine.traceFile(i)));
    }
    if (report.started == 0) {
        printLine(stdout, NothingStartedHint(report, engine));
        return 1;
    }
    app.exec();
    return 0;
}

int RunWithWindow(int &argc, char **argv)
{
    LinvarApplication app(argc, argv);
    SingleInstance instance;
    if (const auto code = HandOverToRunningOne(instance))
        return *code;
    QuitOnSignals(app);
    // The window may be hidden in the tray while a message box closes: only a confirmed exit
    // or the session's end ends the program.
    app.setQuitOnLastWindowClosed(false);
    try {
        LoadQtTranslation(app);
        // The channels run on a thread of their own, on the byte path's loop, so the window's
        // dispatcher never sits in the byte path. Made before the window and so ended after
        // it: the engine, with its ports, is destroyed on its thread when the program ends.
        EngineThread engineThread(SettingsFilePath(), [] { return new EpollEventDispatcher; });
        ChannelEngine &engine = engineThread.engine();
        // Before the window: monitors still open call it while the window is destroyed.
        EngineTraceSource traceSource(engine);
        TMainForm mainForm(engine);
        mainForm.setTraceSource(&traceSource);
        // After the window: they hold its two edits and must go before it.
        TSearchIPForm searchIp(&mainForm, mainForm.addressEdit(), mainForm.portEdit());
        TGetMirvoForm getMirvo(&mainForm, mainForm.addressEdit(), mainForm.portEdit(), [&engine] {
            return engine.call([&engine] { return engine.globals().RelayHostName; });
        });
        mainForm.setFinderDialogs(&searchIp, &getMirvo);
        QObject::connect(mainForm.tray(), &TrayControl::exitConfirmed, &app,
                         &QCoreApplication::quit);
        QObject::connect(&instance, &SingleInstance::showRequested, mainForm.tray(),
                         &TrayControl::ShowMainWindow);
        if (!mainForm.startHidden())
            mainForm.show();
        app.exec();
    } catch (const std::exception &error) {
        QMessageBox::critical(nullptr, QStringLiteral("LINVAR"), QString::fromUtf8(error.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("LINVAR"), QString());
    }
    return 0;
}
