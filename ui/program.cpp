#include "ui/program.h"

#include "engine/channelengine.h"
#include "engine/enginethread.h"
#include "engine/reloadplan.h"
#include "finders/getmirvoform.h"
#include "finders/searchipform.h"
#include "platform/epolldispatcher.h"
#include "platform/regformat.h"
#include "platform/servicenotify.h"
#include "platform/settingserror.h"
#include "platform/singleinstance.h"
#include "ui/application.h"
#include "ui/enginetracesource.h"
#include "engine/laterlook.h"
#include "ui/mainform.h"
#include "ui/service.h"
#include "ui/trayicon.h"
#include "ui/windowtray.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <time.h>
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

void printLine(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}

// One event on standard error, which a service manager's journal keeps line by line.
void printEvent(const QString &message)
{
    printLine(stderr, QStringLiteral("linvar: ") + JournalLine(message));
}

// One program per user. Returns the exit code when this start is to end here: the running
// one was asked to show its window (0), or it did not answer (1, told on standard error). A
// start without a window has nothing to show, and a running one without a window (the
// service) has nothing to bring forward: either says so and ends with AlreadyRunningStatus, so
// that a service manager sees the start fail and the user learns why no window comes.
std::optional<int> HandOverToRunningOne(SingleInstance &instance, bool windowless = false)
{
    instance.setWithoutWindow(windowless);
    switch (instance.claim()) {
    case SingleInstance::Role::Primary:
        return std::nullopt;
    case SingleInstance::Role::HandedOver:
        if (!windowless)
            return 0;
        printLine(stderr, QStringLiteral("linvar: another LINVAR of this user runs already (%1); "
                                         "this start without a window ends")
                              .arg(instance.socketPath()));
        return AlreadyRunningStatus;
    case SingleInstance::Role::RunsWithoutWindow:
        printLine(stderr, QStringLiteral("linvar: another LINVAR of this user runs already "
                                         "without a window (%1); this start ends")
                              .arg(instance.socketPath()));
        if (!windowless)
            QMessageBox::information(
                nullptr, QStringLiteral("LINVAR"),
                QStringLiteral("LINVAR уже работает без окна (например, как служба: "
                               "systemctl --user status linvar). Остановите его, чтобы "
                               "запустить программу с окном."));
        return AlreadyRunningStatus;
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
// The windowless program as a service: readiness, journal lines of the links, reload. Kept
// apart from the start-up above, which reaches into the channels' ports.

// Readiness for a service manager (nothing without NOTIFY_SOCKET): every enabled channel has
// started or failed and been reported by now; the status names the ports that run. Told at
// start and again at the end of each reload.
// An enabled channel runs once it has its port and, as a server, its listener.
bool Runs(const ChannelEngine &engine, int index)
{
    const ChannelView view = engine.view(index);
    return view.portCreated && (view.listening || !IsServer(engine.channel(index).runningMode()));
}

void TellReady(const ChannelEngine &engine)
{
    QStringList running;
    QStringList notStarted;
    for (int i = 0; i < engine.channelCount(); ++i) {
        const ChannelView view = engine.view(i);
        if (view.enabled)
            (Runs(engine, i) ? running : notStarted) << view.comName;
    }
    const QString error = NotifyServiceManager(
        "READY=1\nSTATUS=" + ReadyStatusText(running, notStarted).toUtf8() + '\n');
    if (!error.isEmpty())
        printEvent(error);
}

// Writes the link losses and returns of the client channels to standard error, at the
// moments the tray tells them and at most one a channel within the interval.
class LinkJournalWriter : public QObject
{
public:
    LinkJournalWriter(ChannelEngine &engine, std::chrono::milliseconds interval)
        : m_engine(engine), m_journal(interval)
    {
        connect(&engine, &ChannelEngine::viewChanged, this, &LinkJournalWriter::look);
    }

private:
    void look(int index)
    {
        const LinkJournal::Step step = m_journal.look(index, m_engine.view(index), m_recheck.now());
        if (!step.line.isEmpty())
            printEvent(step.line);
        if (step.recheckAtMs)
            m_recheck.at(*step.recheckAtMs);
    }
    // A line held back is due: every channel is looked at, each one asks again for its own.
    void lookAtAll()
    {
        for (int i = 0; i < m_engine.channelCount(); ++i)
            look(i);
    }

    ChannelEngine &m_engine;
    LinkJournal m_journal;
    LaterLook m_recheck{this, [this] { lookAtAll(); }}; // lines held back; their clock
};

// Reads the settings file again, without writing anything over it, tells what each channel's
// reload comes to and applies it (see ChannelEngine::applyReload). A file that cannot be read
// keeps everything as it runs.
void reloadFromFile(ChannelEngine &engine)
{
    const QString file = engine.settingsFile();
    if (!QFileInfo::exists(file)) {
        printEvent(ReloadUnreadableText(file, QStringLiteral("no such file")));
        return;
    }
    try {
        LoadRegistryFile(file); // throws for a file that cannot be read or parsed
    } catch (const SettingsError &error) {
        printEvent(ReloadUnreadableText(file, QString::fromUtf8(error.what())));
        return;
    }
    QStringList problems;
    const GlobalSettings globals = LoadGlobalSettings(file, &problems);
    // More channels before the plan, so that it starts those the file enables; fewer after it,
    // so that channels the file also disables have stopped before they go (a running one is
    // never dropped: the count then stays and the refusal says which).
    bool told = false;
    const auto takeCount = [&engine, &globals, &told] {
        const int before = engine.channelCount();
        const QString refusal =
            engine.setChannelCount(globals.ChannelCount, ChannelEngine::SaveCount::No);
        printEvent(refusal.isEmpty() ? ReloadChannelCountText(before, globals.ChannelCount)
                                     : refusal);
        told = true;
    };
    if (globals.ChannelCount > engine.channelCount())
        takeCount();
    std::vector<VcpChannel> now;
    std::vector<VcpChannel> before;
    QList<bool> notRunning;
    for (int i = 0; i < engine.channelCount(); ++i) {
        now.push_back(LoadChannelSettings(i, file, globals.DefaultSecretWord, &problems));
        before.push_back(engine.channel(i).settings());
        notRunning << (before.back().Enabled && !Runs(engine, i));
    }
    for (const QString &problem : std::as_const(problems))
        printEvent(problem);
    const QList<ChannelReload> plan =
        PlanReload(engine.globals(), before, globals, now,
                   std::span<const bool>(notRunning.constData(), size_t(notRunning.size())));
    for (const ChannelReload &step : plan) {
        if (!step.message.isEmpty()) {
            printEvent(step.message);
            told = true;
        }
    }
    const bool fewer = globals.ChannelCount < engine.channelCount();
    if (!told && !fewer)
        printEvent(ReloadNothingChangedText(file));
    for (const QString &failure : engine.applyReload(globals, now, plan))
        printEvent(failure);
    if (fewer)
        takeCount();
}

// SIGHUP: the reload, between the service manager's reloading and ready states, so the status
// it shows names the ports that run afterwards.
void ReloadSettings(ChannelEngine &engine)
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const QString error = NotifyServiceManager(
        "RELOADING=1\nMONOTONIC_USEC=" +
        QByteArray::number(qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000) + '\n');
    if (!error.isEmpty())
        printEvent(error);
    reloadFromFile(engine);
    TellReady(engine);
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

int RunWithoutWindow(int &argc, char **argv)
{
    // Nothing but the channels runs here, so the whole thread can use the byte path's loop.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    SingleInstance instance;
    if (const auto code = HandOverToRunningOne(instance, true))
        return *code;
    QuitOnSignals(app);

    ChannelEngine engine(SettingsFilePath());
    QObject::connect(&engine, &ChannelEngine::problem, &app, &printEvent);
    LinkJournalWriter linkJournal(engine, LinkNoticeInterval);
    ReloadOnSignal([&engine] { ReloadSettings(engine); });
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
    TellReady(engine);
    app.exec();
    NotifyServiceManager("STOPPING=1\n");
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
        TrayControl &tray = AddTray(mainForm, engine);
        AddMonitorEntries(tray, mainForm);
        // After the window: they hold its two edits and must go before it.
        TSearchIPForm searchIp(&mainForm, mainForm.addressEdit(), mainForm.portEdit());
        TGetMirvoForm getMirvo(&mainForm, mainForm.addressEdit(), mainForm.portEdit(), [&engine] {
            return engine.call([&engine] { return engine.globals().RelayHostName; });
        });
        mainForm.setFinderDialogs(&searchIp, &getMirvo);
        QObject::connect(&tray, &TrayControl::exitConfirmed, &app, &QCoreApplication::quit);
        QObject::connect(&instance, &SingleInstance::showRequested, &tray,
                         &TrayControl::ShowMainWindow);
        if (!StartHidden(mainForm, tray))
            mainForm.show();
        app.exec();
    } catch (const std::exception &error) {
        QMessageBox::critical(nullptr, QStringLiteral("LINVAR"), QString::fromUtf8(error.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("LINVAR"), QString());
    }
    return 0;
}
