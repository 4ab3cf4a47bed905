// Program entry: the main window when a display is available, otherwise the channels alone.
#include "app/commandline.h"
#include "app/windowedstart.h"
#include "app/windowlessstart.h"

int main(int argc, char *argv[])
{
    const CommandLine line = ParseCommandLine(argc, argv);
    if (line.exitCode)
        return *line.exitCode;
    return line.noWindow || NoDisplay() ? RunWithoutWindow(argc, argv) : RunWithWindow(argc, argv);
}
