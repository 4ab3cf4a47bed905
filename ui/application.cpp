#include "ui/application.h"

#include "ui/mainform.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <exception>

LinvarApplication::LinvarApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // No display name: the platform would append it to every window's caption, and each
    // caption must read exactly as given.
    setApplicationName(QStringLiteral("linvar"));
}

bool LinvarApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        ShowErrorBox(activeWindow(), QString::fromUtf8(error.what()));
    } catch (...) {
        ShowErrorBox(activeWindow(), QString());
    }
    return false;
}

bool LoadQtTranslation(QCoreApplication &app)
{
    auto *translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}
