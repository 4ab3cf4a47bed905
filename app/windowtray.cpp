// How the program joins the tray icon to its main window. The window builds none itself, so
// it runs without one where nothing needs it (the window tests).

#include "app/windowtray.h"

#include "engine/channelengine.h"
#include "ui/mainform.h"
#include "ui/trayicon.h"

#include <vector>

TrayControl &AddTray(TMainForm &window, ChannelEngine &engine)
{
    auto *tray = new TrayControl(&window, &window);
    tray->followChannels(
        [&engine] {
            std::vector<ChannelView> views;
            for (int i = 0; i < engine.channelCount(); ++i)
                views.push_back(engine.view(i));
            return views;
        },
        [&window] { return window.pageInView(); });
    QObject::connect(&engine, &ChannelEngine::viewChanged, tray, &TrayControl::channelsChanged,
                     Qt::QueuedConnection);
    QObject::connect(&engine, &ChannelEngine::channelCountChanged, tray,
                     &TrayControl::channelsChanged, Qt::QueuedConnection);
    return *tray;
}

void AddMonitorEntries(TrayControl &tray, TMainForm &window)
{
    tray.addMonitorMenu([&window](int index) { window.openMonitor(index); });
}

bool StartHidden(const TMainForm &window, const TrayControl &tray)
{
    return window.minimizeAtStart() && tray.canHide();
}
