#include "app/reload.h"

#include "app/journal.h"
#include "app/servicemanager.h"
#include "engine/channelengine.h"
#include "platform/servicenotify.h"

#include <time.h>

// SIGHUP: the engine's reload, between the service manager's reloading and ready states, so the
// status it shows names the ports that run afterwards.
void ReloadSettings(ChannelEngine &engine)
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const QString error = NotifyServiceManager(
        "RELOADING=1\nMONOTONIC_USEC=" +
        QByteArray::number(qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000) + '\n');
    if (!error.isEmpty())
        PrintEvent(error);
    const ChannelEngine::ReloadReport report = engine.reload();
    for (const QString &line : report.lines)
        PrintEvent(line);
    TellReady(engine);
}
