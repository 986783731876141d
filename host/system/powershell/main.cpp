// The System folder's WindowsPowerShell\v1.0\powershell.exe on this PC: "-Command TEXT" runs TEXT
// with /bin/sh; without a command it opens a terminal, as the PowerShell tool asks.

#include <string>
#include <vector>

#include "host/system/desktop_programs.hpp"
#include "host/system/shell_program.hpp"

int main(int argc, char** argv) {
    using namespace velmora::system_folder;
    static const std::string usage =
        "usage: powershell.exe [-NoLogo] [-NoProfile] [-NonInteractive] [-InputFormat F] [-OutputFormat F]\n"
        "                      [-ExecutionPolicy P] [-WindowStyle S] [-Command] [COMMAND...]\n"
        "A stand-in for Windows PowerShell: it runs COMMAND (the arguments from -Command on, joined by blanks)\n"
        "with /bin/sh -c under the system PATH (" +
        std::string(kSystemPath) +
        ") and exits with its exit code; it is not PowerShell's language.\n"
        "Without a command it opens a terminal program on the person's display (an interactive /bin/sh at a "
        "terminal).\n";
    return run_shell("powershell.exe", read_powershell_arguments(std::vector<std::string>(argv + 1, argv + argc)), usage);
}
