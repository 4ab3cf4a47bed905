// Program entry: the main window when a display is available, otherwise the channels alone.
#include "ui/program.h"

int main(int argc, char *argv[])
{
    return NoDisplay() ? RunWithoutWindow(argc, argv) : RunWithWindow(argc, argv);
}
