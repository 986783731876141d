// The installed Host's side of the status window's tests: the Host's own status pipe server,
// served through its supervisor as the service serves it, run as root from the folder of the
// program it starts (its only child, which it thus started as the Host starts the status
// window), with a support code and, once asked, a support session with its conversation. The
// main loop's part is played: a pause or resume handed over through the queue changes the
// status the server reports. The child runs in a login session of the session table this
// program writes (logind's word about the child is played; about this program it is logind's).
// As the Host's unit of a systemd of a test's own, it starts the session bar instead, as the
// service does: the status program beside it, as the person's account in that session.
//
// usage: velmora-test-status-host [--private-run] [--session] [--control SOCKET] -- PROGRAM [ARGUMENT...]
//        velmora-test-status-host [--session] [--control SOCKET] --session-bar UID DISPLAY
//   --private-run  serve in /run/velmora itself, in a mount namespace of this program and its
//                  child with a /run of their own (the desktop program knows no other folder)
//   --session      a session runs from the start
//   --control SOCKET  the control channel is a connection to the stream socket SOCKET (a
//                  service's unit is given no descriptor of its test)
//   --session-bar UID DISPLAY  run as the installed Host's unit under a systemd of the test's own:
//                  serve in /run/velmora as it stands (that systemd's own /run) and start the
//                  status program beside this program as the service starts the session bar, as
//                  account UID in the session table's session shown on DISPLAY; the person
//                  connecting then counts as that session's, and no other peer does
// The child inherits standard input, output and error (a session bar none of them). When file
// descriptor 3 is open, it is the control channel, one line each way, not inherited by the child:
//   in:  "session"     a technician's session starts (the code goes, as the Host hides it)
//        "say TEXT"    the technician writes TEXT in the session's conversation
//        "end"         the technician's session ends
//        "running"     asks whether a session bar runs in the session
//   out: "SERVING"     the pipe is served; "CHILD <pid>" the child started
//        "PAUSED", "RESUMED"   the main loop applied the handed-over change
//        "HEARD TEXT"  the person wrote TEXT to the technician
//        "ASKED <pid> <uid>"  a request of that peer was read and is carried out
//        "RUNNING 1" or "RUNNING 0"  whether a session bar runs in the session
//        "ENDED <code>" the child ended (this program then ends with its code; a session bar's
//                      end is followed by "RUNNING ..." as the lock then stands)
// The program ends its child when it is ended, and the child ends when it dies.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/chat/hub.hpp"
#include "engine/transport/async.hpp"
#include "host/os/windows_target.hpp"
#include "host/status/pipe/ends.hpp"
#include "host/status/server.hpp"
#include "host/status/session_bar.hpp"
#include "platform/os/sessions.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/support/recording_log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmora;
using namespace std::chrono_literals;

constexpr int kControl = 3;
constexpr std::uint32_t kWindowsSession = 2;
// A session id as the server issues them: 32 hexadecimal digits.
constexpr std::string_view kSession = "5e5510a0000000000000000000000001";

std::mutex g_report_lock;
bool g_control = false;

void report(const std::string& line) {
    if (!g_control) return;
    std::lock_guard lock(g_report_lock);
    const std::string text = line + "\n";
    (void)!::write(kControl, text.data(), text.size());
}

int fail_with(const std::string& why) {
    std::fprintf(stderr, "velmora-test-status-host: %s\n", why.c_str());
    return 1;
}

volatile std::sig_atomic_t g_child = 0;
extern "C" void end_child(int) {
    if (g_child > 0) ::kill(g_child, SIGTERM);
    ::_exit(143);
}

// The session the technician holds, for the person of the session table's one session.
void start_session(daemon::HostStatus& s, const security::WindowsTarget& target, const std::shared_ptr<chat::Hub>& hub,
                   std::optional<chat::Outgoing>& technician) {
    technician.emplace(hub->open(std::string(kSession), "Ann Tech"));
    s.code.reset();
    s.session_held = true;
    s.session_id = std::string(kSession);
    s.session_target = target;
    s.windows_session = kWindowsSession;
    s.session = daemon::StatusSession{"Ann Tech", "Printer", 3, {"view", "control"}, {{"Ann Tech", true, true}},
                                      1'700'000'000, true};
}

// The technician's session ends: the status shows no session, as the Host's loop leaves it.
void end_session(daemon::HostStatus& s, std::optional<chat::Outgoing>& technician) {
    technician.reset();
    s.session_held = false;
    s.session_id.reset();
    s.session_target.reset();
    s.windows_session.reset();
    s.session.reset();
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(transport::use_tuple);
}

// The server's own identification of its peers, telling the test of each request it has read.
class WatchedPeers final : public status::PeerIdentifier {
public:
    explicit WatchedPeers(status::PeerIdentifier& inner) : inner_(inner) {}
    Result<std::uint32_t> client_session(int fd) override { return inner_.client_session(fd); }
    Result<security::WindowsTarget> client_target(int fd) override { return inner_.client_target(fd); }
    // Asked once the request has been read, before it is carried out.
    Result<status::Account> client_account(int fd) override {
        if (auto peer = status::peer_credentials(fd))
            report("ASKED " + std::to_string(peer->pid) + " " + std::to_string(peer->uid));
        return inner_.client_account(fd);
    }

private:
    status::PeerIdentifier& inner_;
};

// The control channel as descriptor 3: a connection to the test's socket at `path`.
bool connect_control(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (fd != kControl && ::dup3(fd, kControl, O_CLOEXEC) != kControl)) {
        ::close(fd);
        return false;
    }
    if (fd != kControl) ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool private_run = false, session_at_start = false, session_bar = false;
    std::string control_socket, bar_display;
    uid_t bar_uid = 0;
    int first = 1;
    for (; first < argc && std::string_view(argv[first]) != "--"; ++first) {
        const std::string_view flag = argv[first];
        if (flag == "--private-run") private_run = true;
        else if (flag == "--session") session_at_start = true;
        else if (flag == "--control" && first + 1 < argc) control_socket = argv[++first];
        else if (flag == "--session-bar" && first + 2 < argc) {
            session_bar = true;
            bar_uid = static_cast<uid_t>(std::stoul(argv[++first]));
            bar_display = argv[++first];
        } else return fail_with("unknown option " + std::string(flag));
    }
    if (session_bar == (first + 1 < argc) || (session_bar && private_run))
        return fail_with("usage: velmora-test-status-host [--private-run] [--session] [--control SOCKET] -- PROGRAM "
                         "[ARGUMENT...] | [--session] [--control SOCKET] --session-bar UID DISPLAY");
    if (::geteuid() != 0) return fail_with("the Host's status pipe is served by root");
    if (!control_socket.empty() && !connect_control(control_socket))
        return fail_with("no control channel at " + control_socket + ": " + std::strerror(errno));
    g_control = ::fcntl(kControl, F_SETFD, FD_CLOEXEC) == 0;

    fs::path pipes;
    if (private_run) {
        if (const char* failed = testing::enter_private_mounts({}, {}))
            return fail_with(std::string("private mounts: ") + failed + ": " + std::strerror(errno));
    }
    if (private_run || session_bar) {
        pipes = std::string(status::kStatusFolder);
        fs::create_directories(pipes);
    }
    const fs::path work = fs::temp_directory_path() / ("velmora-status-host-" + std::to_string(::getpid()));
    fs::create_directories(work);
    if (pipes.empty()) {
        pipes = work / "pipes";
        fs::create_directories(pipes);
    }
    // Every account may reach the socket, as in the Host's own folder.
    fs::permissions(pipes, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    os::SessionRecord person;
    person.id = kWindowsSession;
    person.uid = ::getuid();
    person.active = true;
    person.console = true;
    person.runtime_dir = work.string();
    person.created_us = 1'700'000'000'000'000;
    person.user_name = "root";
    if (session_bar) {
        // The person's own session: their account, their display, a runtime folder only they enter.
        const fs::path runtime = work / "runtime";
        fs::create_directories(runtime);
        if (::chown(runtime.c_str(), bar_uid, bar_uid) != 0) return fail_with("could not give the person a runtime folder");
        fs::permissions(runtime, fs::perms::owner_all);
        person.uid = bar_uid;
        person.display = bar_display;
        person.runtime_dir = runtime.string();
        const passwd* pw = ::getpwuid(bar_uid);
        person.user_name = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
    }
    if (auto written = os::SessionTableProvider::write(work / "sessions", {person}); !written)
        return fail_with(written.error().chain());
    os::SessionTableProvider sessions(work / "sessions");
    auto token = os::session_user_token(sessions, kWindowsSession);
    if (!token) return fail_with(token.error().chain());
    auto epoch = os::sign_in_epoch(*token);
    if (!epoch) return fail_with(epoch.error().chain());
    const security::WindowsTarget target{kWindowsSession, *epoch};

    // logind would place the child in the person's session; this program is in none.
    std::atomic<pid_t> child{0};
    status::SessionPeers session_peers(sessions, [&child](pid_t pid) -> Result<std::optional<std::string>> {
        if (pid == child.load()) return std::optional<std::string>(std::to_string(kWindowsSession));
        return std::optional<std::string>{};
    });
    WatchedPeers peers(session_peers);

    auto hub = std::make_shared<chat::Hub>();
    std::optional<chat::Outgoing> technician;
    const auto record = std::make_shared<daemon::StatusRecord>();
    {
        auto s = record->lock();
        s->host_id = "host-1";
        s->online = true;
        s->code = "123456789";
        s->code_expires = static_cast<std::uint64_t>(std::time(nullptr)) + 1800;
        s->code_target = target;
        s->chat = hub;
        s->activity = std::make_shared<daemon::ActivityList>();
        if (session_at_start) start_session(*s, target, hub, technician);
    }
    auto queue = async::channel<daemon::LocalRequest>(4);
    const status::StatusContext context{record, queue.first, &sessions, &peers};
    testing::RecordingLog log;
    async::CancellationToken cancel;
    asio::io_context io;
    int exit_code = 1;

    // The session bar, started as the service starts it once it serves its pipe, and watched
    // until it ends.
    std::optional<os::LaunchedProcess> bar;
    const auto start_bar = [&]() {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        auto started = status::start_session_bar(sessions, kWindowsSession, self);
        if (!started) {
            std::fprintf(stderr, "velmora-test-status-host: %s\n", started.error().chain().c_str());
            report("ENDED 127");
            cancel.cancel();
            io.stop();
            return;
        }
        child = static_cast<pid_t>(started->pid);
        g_child = static_cast<pid_t>(started->pid);
        bar.emplace(std::move(*started));
        report("CHILD " + std::to_string(bar->pid));
        asio::co_spawn(io, [](os::LaunchedProcess& process, os::SessionProvider& table, int& code,
                              async::CancellationToken& stop, asio::io_context& context) -> asio::awaitable<void> {
            for (;;) {
                auto waited = process.process.try_wait();
                if (!waited || *waited) {
                    code = waited ? static_cast<int>(**waited) : 1;
                    break;
                }
                co_await pause_for(50ms);
            }
            report("ENDED " + std::to_string(code));
            report(std::string("RUNNING ") + (status::session_bar_running(table, kWindowsSession) ? "1" : "0"));
            stop.cancel();
            context.stop();
        }(*bar, sessions, exit_code, cancel, io), asio::detached);
    };
    bool bar_started = false;

    status::ServeRun serve = [&]() {
        status::ServerSetup setup;
        setup.socket = status::status_socket(pipes, status::kHostStatusPipe);
        setup.log = &log;
        setup.on_serving = [&] {
            report("SERVING");
            if (session_bar && !std::exchange(bar_started, true)) asio::post(io, start_bar);
        };
        return status::serve_socket(std::move(setup), context, cancel);
    };
    asio::co_spawn(io, status::supervise(serve, log, cancel), asio::detached);

    // The main loop's part: the handed-over changes applied to what the status reports, and
    // the person's lines to the technician read off the conversation.
    auto receiver = std::make_shared<async::Receiver<daemon::LocalRequest>>(std::move(queue.second));
    asio::co_spawn(io, [](std::shared_ptr<async::Receiver<daemon::LocalRequest>> requests,
                          std::shared_ptr<daemon::StatusRecord> status) -> asio::awaitable<void> {
        for (;;) {
            auto request = co_await requests->receive();
            if (!request) co_return;
            if (auto* p = std::get_if<daemon::Pause>(&*request)) {
                {
                    auto s = status->lock();
                    s->paused = true;
                    s->paused_by = identity::PausedBy{p->requester.target, p->requester.sid};
                }
                report("PAUSED");
            } else if (std::holds_alternative<daemon::Resume>(*request)) {
                {
                    auto s = status->lock();
                    s->paused = false;
                    s->paused_by.reset();
                }
                report("RESUMED");
            }
        }
    }(receiver, record), asio::detached);
    asio::co_spawn(io, [](std::optional<chat::Outgoing>* heard) -> asio::awaitable<void> {
        for (;;) {
            if (*heard)
                while (auto text = (*heard)->try_receive()) report("HEARD " + *text);
            co_await pause_for(50ms);
        }
    }(&technician), asio::detached);

    pid_t pid = 0;
    if (!session_bar) {
        pid = ::fork();
        if (pid < 0) return fail_with("fork failed");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(argv[first + 1], argv + first + 1);
            std::perror(argv[first + 1]);
            ::_exit(127);
        }
        child = pid;
        g_child = pid;
        report("CHILD " + std::to_string(pid));
    }
    std::signal(SIGTERM, end_child);
    std::signal(SIGINT, end_child);

    if (g_control) {
        std::thread([&io, &record, &hub, &technician, &sessions, target] {
            std::string line;
            char c;
            while (::read(kControl, &c, 1) == 1) {
                if (c != '\n') {
                    line.push_back(c);
                    continue;
                }
                asio::post(io, [line, &record, &hub, &technician, &sessions, target] {
                    if (line == "session") {
                        start_session(*record->lock(), target, hub, technician);
                    } else if (line.starts_with("say ")) {
                        (void)hub->receive(kSession, line.substr(4));
                    } else if (line == "end") {
                        end_session(*record->lock(), technician);
                    } else if (line == "running") {
                        report(std::string("RUNNING ") +
                               (status::session_bar_running(sessions, kWindowsSession) ? "1" : "0"));
                    }
                });
                line.clear();
            }
        }).detach();
    }
    if (!session_bar) {
        std::thread([&io, &exit_code, &cancel, pid] {
            int st = 0;
            ::waitpid(pid, &st, 0);
            exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            asio::post(io, [&io, &cancel, &exit_code] {
                report("ENDED " + std::to_string(exit_code));
                cancel.cancel();
                io.stop();
            });
        }).detach();
    }
    io.run();
    std::error_code ec;
    fs::remove_all(work, ec);
    for (const std::string& line : log.lines) std::fprintf(stderr, "velmora-test-status-host: %s\n", line.c_str());
    return exit_code;
}
