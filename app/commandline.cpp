/*
 * Turns the raw arguments into a CommandLine before any Qt application object exists, so it gives
 * the parser its own list and does its own printing. The usage text is built first, because both a
 * refusal and --help print it. A wrong line is handled before --help, and --help before --version;
 * exitCode stays empty only when none of them applies, and main then goes on to start the program.
 */
#include "app/commandline.h"

#include "app/journal.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace
{
// QCommandLineParser writes its own words in English (no translation is loaded this early):
// the usage's, and those of a refusal, in Russian as every other line of the program. A
// refusal not in the table stays as Qt gives it.
QString RussianUsage(QString usage, const QString &name)
{
    // \S* takes whatever program name Qt put after the colon, up to the first blank, so the name
    // as called replaces it.
    usage.replace(QRegularExpression(QStringLiteral("^Usage: \\S*")),
                  QStringLiteral("Использование: ") + name);
    usage.replace(QStringLiteral(" [options]"), QStringLiteral(" [параметры]"));
    usage.replace(QStringLiteral("\nOptions:\n"), QStringLiteral("\nПараметры:\n"));
    return usage;
}

QString RussianParserError(const QString &error)
{
    static const struct {
        QRegularExpression english;
        QString russian;
    } table[] = {
        {QRegularExpression(QStringLiteral("^Unknown option '(.*)'\\.$")),
         QStringLiteral("неизвестный параметр \"\\1\"")},
        {QRegularExpression(QStringLiteral("^Unknown options: (.*)\\.$")),
         QStringLiteral("неизвестные параметры: \\1")},
        {QRegularExpression(QStringLiteral("^Unexpected value after '(.*)'\\.$")),
         QStringLiteral("параметр \"\\1\" не принимает значения")},
    };
    for (const auto &row : table) {
        // The captured part goes back in as \1: "Unknown option 'x'." comes out as неизвестный
        // параметр "x".
        if (row.english.match(error).hasMatch())
            return QString(error).replace(row.english, row.russian);
    }
    return error;
}
} // namespace

CommandLine ParseCommandLine(int argc, char **argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Виртуальные последовательные порты, соединённые с TCP: клиент\n"
                       "конвертера COM-порт–Ethernet, напрямую или через сервер Mirvo,\n"
                       "или сервер для подключений (до 8).\n"
                       "Руководство: man linvar (по-русски: man -L ru linvar)."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Показать эту справку и выйти."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Показать версию и выйти."));
    const QCommandLineOption noWindow(
        QStringLiteral("no-window"),
        QStringLiteral("Запустить включенные каналы без окна, даже если дисплей есть."));
    parser.addOptions({help, version, noWindow});

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // The usage names the program as it was called, like every other command.
    const QString name =
        argc > 0 ? QFileInfo(arguments.first()).fileName() : QStringLiteral("linvar");
    const QString usage = RussianUsage(parser.helpText(), name);

    CommandLine line;
    // An extra argument is no error to the parser, which leaves errorText empty, so first() below
    // is reached only with a non-empty list: "linvar a b" is refused for "a".
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        const QString error =
            parser.errorText().isEmpty()
                ? QStringLiteral("лишний аргумент \"%1\"").arg(parser.positionalArguments().first())
                : RussianParserError(parser.errorText());
        PrintLine(stderr, name + QStringLiteral(": ") + error);
        // Not through PrintLine, which would escape the line breaks of the usage.
        std::fprintf(stderr, "%s", qPrintable(usage));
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
    // A variable set to an empty string counts as unset; a value in one of the three is enough for
    // the windowed start, unless --no-window is given.
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}
