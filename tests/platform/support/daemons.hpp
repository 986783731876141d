#pragma once
// Real system daemons started by platform tests: journald and logind in a private mount
// namespace (their own /run, so the machine's is never touched), a private D-Bus daemon,
// Xvfb and Xorg with the dummy video driver. Each is stopped again when its `Daemon` ends.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/logind/system_bus.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace velmora::testing {

using TempDir = test::TempDir;

// Writes `text` to `path`, making its folders first.
inline void write_text_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    test::write_text_file(path, text);
}

// How a daemon's private mount namespace differs from the test's.
struct PrivateMounts {
    std::vector<std::pair<std::string, std::string>> binds;  // a directory of the test → where the daemon sees it
    std::vector<std::string> hidden;                         // directories covered by an empty tmpfs, where they exist
};

// Every directory to create for the bind targets of `mounts`, parents first.
inline std::vector<std::string> mount_points(const PrivateMounts& mounts) {
    std::vector<std::string> dirs;
    for (const auto& [from, to] : mounts.binds) {
        for (std::filesystem::path p = "/"; const auto& part : std::filesystem::path(to).relative_path()) {
            p /= part;
            dirs.push_back(p.string());
        }
    }
    return dirs;
}

// Moves the calling process into a mount namespace of its own laid out by `mounts`. Makes system
// calls only, so a child may call it between fork and exec; answers the step that failed, or null.
inline const char* enter_private_mounts(const PrivateMounts& mounts, const std::vector<std::string>& dirs) {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private";
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return "tmpfs on /run";
    for (const auto& d : dirs)
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir";
    for (const auto& [from, to] : mounts.binds)
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount";
    for (const auto& h : mounts.hidden)
        if (::access(h.c_str(), F_OK) == 0 && ::mount("tmpfs", h.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return "tmpfs over a hidden directory";
    return nullptr;
}

// Runs `body` in a child process inside a private mount namespace and answers the text it
// returned, or an error when the child could not set up its mounts or did not finish.
template <class Body>
Result<std::string> run_with_private_mounts(const PrivateMounts& mounts, Body body) {
    const std::vector<std::string> dirs = mount_points(mounts);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail_errno("pipe2");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string answer;
        if (const char* failed = enter_private_mounts(mounts, dirs))
            answer = std::string("!") + failed + ": " + std::strerror(errno);
        else
            answer = body();
        for (std::string_view rest = answer; !rest.empty();) {
            const ssize_t n = ::write(out[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return fail_errno("fork");
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("The child with private mounts did not finish");
    if (answer.starts_with("!")) return fail("Could not set up private mounts: " + answer.substr(1));
    return answer;
}

// `texts` as execve() takes its argument and environment lists: pointers into them, then null.
inline std::vector<char*> exec_list(const std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (const auto& t : texts) list.push_back(const_cast<char*>(t.c_str()));
    list.push_back(nullptr);
    return list;
}

// Whether `condition` came to hold within ten seconds, asked every 50 ms.
template <class Condition>
bool eventually(Condition condition) {
    return test::eventually(std::chrono::seconds(10), std::move(condition));
}

class Daemon {
public:
    // Starts `argv` with exactly `env`, its output appended to `log`. With `mounts`, the child first
    // enters a mount namespace of its own with an empty tmpfs on /run and the given binds.
    static Result<Daemon> start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::filesystem::path& log, const PrivateMounts* mounts = nullptr) {
        // Everything the child needs is prepared here: after fork it only makes system calls.
        std::vector<char*> args = exec_list(argv);
        std::vector<char*> envp = exec_list(env);
        const std::vector<std::string> dirs = mounts != nullptr ? mount_points(*mounts) : std::vector<std::string>{};
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0) return fail_errno("Could not open the daemon log " + log.string());
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            ::close(log_fd);
            return fail_errno("pipe2");
        }

        const pid_t pid = ::fork();
        if (pid == 0) {
            auto die = [&](const char* what) {
                const int code = errno;
                (void)!::write(report[1], what, std::strlen(what) + 1);  // with its NUL
                (void)!::write(report[1], &code, sizeof code);
                ::_exit(127);
            };
            if (mounts != nullptr)
                if (const char* failed = enter_private_mounts(*mounts, dirs)) die(failed);
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
            ::execve(args[0], args.data(), envp.data());
            die("execve");
        }
        ::close(report[1]);
        ::close(log_fd);
        if (pid < 0) {
            ::close(report[0]);
            return fail_errno("fork");
        }
        char buffer[128] = {};
        const ssize_t got = ::read(report[0], buffer, sizeof buffer - 1);
        ::close(report[0]);
        if (got > 0) {
            ::waitpid(pid, nullptr, 0);
            int code = 0;
            const std::size_t text = std::strlen(buffer);
            if (static_cast<std::size_t>(got) >= text + 1 + sizeof code) std::memcpy(&code, buffer + text + 1, sizeof code);
            return fail(Error::platform("Could not start " + argv[0] + ": " + std::string(buffer, text), code));
        }
        return Daemon(pid, argv[0], log);
    }

    Daemon(Daemon&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)), log_(std::move(other.log_)) {}
    Daemon& operator=(Daemon&&) = delete;
    ~Daemon() { stop(); }

    pid_t pid() const { return pid_; }

    // Waits until `ready` holds, failing when the daemon exits first or after `timeout`.
    template <class Ready>
    Status wait_until(Ready ready, std::string_view what, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return fail(name_ + " exited before " + std::string(what) + "; its output:\n" + output());
            }
            if (std::chrono::steady_clock::now() > deadline)
                return fail(name_ + " did not get ready (" + std::string(what) + "); its output:\n" + output());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    Status wait_for_path(const std::filesystem::path& path) {
        return wait_until([&] { return std::filesystem::exists(path); }, path.string());
    }
    // Until the Unix stream socket at `path` takes connections: its file is there from the
    // daemon's bind, a moment before it listens.
    Status wait_for_listener(const std::filesystem::path& path) {
        return wait_until(
            [&] {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const std::string name = path.string();
                if (name.size() >= sizeof address.sun_path) return false;
                std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
                const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool taken = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                if (s >= 0) ::close(s);
                return taken;
            },
            path.string() + " taking connections");
    }

    std::string output() const { return test::read_text_file(log_); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    Daemon(pid_t pid, std::string name, std::filesystem::path log)
        : pid_(pid), name_(std::move(name)), log_(std::move(log)) {}

    pid_t pid_;
    std::string name_;
    std::filesystem::path log_;
};

inline constexpr const char* kJournald = "/lib/systemd/systemd-journald";
inline constexpr const char* kLogind = "/lib/systemd/systemd-logind";

// systemd-journald in a namespace of its own: its sockets appear in `socket_dir`, its journal
// files in `journal_dir` (volatile storage; a persistent /var/log/journal is hidden from it). It
// leaves the kernel's log alone: the machine's own kernel errors (an out-of-memory kill, say) would
// otherwise land in its System log beside the test's entries.
inline Result<Daemon> start_journald(const std::filesystem::path& socket_dir, const std::filesystem::path& journal_dir,
                                     const std::filesystem::path& log) {
    PrivateMounts mounts{
        .binds = {{socket_dir.string(), "/run/systemd/journal"}, {journal_dir.string(), "/run/log/journal"}},
        .hidden = {"/var/log/journal"},
    };
    constexpr const char* kJournaldConf = "/etc/systemd/journald.conf";
    std::error_code ec;
    if (std::filesystem::is_regular_file(kJournaldConf, ec)) {
        const auto conf = log.parent_path() / "journald.conf";
        write_text_file(conf, "[Journal]\nReadKMsg=no\n");
        mounts.binds.emplace_back(conf.string(), kJournaldConf);
    }
    auto daemon = Daemon::start({kJournald}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, log, &mounts);
    if (!daemon) return daemon;
    if (auto ready = daemon->wait_for_path(socket_dir / "socket"); !ready) return fail(ready.error());
    return daemon;
}

// A D-Bus daemon of the test's own, listening on `socket`, that lets every peer own and call anything.
inline Result<Daemon> start_dbus(const std::filesystem::path& dir, std::string_view type,
                                 const std::filesystem::path& socket) {
    const auto config = dir / (std::string(type) + "-bus.conf");
    write_text_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>" + std::string(type) + "</type>"
                            "<listen>unix:path=" + socket.string() + "</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    auto daemon = Daemon::start({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                                {"PATH=/usr/bin:/bin"}, dir / (std::string(type) + "-bus.log"));
    if (!daemon) return daemon;
    if (auto ready = daemon->wait_for_listener(socket); !ready) return fail(ready.error());
    return daemon;
}

using BusPtr = platform::SystemBus;

// A client connection to the D-Bus daemon at `address`.
inline Result<BusPtr> connect_bus(const std::string& address) { return platform::open_system_bus(address); }

// The records from which logind restores root's session `name`, led by `leader` and without
// a seat (so that logind leaves virtual terminals alone), written below `dir`/logind; answers
// the binds that put them where logind reads them.
inline std::vector<std::pair<std::string, std::string>> write_logind_session(const std::filesystem::path& dir,
                                                                             const std::string& name, pid_t leader) {
    write_text_file(dir / "logind" / "sessions" / name,
                    "# This is private data. Do not parse.\nUID=0\nUSER=root\nREALTIME=1\nMONOTONIC=1\n"
                    "STATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nREMOTE=0\nSCOPE=session-" + name + ".scope\n"
                    "LEADER=" + std::to_string(leader) + "\n");
    write_text_file(dir / "logind" / "users" / "0",
                    "NAME=root\nSTATE=active\nSTOPPING=no\nRUNTIME=/run/user/0\nSLICE=user-0.slice\n"
                    "SERVICE=user@0.service\nREALTIME=1\nMONOTONIC=1\nSESSIONS=" + name + "\n");
    return {{(dir / "logind" / "sessions").string(), "/run/systemd/sessions"},
            {(dir / "logind" / "users").string(), "/run/systemd/users"}};
}

// systemd-logind on the system bus at `bus_address`, in a namespace of its own (with `binds`
// added), told to leave virtual terminals and power keys alone; ready once it owns its name.
inline Result<Daemon> start_logind(const std::filesystem::path& dir, const std::string& bus_address,
                                   std::vector<std::pair<std::string, std::string>> binds = {}) {
    const auto config_dir = dir / "logind.conf.d";
    write_text_file(config_dir / "test.conf",
                    "[Login]\nNAutoVTs=0\nReserveVT=0\nHandlePowerKey=ignore\nHandleSuspendKey=ignore\n"
                    "HandleHibernateKey=ignore\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=ignore\n"
                    "HandleLidSwitchDocked=ignore\nHandleRebootKey=ignore\nIdleAction=ignore\n");
    binds.emplace_back(config_dir.string(), "/run/systemd/logind.conf.d");
    const PrivateMounts mounts{.binds = std::move(binds), .hidden = {}};
    auto daemon = Daemon::start({kLogind}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address},
                                dir / "logind.log", &mounts);
    if (!daemon) return daemon;
    auto bus = connect_bus(bus_address);
    if (!bus) return fail(bus.error());
    auto ready = daemon->wait_until(
        [&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            int owned = 0;
            if (sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1") >= 0)
                sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            return owned != 0;
        },
        "org.freedesktop.login1 on the bus");
    if (!ready) return fail(ready.error());
    return daemon;
}

// An X server started with `args` on a free display number, ready once it has written that
// number to its -displayfd pipe; `display` receives ":N". A `launcher` (a program and its
// arguments, such as "unshare --ipc") starts the server in its place.
inline Result<Daemon> start_x_server(const std::string& program, const std::vector<std::string>& args,
                                     const std::filesystem::path& log, std::string& display,
                                     const std::vector<std::string>& launcher = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return fail_errno("pipe");
    std::vector<std::string> argv = launcher;
    for (const std::string& a : {program, std::string("-displayfd"), std::to_string(fds[1])}) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    auto daemon = Daemon::start(argv, {"PATH=/usr/bin:/bin"}, log);
    ::close(fds[1]);
    if (!daemon) {
        ::close(fds[0]);
        return daemon;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return fail(program + " did not report its display; its output:\n" + daemon->output());
    display = ":" + number;
    return daemon;
}

// A display number of the test's own for a server it restarts on the same number: far above
// the lowest free numbers that -displayfd gives the other tests' servers, so that none of
// them takes it between a stop and the restart.
inline std::string private_display() { return ":" + std::to_string(3000 + ::getpid() % 20000); }

// Xvfb on a free display number with one screen of `screen` (width x height x depth);
// `display` receives ":N".
inline Result<Daemon> start_xvfb(const std::filesystem::path& dir, std::string& display,
                                 const std::vector<std::string>& extra = {}, const std::string& screen = "640x480x24",
                                 const std::vector<std::string>& launcher = {}) {
    // -noreset: a server that resets when its last client leaves refuses the next one for a moment.
    std::vector<std::string> args = {"-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_x_server("/usr/bin/Xvfb", args, dir / "xvfb.log", display, launcher);
}

#ifdef VELMORA_SOURCE_DIR
// The configuration of Xorg with the dummy video driver: 16 outputs, the first one on at
// 1920 x 1080, room for more beside it.
inline std::filesystem::path xorg_dummy_config() {
    return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/platform/support/xorg-dummy.conf";
}

// Xorg with the dummy video driver on a free display number, for several monitors and mode
// changes (Xvfb has one fixed output); `display` receives ":N".
inline Result<Daemon> start_xorg_dummy(const std::filesystem::path& dir, std::string& display) {
    return start_x_server("/usr/bin/Xorg",
                          {"-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts", "-config",
                           xorg_dummy_config().string(), "-logfile", (dir / "xorg.log").string()},
                          dir / "xorg.out", display);
}
#endif

// Runs a program to its end with `env`; its exit status, or an error when it could not run.
inline Result<int> run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args = exec_list(argv);
    std::vector<char*> envp = exec_list(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return fail_errno("fork");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return fail_errno("waitpid");
    if (!WIFEXITED(status)) return fail(argv[0] + " did not finish");
    return WEXITSTATUS(status);
}

// Runs xrandr on `display`; its exit status, -1 when it could not run.
inline int xrandr(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}).value_or(-1);
}

// Turns on the dummy driver's second output at `mode`, right of the first one at 1920 x 1080.
inline Status add_second_monitor(const std::string& display, const std::string& mode) {
    if (xrandr(display, {"--addmode", "DUMMY1", mode}) != 0 ||
        xrandr(display, {"--output", "DUMMY1", "--mode", mode, "--pos", "1920x0"}) != 0) {
        return fail("xrandr could not turn on the second output");
    }
    // A full query makes the server probe its outputs again; GDK reads only what the last probe
    // found, and without one it sees the second output as not there yet.
    if (run_program({"/bin/sh", "-c", "/usr/bin/xrandr --query > /dev/null"}, {"DISPLAY=" + display}).value_or(-1) != 0) {
        return fail("xrandr could not query the outputs");
    }
    return {};
}

}  // namespace velmora::testing
