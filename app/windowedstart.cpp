#include "app/windowedstart.h"

#include "app/oneprogram.h"
#include "app/qttranslation.h"
#include "app/unixsignals.h"
#include "app/windowtray.h"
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

#include <QMessageBox>

#include <exception>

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
