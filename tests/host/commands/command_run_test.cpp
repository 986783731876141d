// A signed command's console run against the development server's command
// routes: every way a run ends, with a scripted process where the process is
// to misbehave, and real runs through the System folder's console stand-ins.

#include "host/commands/command_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/paths/paths.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "tests/host/commands/scripted_process.hpp"
#include "tests/host/commands/server_api.hpp"
#include "tests/host/manage/console_stand_ins.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Script;
using test::ScriptedProcess;

const std::string kId = "22222222-2222-2222-2222-222222222222";
const std::string kPath = "/v1/remote/hosts/host-1/commands/" + kId;

RunOutcome outcome(std::string_view state, std::optional<std::string> reason, std::optional<std::string> code,
                   std::optional<std::int32_t> exit = std::nullopt, bool timed_out = false, bool notify = false) {
    RunOutcome o;
    o.state = std::string(state);
    o.reason = std::move(reason);
    o.reason_code = std::move(code);
    o.exit_code = exit;
    o.timed_out = timed_out;
    o.notify = notify;
    return o;
}

class CommandRunTest : public ::testing::Test {
protected:
    CommandRunTest() : server(testing::start_devserver(testing::with_hooks())), api(devserver_host_api(*server)) {
        timings.tick = 10ms;
        timings.control_interval = 50ms;
        timings.kill_grace = 500ms;
        timings.output_drain = 5s;
        offer.id = kId;
        offer.timeout = 30;
        ground.pool = async::blocking_pool(threads);
        ground.launch = [this](const CommandOffer&, std::shared_ptr<RunOutput>, asio::any_io_executor) -> Launched {
            ++launches;
            if (launch_failure) return std::unexpected(*launch_failure);
            if (launch_throws) throw std::runtime_error("no launch");
            return std::make_unique<ScriptedProcess>(script);
        };
    }

    // `during` runs on the runtime while the run goes on.
    RunOutcome run(std::function<void()> during = {}) {
        if (during) {
            auto timer = std::make_shared<asio::steady_timer>(runtime.io(), 150ms);
            timer->async_wait([timer, during](boost::system::error_code) { during(); });
        }
        const Clock::time_point began = Clock::now();
        RunOutcome o = runtime.run(run_command_process(kPath, api, offer, output, timings, token, ground));
        took = Clock::now() - began;
        return o;
    }
    std::vector<std::string> result_steps() {
        std::vector<std::string> steps;
        const auto reports = server->work_reports("tenant-1", "host-1");
        if (reports)
            for (const auto& r : *reports) steps.push_back(r.step);
        return steps;
    }
    void script_control(std::vector<devserver::ScriptedAnswer> answers) {
        ASSERT_TRUE(server->script_answers("GET", kPath + "/control", std::move(answers)));
    }
    static devserver::ScriptedAnswer with(unsigned status, std::string body, std::chrono::milliseconds delay = 0ms) {
        return devserver::ScriptedAnswer{status, std::move(body), {}, {}, delay};
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    daemon::HostApi api;
    asio::thread_pool threads{2};
    RunGround ground;
    CommandTimings timings;
    CommandOffer offer;
    async::CancellationToken token;
    std::shared_ptr<RunOutput> output = std::make_shared<RunOutput>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::optional<LaunchFailure> launch_failure;
    bool launch_throws = false;
    int launches = 0;
    Clock::duration took{};
};

TEST_F(CommandRunTest, AnExitEndsTheRunWithItsCode) {
    script->exit_code = 0;
    EXPECT_EQ(run(), outcome(kDone, std::nullopt, std::nullopt, 0, false, true));
    EXPECT_TRUE(script->resumed && script->job_ended);
    EXPECT_TRUE(output->buffer.finished);

    script = std::make_shared<Script>();
    script->exit_code = 2;
    script->notify = false;  // a runner whose command never started
    EXPECT_EQ(run(), outcome(kFailed, std::nullopt, std::nullopt, 2));

    script = std::make_shared<Script>();
    script->exit_code = -1;
    EXPECT_EQ(run(), outcome(kFailed, std::nullopt, std::nullopt, -1, false, true));
}

TEST_F(CommandRunTest, TheTimeoutStopsTheRunAndAnExitAtItIsTimedOutToo) {
    offer.timeout = 1;
    EXPECT_EQ(run(), outcome(kFailed, "Stopped at the 1 s timeout", "timeout", std::nullopt, true, true));
    EXPECT_TRUE(script->job_ended);
    EXPECT_GE(took, 1s);

    // Seen in the pass that also reaches the timeout: reported as timed out, without its code.
    script = std::make_shared<Script>();
    script->exit_code = 0;
    script->exit_after = 1050ms;
    EXPECT_EQ(run(), outcome(kFailed, "Stopped at the 1 s timeout", "timeout", std::nullopt, true, true));
}

TEST_F(CommandRunTest, TheServersStopsEndTheRun) {
    // The technician's stop, read at the next control read.
    EXPECT_EQ(run([this] { (void)server->cancel_command("tenant-1", "host-1", kId); }),
              outcome(kCancelled, std::string(kStoppedByTechnician), "cancelled", std::nullopt, false, true));
    EXPECT_TRUE(script->job_ended);

    struct Case {
        const char* name;
        std::vector<devserver::ScriptedAnswer> answers;  // after the launch's go-ahead
        RunOutcome expected;
    };
    const std::vector<Case> cases = {
        {"410", {with(410, "{}")}, outcome(kCancelled, std::string(kStoppedByTechnician), "cancelled", {}, false, true)},
        {"403", {with(403, "{}")}, outcome(kCancelled, std::string(kAccessRevoked), "cancelled", {}, false, true)},
        {"five failures",
         {with(500, "{}"), with(502, "{}"), with(429, "{}"), with(503, "{}"), with(500, "{}")},
         outcome(kFailed, std::string(kLostContact), "other", {}, false, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<Script>();
        std::vector<devserver::ScriptedAnswer> answers = {with(200, R"({"launch":true})")};
        answers.insert(answers.end(), c.answers.begin(), c.answers.end());
        script_control(std::move(answers));
        EXPECT_EQ(run(), c.expected);
        EXPECT_TRUE(script->job_ended);
    }
}

TEST_F(CommandRunTest, FourFailedReadsAndThenAnAnswerKeepTheCommandRunning) {
    script->exit_code = 0;
    script->exit_after = 600ms;
    script_control({with(200, R"({"launch":true})"), with(500, "{}"), with(500, "{}"), with(500, "{}"),
                    with(500, "{}"), with(200, "{}"), with(500, "{}")});
    EXPECT_EQ(run(), outcome(kDone, std::nullopt, std::nullopt, 0, false, true));
}

TEST_F(CommandRunTest, APauseOnThisPcEndsTheRunAndTheStreamIsGivenItsDrain) {
    timings.output_drain = 400ms;
    append_run_output(*output, std::vector<std::uint8_t>(10, 'x'));
    // The server holds every chunk longer than the drain.
    ASSERT_TRUE(server->script_answers("POST", kPath + "/output", {with(200, "{}", 3000ms)}));
    EXPECT_EQ(run([this] { token.cancel(); }),
              outcome(kCancelled, std::string(kStoppedOnThisPc), "cancelled", std::nullopt, false, true));
    EXPECT_TRUE(script->job_ended);
    EXPECT_GE(took, 150ms + 400ms);
}

TEST_F(CommandRunTest, ARevokedPcDoesNotWaitForItsStream) {
    timings.output_drain = 20s;
    append_run_output(*output, std::vector<std::uint8_t>(10, 'x'));
    ASSERT_TRUE(server->script_answers("POST", kPath + "/output", {with(200, "{}", 10000ms)}));
    script_control({with(200, R"({"launch":true})"), with(404, "{}")});
    EXPECT_EQ(run(), outcome(kCancelled, std::string(kAccessRevoked), "cancelled", std::nullopt, false, true));
    EXPECT_LT(took, 10s);
}

TEST_F(CommandRunTest, AnExitSeenWithAPauseWins) {
    script->exit_code = 0;
    auto exited = std::make_shared<std::atomic<bool>>(false);
    script->exits_when = [exited] { return exited->load(); };
    // Both land between two passes.
    EXPECT_EQ(run([this, exited] {
                  exited->store(true);
                  token.cancel();
              }),
              outcome(kDone, std::nullopt, std::nullopt, 0, false, true));
}

TEST_F(CommandRunTest, ARunnerThatFailedEndsWithItsText) {
    script->exit_code = 1;
    script->failure = "The helper did not connect within 15 s";
    script->notify = false;
    EXPECT_EQ(run(), outcome(kFailed, "The helper did not connect within 15 s", "spawn_failed"));
}

TEST_F(CommandRunTest, NothingRunsWithoutTheServersGoAhead) {
    script->exit_code = 0;
    struct Case {
        const char* name;
        devserver::ScriptedAnswer answer;
        RunOutcome expected;
    };
    const std::vector<Case> cases = {
        {"409", with(409, "{}"), outcome(kCancelled, std::string(kCancelledBeforeStart), "cancelled")},
        {"cancel", with(200, R"({"cancel":true,"launch":false})"),
         outcome(kCancelled, std::string(kCancelledBeforeStart), "cancelled")},
        {"later than the read's limit", with(200, R"({"launch":true})", 1800ms),
         outcome(kFailed, "Not started: Could not confirm the launch with the server: The control read timed out",
                 "other")},
        {"refused", with(200, R"({"launch":false,"reason":"Revoked by the admin"})"),
         outcome(kFailed, "Not started: Revoked by the admin", "refused_policy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<Script>();
        script_control({c.answer});
        EXPECT_EQ(run(), c.expected);
        EXPECT_FALSE(script->resumed);
        EXPECT_TRUE(script->job_ended);
    }

    // Paused while the go-ahead was asked.
    script = std::make_shared<Script>();
    script_control({with(200, R"({"launch":true})", 800ms)});
    EXPECT_EQ(run([this] { token.cancel(); }), outcome(kCancelled, std::string(kStoppedOnThisPc), "cancelled"));
    EXPECT_FALSE(script->resumed);
    EXPECT_TRUE(script->job_ended);
}

TEST_F(CommandRunTest, LaunchAndResumeFailures) {
    launch_failure = LaunchFailure{"This operation requires the installed LocalSystem service", "spawn_failed"};
    EXPECT_EQ(run(), outcome(kFailed, "This operation requires the installed LocalSystem service", "spawn_failed"));
    launch_failure.reset();
    launch_throws = true;
    EXPECT_EQ(run(), outcome(kFailed, std::string(kLaunchStopped), "spawn_failed"));
    launch_throws = false;

    script->refuse_resume = RunRefusal{std::string(kPersonGone), "user_not_signed_in"};
    EXPECT_EQ(run(), outcome(kFailed, std::string(kPersonGone), "user_not_signed_in"));
    EXPECT_TRUE(script->job_ended);
    EXPECT_TRUE(result_steps().empty());  // the run posts nothing of its own
}

// The real console as the service, through the powershell.exe stand-in.
class RealConsoleRun : public CommandRunTest {
protected:
    void SetUp() override {
        VELMORA_REQUIRE_JOBS();
        test::write_console_stand_ins(paths::system_folder());
        auto machine = std::make_shared<LaunchGround>();
        machine->require_local_system = [] { return Status{}; };
        ground.launch = machine_launch(machine);
    }
    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
};

TEST_F(RealConsoleRun, TheOutputReachesTheServerInOrderAndTheJobEndsWhatTheCommandStarted) {
    const auto pid_file = dir_.path() / "grandchild";
    offer.shell = CommandShell::powershell;
    offer.text = "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; sleep 600 & echo $! > " +
                 pid_file.string() + "; exit 0";
    EXPECT_EQ(run(), outcome(kDone, std::nullopt, std::nullopt, 0, false, true));
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "line " + std::to_string(i) + "\n";
    const auto received = server->command_output("tenant-1", "host-1", kId);
    ASSERT_TRUE(received);
    EXPECT_EQ(std::string(received->begin(), received->end()), expected);

    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    const auto deadline = Clock::now() + 10s;
    while (::kill(grandchild, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(grandchild, 0), 0) << "the command's child outlived its job";
}

TEST_F(RealConsoleRun, AZshCommandIsNotStarted) {
    offer.shell = CommandShell::zsh;
    offer.text = "true";
    EXPECT_EQ(run(), outcome(kFailed, std::string(kNoZshHere), "spawn_failed"));
}

}  // namespace
}  // namespace velmora::commands
