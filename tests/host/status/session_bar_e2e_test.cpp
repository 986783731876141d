// The status pipe as the service serves it (through its supervisor, with a
// support code shown, a session running and its chat hub) and a session bar
// that the service starts in a person's session as that person's account,
// which asks over the real socket: it finds the installed service as the
// service manager reports it, sees the code and the session, its pause reaches
// the main loop's queue, its chat line reaches the technician's side of the
// conversation, and the bar counts as running while it holds its lock and not
// once it has closed.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/chat/hub.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/async.hpp"
#include "host/os/windows_target.hpp"
#include "host/status/pipe/client.hpp"
#include "host/status/server.hpp"
#include "host/status/session_bar.hpp"
#include "platform/os/account.hpp"
#include "platform/os/job.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "support/recording_log.hpp"

namespace velmora::status {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::uint32_t kPerson = 65534;
constexpr std::uint32_t kWindowsSession = 2;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(transport::use_tuple);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether every folder on the way to `program`, and the program itself, lets other accounts in.
bool open_to_others(const fs::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    for (fs::path p = program.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    return true;
}

TEST(SessionBarOverTheStatusPipe, TheBarTheServiceStartsAsksPausesAndChats) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the bar as the person's account needs root";
    if (auto probe = os::create_kill_on_close_job(); !probe)
        GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
    // The bar accepts the Host that started it only when that Host runs in no login session.
    if (auto own = logind_session_of(::getpid()); !own || *own)
        GTEST_SKIP() << "this test program runs inside a login session, which a service never does";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    const fs::path bar_program = self.parent_path() / std::string(os::kCurrentNames.status_program);
    ASSERT_TRUE(fs::is_regular_file(bar_program)) << bar_program;
    if (!open_to_others(bar_program)) GTEST_SKIP() << "the build folder is closed to other accounts";

    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path pipes = dir / "pipes";
    const fs::path runtime = dir / "runtime";
    fs::create_directory(pipes);
    fs::permissions(pipes, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::create_directory(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kPerson, kPerson), 0);
    fs::permissions(runtime, fs::perms::owner_all);
    std::ofstream(runtime / "status-folder") << pipes.string() << "\n";
    std::ofstream(runtime / "service-pid") << ::getpid() << "\n";

    os::SessionRecord person;
    person.id = kWindowsSession;
    person.uid = kPerson;
    person.active = true;
    person.console = true;
    person.runtime_dir = runtime.string();
    person.created_us = 1'700'000'000'000'000;
    person.user_name = "nobody";
    ASSERT_TRUE(os::SessionTableProvider::write(dir / "sessions", {person}));
    os::SessionTableProvider sessions(dir / "sessions");

    // logind knows the bar's process as one of the person's session.
    std::atomic<pid_t> bar_pid{0};
    SessionPeers peers(sessions, [&bar_pid](pid_t pid) -> Result<std::optional<std::string>> {
        if (pid == bar_pid.load()) return std::optional<std::string>(std::to_string(kWindowsSession));
        return std::optional<std::string>{};
    });
    auto token = os::session_user_token(sessions, kWindowsSession);
    ASSERT_TRUE(token) << token.error().chain();
    auto epoch = os::sign_in_epoch(*token);
    ASSERT_TRUE(epoch);
    const security::WindowsTarget target{kWindowsSession, *epoch};

    auto hub = std::make_shared<chat::Hub>();
    chat::Outgoing technician = hub->open("s1", "Ann Tech");
    ASSERT_TRUE(hub->receive("s1", "Please save your work"));
    const auto record = std::make_shared<daemon::StatusRecord>();
    {
        auto s = record->lock();
        s->code = "123-456-789";
        s->code_expires = 1'900'000'000;
        s->code_target = target;
        s->session_held = true;
        s->session_id = "s1";
        s->session_target = target;
        s->session = daemon::StatusSession{"Ann Tech", "Printer", 3, {"view", "control"}, {{"Ann Tech", true, true}},
                                           1'700'000'000, true};
        s->chat = hub;
        s->activity = std::make_shared<daemon::ActivityList>();
    }
    auto queue = async::channel<daemon::LocalRequest>(4);
    const StatusContext context{record, queue.first, &sessions, &peers};
    testing::RecordingLog log;
    async::CancellationToken cancel;

    std::optional<os::LaunchedProcess> bar;
    bool running_while_open = false;
    bool running_after_close = true;
    auto test = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200 && !fs::exists(pipes / std::string(kHostStatusPipe)); ++i) co_await pause(10ms);
        auto started = start_session_bar(sessions, kWindowsSession, self);
        if (!started) {
            ADD_FAILURE() << started.error().chain();
            cancel.cancel();
            co_return;
        }
        bar_pid = static_cast<pid_t>(started->pid);
        bar.emplace(std::move(*started));
        for (int i = 0; i < 1500 && !fs::exists(runtime / "done"); ++i) co_await pause(10ms);
        running_while_open = session_bar_running(sessions, kWindowsSession);
        std::ofstream(runtime / "close") << "";
        std::optional<std::uint32_t> ended;
        for (int i = 0; i < 500 && !ended; ++i) {
            auto waited = bar->process.try_wait();
            if (waited && *waited) ended = *waited;
            if (!ended) co_await pause(10ms);
        }
        EXPECT_EQ(ended, std::optional<std::uint32_t>(0u)) << "the bar closed by itself";
        running_after_close = session_bar_running(sessions, kWindowsSession);
        cancel.cancel();
    };
    ServeRun serve = [&]() {
        ServerSetup setup;
        setup.socket = status_socket(pipes, kHostStatusPipe);
        setup.log = &log;
        return serve_socket(std::move(setup), context, cancel);
    };
    testing::Runtime io;
    asio::awaitable<void> served = supervise(serve, log, cancel);
    asio::awaitable<void> bar_run = test();
    io.run([](asio::awaitable<void> a, asio::awaitable<void> b) -> asio::awaitable<bool> {
        co_await (std::move(a) && std::move(b));
        co_return true;
    }(std::move(served), std::move(bar_run)), 60s);

    ASSERT_TRUE(fs::exists(runtime / "done")) << "the bar did not finish its requests";
    EXPECT_EQ(read_all(runtime / "starter.json"), "error: " + std::string(kNotServedByHost))
        << "a server the bar cannot examine is refused";
    const std::string status_text = read_all(runtime / "status.json");
    auto reply = json::read<json::Value>(status_text);
    ASSERT_TRUE(reply) << status_text;
    const json::Value* seen = reply->find("status");
    ASSERT_NE(seen, nullptr) << status_text;
    ASSERT_NE(seen->find("code"), nullptr);
    EXPECT_EQ(json::to_text(*seen->find("code")), "\"123-456-789\"");
    const json::Value* session = seen->find("session");
    ASSERT_TRUE(session != nullptr && session->is_object()) << status_text;
    EXPECT_EQ(session->find("otherUser"), nullptr) << "the person supported sees the whole session";
    ASSERT_NE(seen->find("chat"), nullptr);
    EXPECT_NE(json::to_text(*seen->find("chat")).find("Please save your work"), std::string::npos) << status_text;

    const std::string pause_text = read_all(runtime / "pause.json");
    auto paused = json::read<json::Value>(pause_text);
    ASSERT_TRUE(paused && paused->find("status") != nullptr) << "a handed-over change answers the status: " << pause_text;
    auto waiting = queue.second.try_receive();
    ASSERT_TRUE(waiting) << "the pause reached the main loop";
    const auto* asked = std::get_if<daemon::Pause>(&*waiting);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->requester.target, target);
    EXPECT_FALSE(asked->requester.administrator);

    EXPECT_EQ(read_all(runtime / "chat.json"), "{\"sent\":true}");
    EXPECT_EQ(technician.try_receive(), std::optional<std::string>("Thanks, I am saving my work"));

    EXPECT_TRUE(running_while_open);
    EXPECT_FALSE(running_after_close);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

}  // namespace
}  // namespace velmora::status
