// Starting and stopping a worker with the real launcher: a scripted worker
// program runs as the session's (unprivileged) user in its own cgroup leaf
// and plays each way a start can go. After every run no process, socket or
// leaf of it is left.

#include "host/worker/start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/json/codec.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/setup.hpp"
#include "platform/os/account.hpp"
#include "support/async.hpp"

namespace velmora::worker {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr uid_t kUser = 61001;

// The worker's part: connect the pipes, read the start record, answer as the mode says.
constexpr const char* kFakeWorker = R"(#!/usr/bin/python3
import json, os, signal, socket, struct, sys, time
name, folder, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == "exit1":
    sys.exit(1)
if mode == "never":
    time.sleep(60)
    sys.exit(0)
def packet(s):
    head = b""
    while len(head) < 4:
        more = s.recv(4 - len(head))
        if not more:
            return None
        head += more
    n = struct.unpack("<I", head)[0]
    body = b""
    while len(body) < n:
        more = s.recv(n - len(body))
        if not more:
            return None
        body += more
    return body
def send(s, body):
    s.sendall(struct.pack("<I", len(body)) + body)
pipes = []
for n in range(3):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(folder, name + "-" + str(n)))
    pipes.append(s)
setup = json.loads(packet(pipes[0]))
with open(os.path.join(folder, "setup-seen"), "w") as f:
    json.dump(setup, f)
good = [{"name": "DP-1", "x": -5, "y": 0, "width": 1024, "height": 768}]
if mode == "exit-before-screens":
    sys.exit(3)
if mode == "silent":
    time.sleep(60)
if mode == "none":
    send(pipes[0], b"[]")
elif mode == "seventeen":
    send(pipes[0], json.dumps(good * 17).encode())
elif mode == "wide":
    send(pipes[0], json.dumps([dict(good[0], width=32769)]).encode())
else:
    send(pipes[0], json.dumps(good).encode())
if mode == "hang":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1)
request = packet(pipes[2])
if request is not None:
    send(pipes[2], b"\x02" + request)
request = packet(pipes[1])
if request is not None:
    with open(os.path.join(folder, "release-seen"), "wb") as f:
        f.write(request)
    send(pipes[1], b"\x02null")
packet(pipes[2])
)";

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class WorkerStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a worker as the session's user needs root";
        auto probe = os::create_kill_on_close_job();
        if (!probe) GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        folder_ = fs::path("/tmp") / ("vs-" + std::to_string(std::random_device{}() % 1000000));
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::all | fs::perms::sticky_bit);
        os::SessionRecord user;
        user.id = 2;
        user.uid = kUser;
        user.active = true;
        user.console = true;
        user.display = ":42";
        user.runtime_dir = folder_.string();
        user.created_us = 77;
        user.user_name = "worker-test";
        ASSERT_TRUE(os::SessionTableProvider::write(folder_ / "sessions", {user}));
        sessions_ = std::make_unique<os::SessionTableProvider>(folder_ / "sessions");
        program_ = folder_ / "fake-worker";
        std::ofstream(program_) << kFakeWorker;
        fs::permissions(program_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                      fs::perms::group_read | fs::perms::group_exec);
        auto target = os::windows_target_of_session(*sessions_, 2);
        ASSERT_TRUE(target) << target.error().chain();
        target_ = *target;
        env_.sessions = sessions_.get();
        env_.pipe_folder = folder_;
        env_.connect_limit = std::chrono::milliseconds(1500);
        env_.screens_limit = std::chrono::milliseconds(1500);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        // Nothing of any start is left: its process, its pipes, its leaf.
        for (const pid_t pid : pids_) EXPECT_FALSE(alive(pid)) << "worker " << pid << " still runs";
        for (const fs::path& leaf : leaves_) EXPECT_FALSE(fs::exists(leaf)) << leaf;
        for (const auto& entry : fs::directory_iterator(folder_))
            EXPECT_NE(entry.path().filename().string().rfind("VelmoraWorker-", 0), 0u) << entry.path();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    Result<Worker> start_with(const std::string& mode, std::uint32_t permissions = 0x3F, bool elevated = false) {
        env_.launch = [this, mode](std::uint32_t session_id, bool as_system, std::string_view base_name) {
            auto launched = os::launch_in_session(*sessions_, session_id, as_system, program_,
                                                  std::string(base_name) + " " + folder_.string() + " " + mode, false);
            if (launched) {
                pids_.push_back(static_cast<pid_t>(launched->pid));
                leaves_.push_back(launched->job->leaf());
            }
            return launched;
        };
        return rt_.run(start(env_, target_, permissions, permissions, elevated));
    }

    void stop_now(Worker worker) {
        rt_.run([](Worker w) -> asio::awaitable<int> {
            co_await stop(std::move(w));
            co_return 0;
        }(std::move(worker)));
    }

    std::string failure_of(const std::string& mode) {
        auto started = start_with(mode);
        if (started) {
            stop_now(std::move(*started));
            return "started";
        }
        return started.error().message();
    }

    fs::path folder_, program_;
    std::unique_ptr<os::SessionTableProvider> sessions_;
    security::WindowsTarget target_;
    StartEnvironment env_;
    std::vector<pid_t> pids_;
    std::vector<fs::path> leaves_;
    velmora::testing::Runtime rt_;
};

TEST_F(WorkerStart, StartsSendsTheRecordAndStops) {
    auto started = start_with("good", 0x1FF & ~0xC0u);
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(started->channels);
    EXPECT_EQ(started->channels->screens, (std::vector<desktop::Screen>{{"DP-1", -5, 0, 1024, 768}}));
    EXPECT_EQ(started->tools, kUserTools);
    // Its channels run: a command on -2 comes back as the worker echoed it.
    const session::Command reboot(std::in_place_type<session::command::Reboot>);
    auto echoed = rt_.run(started->channels->command(reboot, 3));
    ASSERT_TRUE(echoed) << echoed.error().chain();
    ASSERT_NE(echoed->find("op"), nullptr);
    EXPECT_EQ(json::to_text(*echoed->find("op")), "\"command\"");
    EXPECT_EQ(json::to_text(*echoed->find("screen")), "3");
    std::ifstream seen(folder_ / "setup-seen");
    std::string setup((std::istreambuf_iterator<char>(seen)), {});
    EXPECT_NE(setup.find("\"permissions\": 319"), std::string::npos) << setup;
    // The pipes are the worker's account's and gone from the folder once connected.
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_NE(entry.path().filename().string().rfind("VelmoraWorker-", 0), 0u) << entry.path();
    const ipc::DesktopChannel input = started->channels->input_channel;
    stop_now(std::move(*started));
    // The stop ended the channels: what still holds one of them is refused.
    auto after = rt_.run(ipc::call_channel(input, ipc::request::Release{}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), ipc::kChannelUnavailable);
    std::ifstream release(folder_ / "release-seen");
    std::string request((std::istreambuf_iterator<char>(release)), {});
    EXPECT_EQ(request, "{\"op\":\"release\"}");
}

TEST_F(WorkerStart, FailureTexts) {
    const struct {
        std::string mode, text;
    } rows[] = {
        {"exit1", "The worker ended before it connected (exit code 1)"},
        {"never", "The worker did not connect within 1 s"},
        {"exit-before-screens", "The worker ended before it reported its screens (exit code 3)"},
        {"silent", "The worker did not report its screens within 1 s"},
        {"none", "Invalid worker display count"},
        {"seventeen", "Invalid worker display count"},
        {"wide", "Invalid worker display"},
    };
    for (const auto& row : rows) EXPECT_EQ(failure_of(row.mode), row.text) << row.mode;
}

TEST_F(WorkerStart, CapabilityRefusalsLaunchNothing) {
    EXPECT_EQ(start_with("good", 0x03, true).error().message(), "Elevated worker requires elevation permission");
    EXPECT_EQ(start_with("good", 0x80, true).error().message(), "Invalid worker capabilities");
    EXPECT_EQ(start_with("good", 0x201).error().message(), "Invalid worker capabilities");
    EXPECT_TRUE(pids_.empty());
}

TEST_F(WorkerStart, EndedTargetLaunchesNothing) {
    target_.epoch = std::string(64, '0');
    auto started = start_with("good");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Windows sign-in changed; request a new support session");
    EXPECT_TRUE(pids_.empty());
}

TEST_F(WorkerStart, ThirdProcessConnectingFirstIsRefused) {
    // Another process of the worker's account takes pipe -0 before the worker does.
    std::vector<pid_t> squatters;
    env_.launch = [&](std::uint32_t session_id, bool as_system, std::string_view base_name) {
        const pid_t squatter = ::fork();
        if (squatter == 0) {
            if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(3);
            auto fd = ipc::open_pipe(folder_, std::string(base_name) + "-0");
            char byte = 0;
            if (fd) (void)::read(fd->get(), &byte, 1);
            ::_exit(0);
        }
        squatters.push_back(squatter);
        ::usleep(100000);
        auto launched = os::launch_in_session(*sessions_, session_id, as_system, program_,
                                              std::string(base_name) + " " + folder_.string() + " good", false);
        if (launched) pids_.push_back(static_cast<pid_t>(launched->pid));
        return launched;
    };
    auto started = rt_.run(start(env_, target_, 0x3F, 0x3F, false));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), kUnexpectedClient);
    for (const pid_t pid : squatters) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

TEST_F(WorkerStart, HungWorkerIsStoppedAndEnded) {
    // It answers no release and ignores SIGTERM: after the release wait and
    // the exit wait, 3 s each, closing its job ends it.
    auto started = start_with("hang");
    ASSERT_TRUE(started) << started.error().chain();
    const pid_t pid = static_cast<pid_t>(started->launched.pid);
    stop_now(std::move(*started));
    EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace velmora::worker
