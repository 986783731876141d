#pragma once
// The keyboard helper program started as the Viewer starts it (`--keyboard-helper <owner>`), on
// one X display, its standard input and output pipes kept here.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/test_paths.hpp"

namespace velmora::test {

class KeyboardHelperProcess {
public:
    KeyboardHelperProcess(const std::string& display, std::uint32_t owner) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        const std::string program = std::string(velmora_test_binary_dir()) + "/desktop/Velmora-Viewer";
        const std::string env = "DISPLAY=" + display, id = std::to_string(owner);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
            ::execle(program.c_str(), program.c_str(), "--keyboard-helper", id.c_str(), nullptr, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    KeyboardHelperProcess(const KeyboardHelperProcess&) = delete;
    KeyboardHelperProcess& operator=(const KeyboardHelperProcess&) = delete;
    ~KeyboardHelperProcess() { (void)finish(); }

    bool started() const { return pid_ > 0; }
    int input() const { return in_; }
    int output() const { return out_; }
    bool send(const std::string& line) const {
        const std::string l = line + "\n";
        return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    // Closes its input and waits up to 5 s for it to end: its wait status, or -1 when it had to
    // be killed.
    int finish() {
        if (pid_ <= 0) return -1;
        ::close(in_);
        int status = -1;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (status == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

}  // namespace velmora::test
