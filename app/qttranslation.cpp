/*
 * Loads Qt's Russian qtbase catalogue from the library's own translations directory and installs
 * it in app, which owns the translator.
 */
#include "app/qttranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool LoadQtTranslation(QCoreApplication &app)
{
    auto *translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // Otherwise the unused translator would stay until app is destroyed.
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}
