// The service's side of the command runner: the real runner program started
// as a throwaway account in a session of a session table the test writes, and
// the connection task against scripted runners played by the test itself,
// with every frame the runner may send.

#include "host/commands/runner_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/core/little_endian.hpp"
#include "host/commands/command_runner.hpp"
#include "host/ipc/framing.hpp"
#include "host/os/windows_target.hpp"
#include "platform/os/account.hpp"
#include "support/async.hpp"
#include "tests/host/manage/console_stand_ins.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

constexpr uid_t kPerson = 61001;

// A task's exception ends the test's runtime loop instead of vanishing.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}
constexpr std::uint32_t kSession = 2;

// A world for runners: short below /tmp (socket paths must be), passable by the person.
class RunnerWorld : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = fs::path("/tmp") / ("vcr-" + std::to_string(std::random_device{}() % 1000000));
        fs::create_directories(world_);
        fs::permissions(world_, fs::perms::all | fs::perms::sticky_bit);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(world_, ec);
    }

    RunnerStart start_for(std::string text, std::string account_sid) {
        std::array<std::uint8_t, 32> random{};
        random[0] = static_cast<std::uint8_t>(std::random_device{}());
        name_ = runner_pipe_name(random);
        auto pipe = ipc::create_pipe_server(world_ / "pipes", name_, ::geteuid());
        EXPECT_TRUE(pipe) << pipe.error().message();
        return RunnerStart{std::move(*pipe), "", std::move(account_sid), HelperRequest{1, "cmd", std::move(text)},
                           output_, kSession};
    }
    static ipc::ProcessSession in_session(std::uint32_t id) {
        return [id](pid_t) -> Result<std::optional<std::uint32_t>> { return std::optional<std::uint32_t>(id); };
    }

    // The connection task with the test as the runner: it connects, takes the request and
    // sends `frames` (each one packet), then closes its end.
    std::shared_ptr<RunnerStatus> serve_scripted(std::string text, std::vector<std::vector<std::uint8_t>> frames) {
        auto status = std::make_shared<RunnerStatus>();
        asio::co_spawn(runtime_.io(),
                       serve_runner(start_for(std::move(text), os::account_sid(::geteuid())), ::getpid(), status,
                                    in_session(kSession), 10s),
                       rethrow);
        asio::co_spawn(runtime_.io(), play_runner(std::move(frames)), rethrow);
        wait_ended(*status);
        return status;
    }
    asio::awaitable<void> play_runner(std::vector<std::vector<std::uint8_t>> frames) {
        auto fd = ipc::open_pipe(world_ / "pipes", name_);
        if (!fd) {
            ADD_FAILURE() << fd.error().message();
            co_return;
        }
        Socket pipe(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd->release());
        auto request = co_await ipc::read_packet(pipe, kRunnerFrameLimit);
        if (request) seen_request_ = std::string(request->begin(), request->end());
        for (const auto& frame : frames)
            if (!co_await ipc::write_packet(pipe, frame, kRunnerFrameLimit)) break;
    }
    void wait_ended(const RunnerStatus& status) {
        // A runtime that ran out of work earlier runs nothing until restarted.
        runtime_.io().restart();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!status.ended.load() && std::chrono::steady_clock::now() < deadline)
            runtime_.io().run_one_for(50ms);
        ASSERT_TRUE(status.ended.load()) << "the connection task did not end";
        runtime_.io().poll();
    }
    static std::optional<std::string> failure_of(const RunnerStatus& status) {
        std::lock_guard lock(status.failure_lock);
        return status.failure;
    }
    static std::optional<std::int32_t> code_of(const RunnerStatus& status) {
        std::lock_guard lock(status.exit_lock);
        return status.exit_code;
    }

    fs::path world_;
    std::string name_;
    std::string seen_request_;
    std::shared_ptr<RunOutput> output_ = std::make_shared<RunOutput>();
    testing::Runtime runtime_;
};

std::vector<std::uint8_t> frame(FrameKind kind, std::vector<std::uint8_t> payload = {}) {
    return runner_frame(kind, payload);
}
std::vector<std::uint8_t> frame(std::uint8_t kind) { return {kind}; }
std::vector<std::uint8_t> text_frame(FrameKind kind, std::string_view text) {
    return frame(kind, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST_F(RunnerWorld, FramesTable) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> frames;
        std::optional<std::int32_t> code;
        std::optional<std::string> failure;
    };
    std::string long_failure(399, 'f');
    long_failure = "\xC3" + long_failure;  // one invalid byte first
    const std::vector<Case> cases = {
        {"exit 0", {frame(FrameKind::started), frame(FrameKind::exit, exit_frame_payload(0))}, 0, {}},
        {"exit FF FF FF FF", {frame(FrameKind::exit, {0xFF, 0xFF, 0xFF, 0xFF})}, -1, {}},
        {"3-byte exit", {frame(FrameKind::exit, {1, 0, 0})}, {}, "Invalid exit frame"},
        {"5-byte exit", {frame(FrameKind::exit, {1, 0, 0, 0, 0})}, {}, "Invalid exit frame"},
        {"kind 0", {frame(0)}, {}, std::string(kUnknownFrame)},
        {"kind 5", {frame(5)}, {}, std::string(kUnknownFrame)},
        {"failure of 400 characters", {text_frame(FrameKind::failure, long_failure)}, {},
         "\xEF\xBF\xBD" + std::string(299, 'f')},
        {"closed without an exit", {frame(FrameKind::started)}, {}, "The helper ended before the command did"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto status = serve_scripted("dir", c.frames);
        EXPECT_EQ(code_of(*status), c.code);
        EXPECT_EQ(failure_of(*status), c.failure);
    }
    EXPECT_EQ(seen_request_, std::string("\0", 1) + R"({"version":1,"shell":"cmd","text":"dir"})");
}

TEST_F(RunnerWorld, KeepsTwoMebibytesOfOutputAndCountsTheRest) {
    std::vector<std::vector<std::uint8_t>> frames{frame(FrameKind::started), frame(FrameKind::started)};
    const std::size_t piece = 262143;
    std::size_t sent = 0;
    while (sent < 3u * 1024 * 1024) {
        const std::size_t n = std::min(piece, 3u * 1024 * 1024 - sent);
        frames.push_back(frame(FrameKind::output, std::vector<std::uint8_t>(n, 'o')));
        sent += n;
    }
    frames.push_back(frame(FrameKind::exit, exit_frame_payload(0)));
    auto status = serve_scripted("dir", frames);
    EXPECT_TRUE(status->started.load());
    EXPECT_EQ(code_of(*status), 0);
    std::lock_guard lock(output_->lock);
    EXPECT_EQ(output_->buffer.bytes.size(), 2097152u);
    EXPECT_EQ(output_->buffer.dropped, 1048576u);
}

TEST_F(RunnerWorld, ARequestPastTheChannelLimitIsNotSent) {
    auto status = serve_scripted(std::string(262144, 'x'), {});
    EXPECT_EQ(failure_of(*status), std::string(ipc::kPacketTooLarge));
}

TEST_F(RunnerWorld, AnotherProcessConnectingFirstIsRefused) {
    process::Child sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.arguments = {"30"};
    auto runner = process::Process::start(sleeper);
    ASSERT_TRUE(runner);
    auto status = std::make_shared<RunnerStatus>();
    asio::co_spawn(runtime_.io(),
                   serve_runner(start_for("dir", os::account_sid(0)), runner->pid(), status, in_session(kSession), 10s),
                   rethrow);
    auto intruder = ipc::open_pipe(world_ / "pipes", name_);
    ASSERT_TRUE(intruder);
    wait_ended(*status);
    EXPECT_EQ(failure_of(*status), std::string(kUnexpectedClient));
}

TEST_F(RunnerWorld, ARunnerThatEndsOrNeverConnects) {
    process::Child child;
    child.program = "/bin/true";
    auto ended = process::Process::start(child);
    ASSERT_TRUE(ended);
    auto first = std::make_shared<RunnerStatus>();
    asio::co_spawn(runtime_.io(),
                   serve_runner(start_for("dir", os::account_sid(0)), ended->pid(), first, in_session(kSession), 30s),
                   rethrow);
    wait_ended(*first);
    EXPECT_EQ(failure_of(*first), std::string(kEndedBeforeConnect));

    child.program = "/bin/sleep";
    child.arguments = {"30"};
    auto silent = process::Process::start(child);
    ASSERT_TRUE(silent);
    auto second = std::make_shared<RunnerStatus>();
    asio::co_spawn(runtime_.io(),
                   serve_runner(start_for("dir", os::account_sid(0)), silent->pid(), second, in_session(kSession), 1s),
                   rethrow);
    wait_ended(*second);
    EXPECT_EQ(failure_of(*second), "The helper did not connect within 1 s");
    EXPECT_EQ(helper_connect_timeout_error().message(), "The helper did not connect within 15 s");
}

TEST_F(RunnerWorld, TheRunnerRefusesBadNamesAndRoot) {
    const std::string digits(64, 'a');
    for (const std::string& name : {"VelmoraCommand-" + digits.substr(1), "VelmoraCommand-" + digits + "a",
                                    "VelmoraCommand-G" + digits.substr(1)}) {
        RunnerEnvironment env;
        env.pipe_folder = world_ / "pipes";
        env.check_installed_service = [](int) { return Status{}; };
        const Status s = runtime_.run(command_runner_main(name, env));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), kInvalidRunnerPipeName);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "the SYSTEM refusal needs root, which stands for SYSTEM";
    RunnerEnvironment env;
    env.pipe_folder = world_ / "pipes";
    env.check_installed_service = [](int) { return Status{}; };
    const Status s = runtime_.run(command_runner_main("VelmoraCommand-" + digits, env));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kRunnerAsSystem);
}

// The real runner program as the person at the console.
class RealRunner : public RunnerWorld {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a runner as another account needs root";
        VELMORA_REQUIRE_JOBS();
        RunnerWorld::SetUp();
        std::ofstream(world_ / "server-pid") << ::getpid();
        test::write_console_stand_ins(world_ / "system", /*readable_by_all=*/true);
        os::SessionRecord person;
        person.id = kSession;
        person.uid = kPerson;
        person.active = true;
        person.console = true;
        person.runtime_dir = world_.string();
        person.created_us = 77;
        person.user_name = "runner-test";
        ASSERT_TRUE(os::SessionTableProvider::write(world_ / "sessions", {person}));
        sessions_.emplace(world_ / "sessions");
        auto token = os::session_user_token(*sessions_, kSession);
        ASSERT_TRUE(token) << token.error().message();
        token_ = *token;
        auto epoch = os::sign_in_epoch(token_);
        ASSERT_TRUE(epoch);
        account_ = std::to_string(kSession) + ":" + *epoch;
        platform_.sessions = &*sessions_;
        platform_.session_of = in_session(kSession);
        platform_.pipe_folder = world_ / "pipes";
        platform_.program = fs::path(VELMORA_BINARY_DIR) / "tests" / "velmora-test-command-runner";
    }
    std::pair<bool, std::int32_t> wait_finished(RunnerProcess& runner) {
        runtime_.io().restart();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!runner.exit_status().first && std::chrono::steady_clock::now() < deadline)
            runtime_.io().run_one_for(50ms);
        return runner.exit_status();
    }
    std::string output_text() {
        std::lock_guard lock(output_->lock);
        return std::string(output_->buffer.bytes.begin(), output_->buffer.bytes.end());
    }

    std::optional<os::SessionTableProvider> sessions_;
    os::SessionToken token_;
    std::string account_;
    RunnerPlatform platform_;
};

TEST_F(RealRunner, RunsTheCommandAsThePersonAndReportsItsOutputAndExitCode) {
    auto runner = start_command_runner(runtime_.io().get_executor(), token_, account_, Shell::cmd,
                                       "id -u; echo \"in $PWD\"; exit 3", output_, platform_);
    ASSERT_TRUE(runner) << runner.error().chain();
    ASSERT_TRUE(runner->resume());
    EXPECT_EQ(wait_finished(*runner), std::make_pair(true, 3));
    EXPECT_TRUE(runner->started());
    EXPECT_EQ(runner->failure_text(), std::nullopt);
    EXPECT_EQ(output_text(), std::to_string(kPerson) + "\nin " + (world_ / "system").string() + "\n");
    EXPECT_FALSE(runner->resume());
}

TEST_F(RealRunner, APowerShellCommandAndARefusedCommandPromptText) {
    auto ps = start_command_runner(runtime_.io().get_executor(), token_, account_, Shell::power_shell,
                                   "echo \"two words\"", output_, platform_);
    ASSERT_TRUE(ps) << ps.error().chain();
    ASSERT_TRUE(ps->resume());
    EXPECT_EQ(wait_finished(*ps), std::make_pair(true, 0));
    EXPECT_EQ(output_text(), "two words\n");

    auto cmd = start_command_runner(runtime_.io().get_executor(), token_, account_, Shell::cmd, "echo a\necho b",
                                    std::make_shared<RunOutput>(), platform_);
    ASSERT_TRUE(cmd) << cmd.error().chain();
    ASSERT_TRUE(cmd->resume());
    EXPECT_EQ(wait_finished(*cmd), std::make_pair(true, 1));
    EXPECT_FALSE(cmd->started());
    EXPECT_EQ(cmd->failure_text(), "A Command Prompt command is one line");
}

TEST_F(RealRunner, APersonNoLongerAtTheScreenIsRefusedAndTheRunnerNeverRuns) {
    auto runner = start_command_runner(runtime_.io().get_executor(), token_, "2:" + std::string(64, '0'), Shell::cmd,
                                       "touch " + (world_ / "ran").string(), output_, platform_);
    ASSERT_TRUE(runner) << runner.error().chain();
    auto refused = runner->resume();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), run_refusal(ConsoleRefusal::not_signed_in));
    runner->end_job();
    EXPECT_FALSE(fs::exists(world_ / "ran"));
    EXPECT_EQ(runner->exit_status(), std::make_pair(false, 1));
}

TEST_F(RealRunner, AnUnreadableAccountStartsNothing) {
    auto runner = start_command_runner(runtime_.io().get_executor(), token_, "not an account", Shell::cmd, "dir",
                                       output_, platform_);
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error().message(), kInvalidAccount);
}

}  // namespace
}  // namespace velmora::commands
