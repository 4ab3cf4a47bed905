#include "app/windowlessstart.h"

#include "app/commandline.h"
#include "app/journal.h"
#include "app/oneprogram.h"
#include "app/qttranslation.h"
#include "app/reload.h"
#include "app/servicemanager.h"
#include "app/unixsignals.h"
#include "engine/channelengine.h"
#include "platform/epolldispatcher.h"
#include "platform/servicenotify.h"
#include "platform/singleinstance.h"

#include <QCoreApplication>

#include <exception>

namespace
{
// The closing line of a windowless start at which no channel runs: what the user has to
// change, never advice to enable a channel that is enabled. display: a display is there (the
// window was declined by --no-window), so the window is the other way out.
QString NothingStartedHint(const ChannelEngine::StartUpReport &report, const ChannelEngine &engine,
                           bool display)
{
    const QString why = display ? QStringLiteral("Программа запущена без окна (--no-window)")
                                : QStringLiteral("Нет дисплея");
    const QString otherWay = display ? QStringLiteral("запустите программу без --no-window")
                                     : QStringLiteral("запустите программу с дисплеем");
    if (report.enabled == 0) {
        return QStringLiteral(
                   "%1, и ни один канал не включен. Включите канал "
                   "(\"Enabled\"=dword:00000001) и запуск при старте (\"CreateOnStartUp\"=\"1\") "
                   "в файле настроек %2, или %3.")
            .arg(why, engine.settingsFile(), otherWay);
    }
    if (!engine.globals().CreateOnStartUp) {
        return QStringLiteral("%1, и запуск каналов при старте выключен. Включите его "
                              "(\"CreateOnStartUp\"=\"1\") в файле настроек %2, или %3.")
            .arg(why, engine.settingsFile(), otherWay);
    }
    return QStringLiteral("Ни один включенный канал не запущен: %1. Файл настроек: %2.")
        .arg(report.failures.join(QStringLiteral("; ")), engine.settingsFile());
}
} // namespace

int RunWithoutWindow(int &argc, char **argv)
{
    // Nothing but the channels runs here, so the whole thread can use the byte path's loop.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    // Qt's reasons for a failure (a listener's port in use) are quoted in the journal's lines,
    // which are Russian.
    LoadQtTranslation(app);
    SingleInstance instance;
    if (const auto code = HandOverToRunningOne(instance, true))
        return *code;
    QuitOnSignals(app);
    if (const QString error = OpenServiceNotify(); !error.isEmpty())
        PrintEvent(error);

    ChannelEngine engine(SettingsFilePath());
    QObject::connect(&engine, &ChannelEngine::problem, &app, &PrintEvent);
    QObject::connect(&engine, &ChannelEngine::journal, &app, &PrintEvent);
    LinkJournalWriter linkJournal(engine, LinkNoticeInterval);
    ReloadOnSignal([&engine] { ReloadSettings(engine); });
    ChannelEngine::StartUpReport report;
    try {
        engine.loadSettings();
        report = engine.startEnabledChannels();
    } catch (const std::exception &error) {
        PrintLine(stderr, QStringLiteral("linvar: ") + QString::fromUtf8(error.what()));
    }

    // Only the ports of channels that run: one held by a channel whose network side failed is
    // told by that failure, not announced as a port to use.
    for (int i = 0; i < engine.channelCount(); ++i) {
        if (engine.runs(i))
            PrintLine(stdout,
                      QStringLiteral("Канал %1: порт %2").arg(i + 1).arg(engine.portPath(i)));
    }
    for (int i = 0; i < engine.channelCount(); ++i) {
        if (engine.channel(i).settings().Trace)
            PrintLine(
                stdout,
                QStringLiteral("Канал %1: трассировка в %2").arg(i + 1).arg(engine.traceFile(i)));
    }
    if (report.started == 0) {
        // The reason of a failure, like every other one.
        PrintLine(stderr, NothingStartedHint(report, engine, !NoDisplay()));
        return 1;
    }
    TellReady(engine);
    app.exec();
    NotifyServiceManager("STOPPING=1\n");
    return 0;
}
