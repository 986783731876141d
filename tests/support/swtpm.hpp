#pragma once
// A TPM 2.0 simulator of the test's own: swtpm in socket mode with its state
// in a temporary folder, on loopback ports that were free when it started.
// The TPM can be cleared with tpm2_clear, which loses every persisted key.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/loopback_ports.hpp"
#include "tests/support/process.hpp"

namespace velmora::test {

class Swtpm {
public:
    Swtpm() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            port_ = free_port_pair();
            if (port_ != 0 && start()) return;
            stop();
        }
        throw std::runtime_error("swtpm did not start");
    }
    Swtpm(const Swtpm&) = delete;
    Swtpm& operator=(const Swtpm&) = delete;
    ~Swtpm() { stop(); }

    // The TCTI configuration text that reaches it.
    std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }
    // Clears the TPM through its lockout hierarchy, as an administrator would.
    bool clear() const { return run_process({"tpm2_clear", "-T", tcti(), "-c", "l"}).ok(); }

private:
    static int free_port_pair() {
        for (int i = 0; i < 50; ++i) {
            const int a = bound_loopback_port(0);
            if (a != 0 && a < 65535 && bound_loopback_port(a + 1) == a + 1) return a;
        }
        return 0;
    }
    bool start() {
        const std::string state = "dir=" + state_.path().string();
        const std::string server = "type=tcp,port=" + std::to_string(port_) + ",disconnect";
        const std::string ctrl = "type=tcp,port=" + std::to_string(port_ + 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("swtpm", "swtpm", "socket", "--tpm2", "--tpmstate", state.c_str(), "--server", server.c_str(),
                     "--ctrl", ctrl.c_str(), "--flags", "not-need-init,startup-clear", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (loopback_port_listens(port_ + 1)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    TempDir state_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velmora::test
