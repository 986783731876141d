// A signed command's task against the development server: the audit line
// before anything runs, tools with their go-ahead and their watch, the notice
// to the person at the console, the result's attempts, and the release of the
// run in the registry.

#include "host/commands/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/recording_log.hpp"
#include "tests/host/commands/scripted_process.hpp"
#include "tests/host/commands/server_api.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kId = "33333333-3333-3333-3333-333333333333";
const std::string kPath = "/v1/remote/hosts/host-1/commands/" + kId;

class RunTaskTest : public ::testing::Test {
protected:
    RunTaskTest() : server(testing::start_devserver(testing::with_hooks())), api(devserver_host_api(*server)) {
        auto g = std::make_shared<CommandRunGround>();
        g->timings.tick = 10ms;
        g->timings.control_interval = 50ms;
        g->run.pool = async::blocking_pool(threads);
        g->run.launch = [this](const CommandOffer&, std::shared_ptr<RunOutput>, asio::any_io_executor) -> Launched {
            ++launches;
            return std::make_unique<test::ScriptedProcess>(script);
        };
        g->log = &log;
        g->run_tool = [this](const ToolRequest&, const manage::StopCheck& stop) {
            ++tools;
            return tool(stop);
        };
        g->notify = [this](std::string time_text) {
            std::lock_guard lock(notices_lock);
            notices.push_back(std::move(time_text));
        };
        g->sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            slept.push_back(d);
            co_return;
        };
        ground = g;
        command.offer.id = kId;
        command.offer.timeout = 30;
        command.offer.requested_by = "Ana";
        script->exit_code = 0;
    }

    void run_task() {
        RegisteredRun run = register_run(registry, 1);
        finished = run.finished;
        runtime.run([](std::string host, VerifiedCommand c, daemon::HostApi a, RegisteredRun r,
                       std::shared_ptr<const CommandRunGround> g) -> asio::awaitable<bool> {
            co_await run_command_task(std::move(host), std::move(c), std::move(a), std::move(r), std::move(g));
            co_return true;
        }(std::string("host-1"), command, api, std::move(run), ground));
    }
    void as_tool(ToolRequest request) {
        command.offer.kind = CommandKind::tool;
        command.offer.tool = CommandTool::processes;
        command.request = std::move(request);
    }
    std::vector<json::Value> results() {
        std::vector<json::Value> bodies;
        const auto reports = server->work_reports("tenant-1", "host-1");
        if (reports)
            for (const auto& r : *reports)
                if (r.step == "result") bodies.push_back(r.body);
        return bodies;
    }
    std::string last_result() {
        const auto all = results();
        return all.empty() ? std::string() : json::to_text(all.back());
    }
    // The notice runs detached on the pool: a notice owed is waited for, and one not owed is given
    // a moment to show itself.
    std::size_t notices_given(std::size_t owed) {
        const auto until = std::chrono::steady_clock::now() + (owed > 0 ? 10s : 200ms);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(notices_lock);
                if (owed > 0 && notices.size() >= owed) return notices.size();
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(notices_lock);
        return notices.size();
    }
    static devserver::ScriptedAnswer with(unsigned status, std::string body, std::chrono::milliseconds delay = 0ms) {
        return devserver::ScriptedAnswer{status, std::move(body), {}, {}, delay};
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    daemon::HostApi api;
    asio::thread_pool threads{2};
    testing::RecordingLog log;
    std::shared_ptr<const CommandRunGround> ground;
    RunRegistry registry;
    RunFinished finished;
    VerifiedCommand command;
    std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
    std::function<RunOutcome(const manage::StopCheck&)> tool = [](const manage::StopCheck&) {
        RunOutcome o;
        o.state = "done";
        o.tool_result = json::Value(json::Object{{"rows", json::Array{}}});
        return o;
    };
    std::atomic<int> launches{0};
    std::atomic<int> tools{0};
    std::mutex notices_lock;
    std::vector<std::string> notices;
    std::vector<std::chrono::milliseconds> slept;
};

TEST_F(RunTaskTest, AConsoleRunIsAuditedRunPostedAndReleased) {
    command.offer.notice = true;
    run_task();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], audit_text("host-1", command.offer));
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(last_result(), R"({"exitCode":0,"finalBytes":0,"outputDropped":0,"reason":null,"reasonCode":null,)"
                             R"("state":"done","timedOut":false,"toolResult":null})");
    EXPECT_EQ(registry.active->load(), 0u);
    EXPECT_TRUE(finished->load());
    EXPECT_EQ(notices_given(1), 1u);
}

TEST_F(RunTaskTest, AnAuditLineThatCannotBeWrittenRunsNothing) {
    command.offer.notice = true;
    log.refuse = true;
    run_task();
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(last_result(), R"({"exitCode":null,"finalBytes":0,"outputDropped":0,)"
                             R"("reason":"Windows audit failed: the event log is full","reasonCode":"other",)"
                             R"("state":"failed","timedOut":false,"toolResult":null})");
    EXPECT_EQ(notices_given(0), 0u);
    EXPECT_TRUE(finished->load());
}

TEST_F(RunTaskTest, AToolRunsAfterItsGoAheadAndTheNoticeFollowsItsOutcome) {
    as_tool(ProcessesTool{});
    struct Case {
        const char* name;
        bool notice;
        std::optional<devserver::ScriptedAnswer> launch;
        RunOutcome tool_outcome;
        bool ran;
        bool told;
    };
    RunOutcome done;
    done.state = "done";
    RunOutcome failed;
    failed.state = "failed";
    failed.reason = "Access is denied";
    failed.reason_code = "other";
    RunOutcome timed_out = failed;
    timed_out.timed_out = true;
    timed_out.reason_code = "timeout";
    const RunOutcome stopped = cancelled_outcome();
    const std::vector<Case> cases = {
        {"done", true, std::nullopt, done, true, true},
        {"failed", true, std::nullopt, failed, true, true},
        {"timed out", true, std::nullopt, timed_out, true, false},
        {"cancelled", true, std::nullopt, stopped, true, false},
        {"no notice asked", false, std::nullopt, done, true, false},
        {"refused", true, with(200, R"({"launch":false})"), done, false, false},
        {"cancelled first", true, with(410, "{}"), done, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command.offer.notice = c.notice;
        if (c.launch) {
            ASSERT_TRUE(server->script_answers("GET", kPath + "/control", {*c.launch}));
        }
        tool = [o = c.tool_outcome](const manage::StopCheck&) { return o; };
        const int before = tools;
        {
            std::lock_guard lock(notices_lock);
            notices.clear();
        }
        run_task();
        EXPECT_EQ(tools - before, c.ran ? 1 : 0);
        EXPECT_EQ(notices_given(c.told ? 1 : 0), c.told ? 1u : 0u);
        EXPECT_EQ(launches, 0);
        EXPECT_TRUE(finished->load());
    }
    // The outcome of the last, cancelled at the go-ahead.
    EXPECT_EQ(last_result(), R"({"exitCode":null,"finalBytes":0,"outputDropped":0,)"
                             R"("reason":"Cancelled before it started","reasonCode":"cancelled",)"
                             R"("state":"cancelled","timedOut":false,"toolResult":null})");
}

TEST_F(RunTaskTest, AToolGoAheadLaterThanTheReadsLimitRunsNothing) {
    as_tool(ServicesTool{});
    ASSERT_TRUE(server->script_answers("GET", kPath + "/control", {with(200, R"({"launch":true})", 1800ms)}));
    run_task();
    EXPECT_EQ(tools, 0);
    EXPECT_EQ(last_result(), R"({"exitCode":null,"finalBytes":0,"outputDropped":0,)"
                             R"("reason":"Not started: Could not confirm the launch with the server: )"
                             R"(The control read timed out",)"
                             R"("reasonCode":"other","state":"failed","timedOut":false,"toolResult":null})");
}

TEST_F(RunTaskTest, TheServersStopReachesARunningToolThroughItsStopCheck) {
    as_tool(EndProcessTool{"1", "sleep", 1});
    tool = [](const manage::StopCheck& stop) {
        // A change that waits for its moment: the watch's cancel must reach it.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (stop() == manage::StopAnswer::go_on && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return stop() == manage::StopAnswer::cancelled ? cancelled_outcome() : RunOutcome{};
    };
    auto cancel = std::make_shared<asio::steady_timer>(runtime.io(), 200ms);
    cancel->async_wait([this, cancel](boost::system::error_code) {
        (void)server->cancel_command("tenant-1", "host-1", kId);
    });
    run_task();
    EXPECT_EQ(*results().back().find("reason")->as_string(), kStoppedOnThisPc);
}

TEST_F(RunTaskTest, AToolThatThrowsIsReportedAsStopped) {
    as_tool(ProcessesTool{});
    tool = [](const manage::StopCheck&) -> RunOutcome { throw std::runtime_error("boom"); };
    run_task();
    EXPECT_EQ(*results().back().find("reason")->as_string(), kToolStopped);
}

TEST_F(RunTaskTest, TheResultIsTriedFourTimesAtMost) {
    struct Case {
        const char* name;
        std::vector<devserver::ScriptedAnswer> answers;
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::vector<Case> cases = {
        {"503 then 200", {with(503, "{}")}, {5000ms}},
        {"404 is final", {with(404, "{}")}, {}},
        {"always failing", {with(503, "{}"), with(500, "{}"), with(429, "{}"), with(502, "{}")},
         {5000ms, 10000ms, 20000ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slept.clear();
        ASSERT_TRUE(server->script_answers("POST", kPath + "/result", c.answers));
        run_task();
        EXPECT_EQ(slept, c.waits);
        EXPECT_EQ(registry.active->load(), 0u);
        EXPECT_TRUE(finished->load());
    }
}

}  // namespace
}  // namespace velmora::commands
