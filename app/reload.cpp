#include "app/reload.h"

#include "app/journal.h"
#include "app/servicemanager.h"
#include "engine/channelengine.h"
#include "engine/reloadplan.h"
#include "platform/regformat.h"
#include "platform/servicenotify.h"
#include "platform/settingserror.h"

#include <QFileInfo>

#include <span>
#include <vector>

#include <time.h>

namespace
{
// The journal's event line, by the name the reload below has always used.
void printEvent(const QString &message)
{
    PrintEvent(message);
}

// Reads the settings file again, without writing anything over it, tells what each channel's
// reload comes to and applies it (see ChannelEngine::applyReload). A file that cannot be read
// keeps everything as it runs.
void reloadFromFile(ChannelEngine &engine)
{
    const QString file = engine.settingsFile();
    if (!QFileInfo::exists(file)) {
        printEvent(ReloadUnreadableText(file, QStringLiteral("файла нет")));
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
} // namespace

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
