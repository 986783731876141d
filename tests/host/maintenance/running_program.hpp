#pragma once
// A program started from a file of the test's, running (sleeping ten minutes) until it is
// stopped, and the wait until the kernel counts its file as in use.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/program_in_use.hpp"

extern char** environ;

namespace velmora::test {

class RunningProgram {
public:
    explicit RunningProgram(const std::filesystem::path& path) {
        const std::string program = path.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("could not start " + program);
        // Until its image is mapped, a write-open still succeeds.
        for (int i = 0; i < 5000 && !program_in_use(path); ++i) ::usleep(1000);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() { stop(); }

    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace velmora::test
