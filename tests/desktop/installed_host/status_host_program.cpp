// The installed Host's side of the status window's tests: the Host's own status pipe server,
// served through its supervisor as the service serves it, run as root from the folder of the
// program it starts (its only child, which it thus started as the Host starts the status
// window), with a support code and, once asked, a support session with its conversation. The
// main loop's part is played: a pause or resume handed over through the queue changes the
// status the server reports. The child runs in a login session of the session table this
// program writes (logind's word about the child is played; about this program it is logind's).
//
// usage: velmora-test-status-host [--private-run] [--session] -- PROGRAM [ARGUMENT...]
//   --private-run  serve in /run/velmora itself, in a mount namespace of this program and its
//                  child with a /run of their own (the desktop program knows no other folder)
//   --session      a session runs from the start
// The child inherits standard input, output and error. When file descriptor 3 is open, it is the
// control channel, one line each way, not inherited by the child:
//   in:  "session"     a technician's session starts (the code goes, as the Host hides it)
//        "say TEXT"    the technician writes TEXT in the session's conversation
//   out: "SERVING"     the pipe is served; "CHILD <pid>" the child started
//        "PAUSED", "RESUMED"   the main loop applied the handed-over change
//        "HEARD TEXT"  the person wrote TEXT to the technician
//        "ENDED <code>" the child ended (this program then ends with its code)
// The program ends its child when it is ended, and the child ends when it dies.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/chat/hub.hpp"
#include "engine/transport/async.hpp"
#include "host/os/windows_target.hpp"
#include "host/status/server.hpp"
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

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(transport::use_tuple);
}

}  // namespace

int main(int argc, char** argv) {
    bool private_run = false, session_at_start = false;
    int first = 1;
    for (; first < argc && std::string_view(argv[first]) != "--"; ++first) {
        const std::string_view flag = argv[first];
        if (flag == "--private-run") private_run = true;
        else if (flag == "--session") session_at_start = true;
        else return fail_with("unknown option " + std::string(flag));
    }
    if (first + 1 >= argc) return fail_with("usage: velmora-test-status-host [--private-run] [--session] -- PROGRAM [ARGUMENT...]");
    if (::geteuid() != 0) return fail_with("the Host's status pipe is served by root");
    g_control = ::fcntl(kControl, F_SETFD, FD_CLOEXEC) == 0;

    fs::path pipes;
    if (private_run) {
        if (const char* failed = testing::enter_private_mounts({}, {}))
            return fail_with(std::string("private mounts: ") + failed + ": " + std::strerror(errno));
        pipes = std::string(status::kStatusFolder);
        fs::create_directories(pipes);
    }
    const fs::path work = fs::temp_directory_path() / ("velmora-status-host-" + std::to_string(::getpid()));
    fs::create_directories(work);
    if (!private_run) {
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
    status::SessionPeers peers(sessions, [&child](pid_t pid) -> Result<std::optional<std::string>> {
        if (pid == child.load()) return std::optional<std::string>(std::to_string(kWindowsSession));
        return std::optional<std::string>{};
    });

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

    status::ServeRun serve = [&]() {
        status::ServerSetup setup;
        setup.socket = status::status_socket(pipes, status::kHostStatusPipe);
        setup.log = &log;
        setup.on_serving = [] { report("SERVING"); };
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

    const pid_t pid = ::fork();
    if (pid < 0) return fail_with("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execv(argv[first + 1], argv + first + 1);
        std::perror(argv[first + 1]);
        ::_exit(127);
    }
    child = pid;
    g_child = pid;
    std::signal(SIGTERM, end_child);
    std::signal(SIGINT, end_child);
    report("CHILD " + std::to_string(pid));

    if (g_control) {
        std::thread([&io, &record, &hub, &technician, target] {
            std::string line;
            char c;
            while (::read(kControl, &c, 1) == 1) {
                if (c != '\n') {
                    line.push_back(c);
                    continue;
                }
                asio::post(io, [line, &record, &hub, &technician, target] {
                    if (line == "session") {
                        start_session(*record->lock(), target, hub, technician);
                    } else if (line.starts_with("say ")) {
                        (void)hub->receive(kSession, line.substr(4));
                    }
                });
                line.clear();
            }
        }).detach();
    }
    int exit_code = 1;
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
    io.run();
    std::error_code ec;
    fs::remove_all(work, ec);
    for (const std::string& line : log.lines) std::fprintf(stderr, "velmora-test-status-host: %s\n", line.c_str());
    return exit_code;
}
