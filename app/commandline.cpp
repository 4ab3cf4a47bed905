#include "app/commandline.h"

#include "app/journal.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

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
        PrintLine(stderr, name + QStringLiteral(": ") + error);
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
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}
