// Starting and stopping a worker with the real launcher: a scripted worker
// program runs as the session's (unprivileged) user in its own cgroup leaf
// and plays each way a start can go. After every run no process, socket or
// leaf of it is left.

#include "host/worker/start.hpp"

#include "engine/json/codec.hpp"
#include "host/worker/setup.hpp"
#include "tests/host/worker/worker_program_fixture.hpp"

namespace velmora::worker {
namespace {

namespace fs = std::filesystem;

using testing::alive;
using testing::kSessionUser;
using testing::WorkerProgramTest;

class WorkerStart : public WorkerProgramTest {
protected:
    Result<Worker> start_with(const std::string& mode, std::uint32_t permissions = 0x3F, bool elevated = false) {
        play(mode);
        return rt_.run(start(env_, target_, permissions, permissions, elevated));
    }
    std::string failure_of(const std::string& mode) {
        auto started = start_with(mode);
        if (started) {
            stop_now(std::move(*started));
            return "started";
        }
        return started.error().message();
    }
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
    ASSERT_NE(echoed->find("request"), nullptr);
    EXPECT_EQ(json::to_text(*echoed->find("request")->find("op")), "\"command\"");
    EXPECT_EQ(json::to_text(*echoed->find("request")->find("screen")), "3");
    const std::string setup = seen("setup-seen", kSessionUser);
    EXPECT_NE(setup.find("\"permissions\": 319"), std::string::npos) << setup;
    // The pipes are the worker's account's and gone from the folder once connected.
    for (const auto& entry : fs::directory_iterator(pipes_folder()))
        EXPECT_NE(entry.path().filename().string().rfind("VelmoraWorker-", 0), 0u) << entry.path();
    const ipc::DesktopChannel input = started->channels->input_channel;
    stop_now(std::move(*started));
    // The stop ended the channels: what still holds one of them is refused.
    auto after = rt_.run(ipc::call_channel(input, ipc::request::Release{}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), ipc::kChannelUnavailable);
    EXPECT_EQ(seen("release-seen", kSessionUser), "{\"op\":\"release\"}");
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
            if (::setgid(kSessionUser) != 0 || ::setuid(kSessionUser) != 0) ::_exit(3);
            auto fd = ipc::open_pipe(pipes_folder(), std::string(base_name) + "-0");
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
