/*
 * Carries out a ShellRun and gives the exit code: 0 after help, 2 after a refusal, 127 when
 * /bin/sh cannot be started. The command and terminal cases replace this process, so the lines
 * after their exec calls run only when it failed.
 */
#include "host/system/shell_program.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/system/desktop_programs.hpp"

namespace velmora::system_folder {

int run_shell(std::string_view program, const ShellRun& run, std::string_view usage) {
    // `%s` needs a terminated string, which a string_view does not promise.
    const std::string name(program);
    switch (run.kind) {
        case ShellRun::Kind::help:
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        case ShellRun::Kind::refused:
            std::fprintf(stderr, "%s: %s\n", name.c_str(), run.text.c_str());
            std::fwrite(usage.data(), 1, usage.size(), stderr);
            return 2;
        case ShellRun::Kind::command: {
            const int error = exec_with_system_path({"/bin/sh", "-c", run.text});
            std::fprintf(stderr, "%s: could not run /bin/sh: %s\n", name.c_str(), std::strerror(error));
            return 127;
        }
        case ShellRun::Kind::interactive:
            if (::isatty(STDIN_FILENO) == 1) {
                const int error = exec_with_system_path({"/bin/sh", "-i"});
                std::fprintf(stderr, "%s: could not run /bin/sh: %s\n", name.c_str(), std::strerror(error));
                return 127;
            }
            return run_desktop_program(program, {});
    }
    // Each named kind returns above; this is left for a value outside the enum.
    return 2;
}

}  // namespace velmora::system_folder
