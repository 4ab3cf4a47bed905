// Program entry: the main window when a display is available, otherwise the channels alone.
#include "app/commandline.h"
#include "app/windowedstart.h"
#include "app/windowlessstart.h"
#include "platform/resourcelimits.h"

int main(int argc, char *argv[])
{
    const CommandLine line = ParseCommandLine(argc, argv);
    if (line.exitCode)
        return *line.exitCode;
    // Every port takes a few descriptors: hundreds of channels need more than the 1,024 a
    // session's soft limit gives.
    RaiseOpenFileLimit();
    return line.noWindow || NoDisplay() ? RunWithoutWindow(argc, argv) : RunWithWindow(argc, argv);
}
