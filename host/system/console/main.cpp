// The System folder's tool consoles on this PC (Taskmgr.exe, mmc.exe, control.exe): one program
// placed under each name, which starts the desktop program doing the console's job, given the
// snap-in or page it was asked for, on the person's display.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/system/desktop_programs.hpp"

int main(int argc, char** argv) {
    using namespace velmora::system_folder;
    // Its own file's name says which console it is, whatever argv[0] a caller gave.
    std::error_code ec;
    std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    if (ec || name.empty()) name = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
    const std::string argument = argc > 1 ? argv[1] : "";
    const auto usage = [&](std::FILE* to) {
        std::fprintf(to,
                     "usage: %s [SNAP-IN OR PAGE]\n"
                     "A stand-in for Windows' %s: it starts the desktop program doing the same job on the person's "
                     "display:\n",
                     name.c_str(), name.c_str());
        for (const ConsoleJob& job : console_jobs()) {
            if (is_shell(job.program)) continue;
            std::string programs;
            for (const DesktopProgram& p : job.programs) programs += (programs.empty() ? "" : ", ") + std::string(p.name);
            std::fprintf(to, "  %s %s: %s (%s)\n", std::string(job.program).c_str(), std::string(job.page).c_str(),
                         std::string(job.job).c_str(), programs.c_str());
        }
    };
    if (argc == 2 && (argument == "--help" || argument == "-h" || argument == "/?")) {
        usage(stdout);
        return 0;
    }
    // A snap-in or a page is a name; an option is none of this program's.
    if (argc > 2 || argument.starts_with('-')) {
        if (argc > 2) std::fprintf(stderr, "%s: one snap-in or page at most\n", name.c_str());
        else std::fprintf(stderr, "%s: unknown option %s\n", name.c_str(), argument.c_str());
        usage(stderr);
        return 2;
    }
    return run_desktop_program(name, argument);
}
