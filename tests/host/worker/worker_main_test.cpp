// The worker's life against a test playing the service, on real path
// sockets in one runtime: the pipe name, the server check, the start record,
// the capture pipe's concurrency and bad packets, the end of a pipe, and the
// plain-wallpaper thread; and the real worker program's own refusals.

#include "host/worker/worker_main.hpp"

#include <gtest/gtest.h>

#include "tests/host/ipc/outcome.hpp"
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <fstream>
#include <random>

#include "engine/core/little_endian.hpp"
#include "engine/json/codec.hpp"
#include <sys/wait.h>

#include <cstdio>
#include "host/ipc/framing.hpp"
#include "host/ipc/reply.hpp"
#include "host/os/windows_target.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "recording_desktop.hpp"
#include "tests/platform/support/daemons.hpp"
#include "support/async.hpp"

namespace velmora::worker {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using testing::RecordingDesktop;

using ipc::testing::error_or_ok;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string setup_text(bool elevated = false, bool wallpaper = false) {
    Setup s;
    s.permissions = 0x3F;
    s.elevated = elevated;
    s.target = {1, std::string(64, 'b')};
    s.plain_wallpaper = wallpaper;
    return json::to_text(s);
}

// What a root worker accepts: view, control and the secure desktop.
std::string root_setup() {
    Setup s;
    s.permissions = 0x43;
    s.elevated = true;
    s.target = {1, std::string(64, 'b')};
    return json::to_text(s);
}

Bytes capture_packet(std::uint32_t id, std::uint32_t wait_ms) {
    capture::CaptureRequest r;
    r.wait_ms = wait_ms;
    auto body = ipc::encode_request(ipc::Request(ipc::request::Capture{0, r}));
    return ipc::envelope(id, *body);
}

class WorkerRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::path("/tmp") /
                  ("vw-" + std::to_string(std::random_device{}() % 1000000));  // socket paths are short
        name_ = "VelmoraWorker-" + std::string(64, 'c');
        desktop_ = std::make_shared<RecordingDesktop>();
        for (int n = 0; n < 3; ++n) {
            auto made = ipc::create_pipe_server(folder_, name_ + "-" + std::to_string(n), pipe_owner_);
            ASSERT_TRUE(made) << made.error().message();
            servers_.push_back(std::move(*made));
        }
        env_.pipe_folder = folder_;
        // The test is the service: it serves the pipes.
        env_.check_installed_service = [this](int socket) -> Status {
            auto server = ipc::peer_process(socket);
            if (!server) return fail(server.error());
            if (server->pid != service_pid_) return fail(std::string(ipc::kNotInstalledService));
            return {};
        };
        env_.setup_limit = std::chrono::milliseconds(300);
        env_.start_desktop = [this](const worker::Setup&, bool) -> Result<std::shared_ptr<session::HostDesktop>> {
            return desktop_;
        };
        env_.pool = async::blocking_pool(pool_);
    }
    void TearDown() override {
        servers_.clear();
        std::error_code ec;
        if (std::filesystem::exists(folder_, ec)) {
            EXPECT_TRUE(std::filesystem::is_empty(folder_, ec)) << "a pipe was left behind";
        }
        std::filesystem::remove_all(folder_, ec);
    }

    // The worker's result and what the service's script saw, run together.
    using Script = std::function<asio::awaitable<std::string>(std::vector<PipeSocket>&)>;
    std::pair<std::string, std::string> run(Script script, bool send_setup = true, std::size_t accepted = 3) {
        using namespace asio::experimental::awaitable_operators;
        return rt_.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            std::pair<std::string, std::string> out;
            auto worker = [&]() -> asio::awaitable<void> {
                auto ended = co_await worker::run(name_, false, env_);
                out.first = error_or_ok(ended);
            };
            auto service = [&]() -> asio::awaitable<void> {
                const auto executor = co_await asio::this_coro::executor;
                std::vector<PipeSocket> pipes;
                for (std::size_t n = 0; n < accepted; ++n) {
                    auto fd = co_await servers_[n].accept(executor);
                    if (!fd) {
                        out.second = fd.error().message();
                        co_return;
                    }
                    pipes.emplace_back(executor, asio::local::stream_protocol(), fd->release());
                }
                if (send_setup) {
                    const Bytes setup = bytes_of(setup_text_);
                    co_await ipc::write_packet(pipes[0], setup, ipc::kChannelLimit);
                }
                out.second = co_await script(pipes);
            };
            co_await (worker() && service());
            co_return out;
        }());
    }

    // Reads the screen list the worker reports after a good start.
    static asio::awaitable<std::string> screens(std::vector<PipeSocket>& pipes) {
        auto list = co_await ipc::read_packet(pipes[0], ipc::kChannelLimit);
        co_return list ? std::string(list->begin(), list->end()) : list.error().message();
    }

    std::filesystem::path folder_;
    std::string name_;
    std::vector<ipc::PipeServer> servers_;
    std::string setup_text_ = ::geteuid() == 0 ? root_setup() : setup_text();
    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
    asio::thread_pool pool_{1};
    WorkerEnvironment env_;
    pid_t service_pid_ = ::getpid();
    uid_t pipe_owner_ = ::getuid();
    velmora::testing::Runtime rt_;
};

TEST(WorkerPipeName, Table) {
    const std::string hex(64, 'a');
    const struct {
        std::string name;
        bool accepted;
    } rows[] = {
        {"VelmoraWorker-" + hex, true},
        {"VelmoraWorker-" + std::string(64, 'F'), true},
        {"VelmoraWorker-" + std::string(32, 'A') + std::string(32, '-'), true},
        {"VelmoraWorker-" + hex.substr(1), false},
        {"VelmoraWorker-" + hex + "a", false},
        {"VelmoraWorker-" + hex.substr(1) + "_", false},
        {"VelmoraWorkers" + hex, false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_or_ok(check_worker_pipe_name(row.name)), row.accepted ? "ok" : "Invalid worker pipe name") << row.name;
}

TEST_F(WorkerRun, ServerThatIsNotTheServiceGetsNothing) {
    service_pid_ = ::getpid() + 1;
    auto [ended, seen] = run(
        [](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
            auto got = co_await ipc::read_packet(pipes[0], ipc::kChannelLimit);
            co_return got ? "a packet" : "nothing";
        },
        false, 1);
    EXPECT_EQ(ended, ipc::kNotInstalledService);
    EXPECT_EQ(seen, "nothing");
}

TEST_F(WorkerRun, NoSetupInTimeEndsTheWorker) {
    auto [ended, seen] = run(
        [](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> { co_return co_await screens(pipes); },
        false);
    EXPECT_EQ(ended, "The service sent no setup within 0 s");
    EXPECT_TRUE(desktop_->calls.empty());
}

TEST_F(WorkerRun, SetupForms) {
    const std::string target = "{\"id\":1,\"epoch\":\"" + std::string(64, 'b') + "\"}";
    const bool root = ::geteuid() == 0;
    const std::string permissions = root ? "67" : "63";
    const struct {
        std::string setup;
        std::string ended;
    } rows[] = {
        {"[1," + permissions + "," + std::string(root ? "true" : "false") + "," + target + ",0,false,false,false]", ""},
        {"{\"zzz\":1,\"version\":1,\"permissions\":" + permissions + ",\"elevated\":" + std::string(root ? "true" : "false") +
             ",\"target\":" + target + ",\"tools\":0,\"keep_awake\":false,\"user_manage\":false,\"plain_wallpaper\":false}",
         ""},
        {"{\"version\":1,\"permissions\":63,\"elevated\":false,\"target\":" + target +
             ",\"tools\":0,\"keep_awake\":false,\"user_manage\":false}",
         "missing field `plain_wallpaper`"},
        {setup_text(!root), "Worker privilege differs from approved setup"},
    };
    for (const auto& row : rows) {
        if (&row != &rows[0]) SetUp();
        setup_text_ = row.setup;
        auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
            auto list = co_await screens(pipes);
            for (auto& p : pipes) p.close();
            co_return list;
        });
        if (row.ended.empty()) {
            // Accepted: it reported its screens and served until the pipes closed.
            EXPECT_EQ(seen, "[{\"name\":\"DP-1\",\"x\":0,\"y\":0,\"width\":1920,\"height\":1080}]") << row.setup;
        } else {
            EXPECT_EQ(ended, row.ended) << row.setup;
            EXPECT_EQ(seen, "End of file") << row.setup;
        }
        TearDown();
    }
}

TEST_F(WorkerRun, SlowCaptureThenFastOneAnsweredFastFirst) {
    desktop_->capture_delay = std::chrono::milliseconds(300);
    auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
        std::string out = co_await screens(pipes);
        const Bytes slow = capture_packet(7, 300), fast = capture_packet(8, 0);
        co_await ipc::write_packet(pipes[0], slow, ipc::kCaptureRequestLimit);
        co_await ipc::write_packet(pipes[0], fast, ipc::kCaptureRequestLimit);
        out.clear();
        for (int i = 0; i < 2; ++i) {
            auto reply = co_await ipc::read_packet(pipes[0], ipc::kCaptureReplyLimit);
            if (!reply) co_return reply.error().message();
            auto opened = ipc::open_envelope(*reply);
            if (!opened) co_return "no envelope";
            out += std::to_string(opened->id) + ":" + std::to_string(opened->body[0]) + " ";
        }
        for (auto& p : pipes) p.close();
        co_return out;
    });
    EXPECT_EQ(seen, "8:6 7:6 ");
}

TEST_F(WorkerRun, BadCapturePacketsEndTheWorker) {
    const Bytes five{0xC7, 1, 0, 0, 0};
    Bytes unmarked = capture_packet(1, 0);
    unmarked[0] = 0xC6;
    const std::array<Bytes, 2> packets{five, unmarked};
    for (const Bytes& bad : packets) {
        if (&bad != &packets[0]) SetUp();
        auto [ended, seen] = run([&bad](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
            co_await screens(pipes);
            co_await ipc::write_packet(pipes[0], bad, ipc::kCaptureRequestLimit);
            auto reply = co_await ipc::read_packet(pipes[0], ipc::kCaptureReplyLimit);
            co_return reply ? "a reply" : "no reply";
        });
        EXPECT_EQ(ended, "Invalid capture channel packet");
        EXPECT_EQ(seen, "no reply");
        EXPECT_EQ(desktop_->releases, 1) << "held input released at the end";
        TearDown();
    }
}

TEST_F(WorkerRun, SeventeenthCaptureInProgressEndsTheWorker) {
    desktop_->capture_delay = std::chrono::milliseconds(200);
    auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
        co_await screens(pipes);
        for (std::uint32_t id = 1; id <= 17; ++id) {
            const Bytes packet = capture_packet(id, 200);
            co_await ipc::write_packet(pipes[0], packet, ipc::kCaptureRequestLimit);
        }
        std::string out;
        for (;;) {
            auto reply = co_await ipc::read_packet(pipes[0], ipc::kCaptureReplyLimit);
            if (!reply) break;
            out += "r";
        }
        co_return out;
    });
    EXPECT_EQ(ended, "Too many captures at once");
    EXPECT_EQ(seen, "") << "the loop ended before any reply was written";
}

TEST_F(WorkerRun, ClosingTheOperationsPipeEndsTheWorkerWithInputReleased) {
    auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
        co_await screens(pipes);
        pipes[2].close();
        // Pipes -0 and -1 stay idle and open until the worker has gone.
        auto got = co_await ipc::read_packet(pipes[1], ipc::kChannelLimit);
        co_return got ? "a packet" : "closed";
    });
    EXPECT_EQ(ended, "End of file");
    EXPECT_EQ(seen, "closed");
    EXPECT_EQ(desktop_->calls, std::vector<std::string>{"release"});
}

TEST_F(WorkerRun, InputCleanupFailureReplacesTheResult) {
    desktop_->failure = Error("keyboard gone");
    auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
        auto list = co_await screens(pipes);
        for (auto& p : pipes) p.close();
        co_return list;
    });
    EXPECT_EQ(ended, "Worker input cleanup");
}

// A user's worker, in a process of its own as an unprivileged uid: the
// wallpaper is hidden while it serves and back once it ended; a record
// that asks it to be elevated is refused.
class UserWorkerRun : public WorkerRun {
protected:
    static constexpr uid_t kUser = 61001;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running a worker as another account needs root";
        pipe_owner_ = kUser;
        WorkerRun::SetUp();
        marks_ = folder_.string() + "-marks";
        std::filesystem::create_directories(marks_);
        std::filesystem::permissions(marks_, std::filesystem::perms::all);
    }
    void TearDown() override {
        if (marks_.empty()) return;
        WorkerRun::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(marks_, ec);
    }
    std::string mark() const {
        std::ifstream in(marks_ / "wallpaper");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Runs the worker in a child as kUser; its result text lands in the marks folder.
    pid_t start_child() {
        // A fork copies only this thread: a lock another thread held at that moment (the
        // sanitizers' allocator's, say) stays locked in the child for ever. The fixture's pool is
        // the only other thread and the child has a pool of its own, so it ends first.
        pool_.join();
        const pid_t child = ::fork();
        if (child != 0) return child;
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(3);
        velmora::testing::Runtime rt;
        asio::thread_pool pool(1);
        WorkerEnvironment env = env_;
        env.pool = async::blocking_pool(pool);
        const std::filesystem::path marks = marks_;
        env.plain_wallpaper = [marks](std::future<void> stop) {
            std::ofstream(marks / "wallpaper") << "hidden";
            stop.wait();
            std::ofstream(marks / "wallpaper") << "restored";
        };
        const Status ended = rt.run(worker::run(name_, false, env));
        std::ofstream(marks / "result") << error_or_ok(ended);
        pool.join();
        ::_exit(0);
    }
    std::string result_after(pid_t child) {
        int status = 0;
        ::waitpid(child, &status, 0);
        std::ifstream in(marks_ / "result");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    asio::awaitable<std::vector<PipeSocket>> accept_all() {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<PipeSocket> pipes;
        for (auto& server : servers_) {
            auto fd = co_await server.accept(executor);
            if (fd) pipes.emplace_back(executor, asio::local::stream_protocol(), fd->release());
        }
        co_return pipes;
    }
    std::filesystem::path marks_;
};

TEST_F(UserWorkerRun, WallpaperHiddenWhileServingAndBackAfter) {
    const pid_t child = start_child();
    const std::string setup = setup_text(false, true);
    const std::string seen = rt_.run([&]() -> asio::awaitable<std::string> {
        auto pipes = co_await accept_all();
        if (pipes.size() != 3) co_return "not connected";
        co_await ipc::write_packet(pipes[0], bytes_of(setup), ipc::kChannelLimit);
        auto list = co_await screens(pipes);
        // The thread hides the wallpaper as the worker starts serving.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 200 && mark().empty(); ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return mark();
    }());
    EXPECT_EQ(seen, "hidden");
    // Closing the pipes ends the worker; the thread puts the wallpaper back before it ends.
    servers_.clear();
    const std::string result = result_after(child);
    EXPECT_EQ(result, "End of file");
    EXPECT_EQ(mark(), "restored");
}

TEST_F(UserWorkerRun, ElevatedRecordRefused) {
    const pid_t child = start_child();
    const std::string setup = setup_text(true);
    rt_.run([&]() -> asio::awaitable<int> {
        auto pipes = co_await accept_all();
        if (pipes.size() == 3) co_await ipc::write_packet(pipes[0], bytes_of(setup), ipc::kChannelLimit);
        co_await screens(pipes);
        co_return 0;
    }());
    EXPECT_EQ(result_after(child), "Worker privilege differs from approved setup");
    EXPECT_EQ(mark(), "");
}

TEST_F(WorkerRun, RequestsOnTheSerialPipes) {
    auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
        co_await screens(pipes);
        const auto release = ipc::encode_request(ipc::Request(ipc::request::Release{}));
        co_await ipc::write_packet(pipes[1], *release, ipc::kChannelLimit);
        auto on_input = co_await ipc::read_packet(pipes[1], ipc::kChannelLimit);
        co_await ipc::write_packet(pipes[2], *release, ipc::kChannelLimit);
        auto on_operations = co_await ipc::read_packet(pipes[2], ipc::kChannelLimit);
        for (auto& p : pipes) p.close();
        if (!on_input || !on_operations) co_return "no reply";
        co_return std::string(on_input->begin(), on_input->end()) + "|" +
            std::string(on_operations->begin() + 1, on_operations->end());
    });
    EXPECT_EQ(seen, "\x02null|Release on wrong IPC channel");
}

// The engine's desktop side inside the worker, on an Xvfb of the test's: the
// screens it reports are the X screen's, and a capture comes back as frames.
TEST_F(WorkerRun, SessionDesktopOnARealDisplay) {
    if (::geteuid() != 0) GTEST_SKIP() << "the desktop's target check reads the session's token as root";
    velmora::testing::TempDir x_dir;
    std::string display;
    auto x = velmora::testing::start_xvfb(x_dir.path(), display, {}, "640x480x24");
    ASSERT_TRUE(x) << x.error().chain();
    os::SessionRecord user;
    user.id = 1;
    user.uid = 61001;
    user.active = true;
    user.console = true;
    user.display = display;
    user.created_us = 9;
    user.user_name = "worker-test";
    ASSERT_TRUE(os::SessionTableProvider::write(x_dir.path() / "sessions", {user}));
    os::SessionTableProvider sessions(x_dir.path() / "sessions");
    auto target = os::windows_target_of_session(sessions, 1);
    ASSERT_TRUE(target) << target.error().chain();
    worker::Setup setup;
    setup.permissions = 0x43;
    setup.elevated = true;
    setup.target = *target;
    setup_text_ = json::to_text(setup);
    auto desktops = std::make_shared<platform::FileDesktopSwitch>(x_dir.path() / "input-desktop",
                                                                  desktop::InputDesktop{"Default", display});
    ASSERT_TRUE(platform::FileDesktopSwitch::write(x_dir.path() / "input-desktop", {"Default", display}));
    env_.start_desktop = [&](const worker::Setup& s, bool system_worker) {
        return start_session_desktop(sessions, desktops, s, system_worker);
    };
    auto [ended, seen] = run([](std::vector<PipeSocket>& pipes) -> asio::awaitable<std::string> {
        std::string out = co_await screens(pipes) + " ";
        capture::CaptureRequest r;
        r.codec = capture::Codec::jpeg;
        r.refresh = true;
        r.wait_ms = 1000;
        auto body = ipc::encode_request(ipc::Request(ipc::request::Capture{0, r}));
        const Bytes packet = ipc::envelope(5, *body);
        co_await ipc::write_packet(pipes[0], packet, ipc::kCaptureRequestLimit);
        auto reply = co_await ipc::read_packet(pipes[0], ipc::kCaptureReplyLimit);
        for (auto& p : pipes) p.close();
        if (!reply) co_return out + reply.error().message();
        auto opened = ipc::open_envelope(*reply);
        if (!opened) co_return out + "no envelope";
        auto checked = ipc::check_reply({opened->body.begin(), opened->body.end()});
        if (!checked) co_return out + checked.error().message();
        auto meta = ipc::read_capture_reply(*checked);
        if (!meta) co_return out + meta.error().message();
        out += "id " + std::to_string(opened->id) + " frames " + std::to_string(meta->frames.size());
        if (!meta->frames.empty()) out += meta->frames[0].size() > 100 ? " picture" : " tiny";
        co_return out;
    });
    EXPECT_EQ(seen, "[{\"name\":\"Screen 1\",\"x\":0,\"y\":0,\"width\":640,\"height\":480}] id 5 frames 1 picture");
    EXPECT_EQ(ended, "End of file");
}

// The real program refuses a bad name before it opens anything, and a
// server that is not the installed service before it sends anything.
TEST(WorkerProgram, RefusalsOfTheRealWorker) {
    const std::filesystem::path program = std::filesystem::path(VELMORA_BINARY_DIR) / "host" / "Velmora-Service";
    // The names below are fixed texts of letters, digits, dashes and "_".
    const auto run_program = [&](const std::string& name) {
        FILE* out = ::popen((program.string() + " --worker " + name + " 2>&1").c_str(), "r");
        if (out == nullptr) return std::string("not started");
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
        const int status = ::pclose(out);
        return std::to_string(WEXITSTATUS(status)) + " " + text;
    };
    EXPECT_EQ(run_program("VelmoraWorker-" + std::string(63, 'a')), "1 Error: Invalid worker pipe name\n");
    EXPECT_EQ(run_program("VelmoraWorker-" + std::string(64, 'a') + "_"), "1 Error: Invalid worker pipe name\n");
}

}  // namespace
}  // namespace velmora::worker
