#include "host/system/desktop_programs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace velmora::system_folder {

int exec_with_system_path(const std::vector<std::string>& argv) {
    if (argv.empty()) return EINVAL;
    std::vector<std::string> env_text{"PATH=" + std::string(kSystemPath)};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 5) != "PATH=") env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    ::execve(arg_pointers[0], arg_pointers.data(), envp.data());
    return errno;
}

int run_desktop_program(std::string_view program, std::string_view argument) {
    const std::string name(program);
    const ConsoleJob* job = find_console_job(program, argument);
    if (job == nullptr) {
        std::fprintf(stderr, "%s: nothing opens %s on this PC\n", name.c_str(),
                     argument.empty() ? "without a snap-in or page" : std::string(argument).c_str());
        return 1;
    }
    const auto has = [](const char* variable) {
        const char* value = std::getenv(variable);
        return value != nullptr && value[0] != '\0';
    };
    if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "%s: the %s opens on a person's display, and none is set\n", name.c_str(),
                     std::string(job->job).c_str());
        return 1;
    }
    auto installed = installed_program(*job);
    if (!installed) {
        std::string wanted;
        for (const DesktopProgram& p : job->programs) wanted += (wanted.empty() ? "" : ", ") + std::string(p.name);
        std::fprintf(stderr, "%s: no %s is installed (any of %s)\n", name.c_str(), std::string(job->job).c_str(),
                     wanted.c_str());
        return 1;
    }
    std::vector<std::string> argv{installed->program.string()};
    argv.insert(argv.end(), installed->arguments.begin(), installed->arguments.end());
    const int error = exec_with_system_path(argv);
    std::fprintf(stderr, "%s: could not start %s: %s\n", name.c_str(), argv[0].c_str(), std::strerror(error));
    return 1;
}

}  // namespace velmora::system_folder
