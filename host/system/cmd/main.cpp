// The System folder's cmd.exe on this PC: "/c TEXT" runs TEXT with /bin/sh; without /c it opens a
// terminal, as the Command Prompt tool asks.

#include <string>
#include <vector>

#include "host/system/desktop_programs.hpp"
#include "host/system/shell_program.hpp"

int main(int argc, char** argv) {
    using namespace velmora::system_folder;
    static const std::string usage =
        "usage: cmd.exe [/d] [/s] [/q] [/c COMMAND]\n"
        "A stand-in for Windows' cmd.exe: it runs COMMAND with /bin/sh -c under the system PATH (" +
        std::string(kSystemPath) +
        ") and exits with its exit code. Outside double quotes, ^ takes the next character literally.\n"
        "Without /c it opens a terminal program on the person's display (an interactive /bin/sh at a terminal).\n";
    return run_shell("cmd.exe", read_cmd_arguments(std::vector<std::string>(argv + 1, argv + argc)), usage);
}
