#include "platform/services/service_dispatcher.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/services/service_manager.hpp"

namespace velmora::platform {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// What both connections share: the handler, once registered, and the Stopped report.
class ConnectionBase : public ServiceConnection, public ServiceStatusReporter {
public:
    std::uint32_t deliver(std::uint32_t control) {
        std::lock_guard lock(mutex_);
        if (!handler_) return 1063;
        return handler_(control);
    }
    // 0 after Stopped with exit code 0; 1 for an error code or no Stopped report at all.
    int exit_status() const {
        const auto code = stopped_code_.load();
        return code && *code == 0 ? 0 : 1;
    }

protected:
    void keep(ControlHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void stopped(std::uint32_t code) { stopped_code_ = code; }

private:
    std::mutex mutex_;
    ControlHandler handler_;
    std::atomic<std::optional<std::uint32_t>> stopped_code_;
};

class SystemdConnection final : public ConnectionBase {
public:
    Result<ServiceStatusReporter*> register_handler(std::string_view name, ControlHandler handler) override {
        char* unit = nullptr;
        const int r = sd_pid_get_unit(0, &unit);
        const std::string expected = std::string(name) + ".service";
        const bool ours = r >= 0 && expected == unit;
        std::free(unit);
        if (!ours)
            return fail(service_error("This process does not run as the service " + std::string(name),
                                      kErrorServiceDoesNotExist));
        keep(std::move(handler));
        return static_cast<ServiceStatusReporter*>(this);
    }
    Status report_running() override { return notify("READY=1"); }
    Status report_stop_pending(std::uint32_t) override {
        return notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000");
    }
    Status report_stopped(std::uint32_t exit_code) override {
        // systemd learns of it from the exit status.
        stopped(exit_code);
        return {};
    }

private:
    static Status notify(const char* text) {
        const int r = sd_notify(0, text);
        if (r <= 0) return fail(service_error("systemd did not take the service's status report", r < 0 ? -r : ENOTCONN));
        return {};
    }
};

class SupervisorConnection final : public ConnectionBase {
public:
    explicit SupervisorConnection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    Result<ServiceStatusReporter*> register_handler(std::string_view name, ControlHandler handler) override {
        keep(std::move(handler));
        if (auto s = send("REGISTER " + std::string(name)); !s) return fail(s.error());
        return static_cast<ServiceStatusReporter*>(this);
    }
    Status report_running() override { return send("RUNNING"); }
    Status report_stop_pending(std::uint32_t check_point) override {
        return send("STOP_PENDING " + std::to_string(check_point));
    }
    Status report_stopped(std::uint32_t exit_code) override {
        if (auto s = send("STOPPED " + std::to_string(exit_code)); !s) return s;
        stopped(exit_code);
        return {};
    }
    Status send(const std::string& message) {
        if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
            return fail(service_error("The supervisor did not take the service's message", errno));
        return {};
    }

private:
    int fd_;
};

std::optional<int> supervisor_fd() {
    const char* value = std::getenv(kSupervisorVariable);
    if (value == nullptr) return std::nullopt;
    int fd = -1;
    const auto end = value + std::strlen(value);
    if (std::from_chars(value, end, fd).ptr != end || fd < 0) return std::nullopt;
    return fd;
}

}  // namespace

Result<int> run_service_dispatcher(std::string_view name, std::function<void(ServiceConnection&)> service_main) {
    if (name.find('\0') != std::string_view::npos)
        return fail(service_error("Invalid argument: service name", kErrorInvalidParameter));
    const auto supervisor = supervisor_fd();
    if (!supervisor && std::getenv("NOTIFY_SOCKET") == nullptr)
        return fail(service_error("The service process could not connect to the service controller",
                                  kErrorServiceControllerConnect));

    std::unique_ptr<ConnectionBase> connection;
    if (supervisor) connection = std::make_unique<SupervisorConnection>(*supervisor);
    else connection = std::make_unique<SystemdConnection>();

    // SIGTERM is systemd's stop control: blocked before the service main's thread exists, so
    // that every thread inherits the block and only this thread takes it, from a signalfd.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    if (!supervisor) ::pthread_sigmask(SIG_BLOCK, &term, &previous);
    Fd signals(supervisor ? -1 : ::signalfd(-1, &term, SFD_CLOEXEC));
    Fd done(::eventfd(0, EFD_CLOEXEC));
    if (done.get() < 0 || (!supervisor && signals.get() < 0)) {
        if (!supervisor) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return fail(service_error("The service dispatcher could not start", errno));
    }

    std::thread main_thread([&] {
        service_main(*connection);
        const std::uint64_t one = 1;
        (void)!::write(done.get(), &one, sizeof one);
    });
    const int control_fd = supervisor ? *supervisor : signals.get();
    bool control_open = true;
    for (;;) {
        pollfd fds[2] = {{done.get(), POLLIN, 0}, {control_open ? control_fd : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents == 0) continue;
        if (!supervisor) {
            signalfd_siginfo info;
            if (::read(signals.get(), &info, sizeof info) == sizeof info) connection->deliver(kControlStop);
            continue;
        }
        char buffer[64];
        const ssize_t n = ::recv(control_fd, buffer, sizeof buffer - 1, 0);
        if (n <= 0) {
            control_open = false;
            continue;
        }
        std::uint32_t control = 0;
        const std::string_view message(buffer, static_cast<std::size_t>(n));
        if (!message.starts_with("CONTROL ")) continue;
        std::from_chars(message.data() + 8, message.data() + message.size(), control);
        const std::uint32_t answer = connection->deliver(control);
        (void)static_cast<SupervisorConnection&>(*connection).send("ANSWER " + std::to_string(answer));
    }
    main_thread.join();
    if (!supervisor) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return connection->exit_status();
}

}  // namespace velmora::platform
