#include "ui/application.h"

#include "ui/mainform.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <exception>

LinvarApplication::LinvarApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("linvar"));
    setApplicationDisplayName(QStringLiteral("LINVAR"));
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

bool LinvarApplication::loadQtTranslation()
{
    auto *translator = new QTranslator(this);
    if (!translator->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    installTranslator(translator);
    return true;
}
