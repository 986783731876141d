// Management through a whole session: the PC side hands each request to the
// service's dispatcher in this process, as an installed Host's would, and a
// tool opens its console on the display.

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "e2e_fixture.hpp"
#include "engine/paths/paths.hpp"
#include "engine/process/child.hpp"
#include "host/manage/console.hpp"
#include "host/manage/dispatch.hpp"
#include "platform/registry/store.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::e2e::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kManaging = kEverything | 0x40;  // with "elevated applications"

TEST_F(SessionE2E, RegistryRequestsAreAuditedCarriedOutAndPagedBackAndAToolOpensItsWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's dispatcher runs only as root (LocalSystem)";
    velmora::test::TempDir roots_dir;
    const paths::ScopedRoots roots(roots_dir.path());
    fs::create_directories(paths::system_folder());
    const fs::path console = paths::system_folder() / "cmd.exe";
    const fs::path console_pid = roots_dir / "console.pid";
    velmora::test::write_text_file(console, "#!/bin/sh\necho $$ > " + console_pid.string() +
                                                "\nexec /usr/bin/xmessage -name velmora-e2e-console console\n");
    fs::permissions(console, fs::perms::owner_all);

    // The Host's desktop session: tools start on its display.
    const velmora::test::ScopedEnv display("DISPLAY", display_);
    auto state = std::make_shared<manage::ManageState>(0);
    auto grant = testing::signed_grant(*server_, "e2e-manage", viewer_keys_.public_key, host_keys_.public_key, kManaging);
    ASSERT_TRUE(grant) << grant.error().chain();
    testing::HostOnThread::Setup setup{server_->origin(), display_, dir_.path() / "input-desktop", *grant, kManaging,
                                       host_keys_};
    setup.tools = tools::kToolsWithoutElevation;
    setup.manage = [state](const manage::Request& r) { return manage::dispatch_service_request(*state, r); };
    host_ = std::make_unique<testing::HostOnThread>(std::move(setup));
    session_ = "e2e-manage";

    std::string error;
    std::optional<json::Value> set, listed, tool;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        const Command create =
            Command::Manage{"c1", manage::Request{manage::op::RegistryCreateKey{"HKLM\\SOFTWARE\\Velmora E2E"}}};
        if (Status s = co_await send(v, create); !s) co_return noted(error, s.error());
        auto created = co_await v.message("manageResult", std::chrono::seconds(20));
        if (!created) co_return noted(error, created.error());
        if (created->find("error") != nullptr) co_return noted(error, Error(json::to_text(*created)));
        const Command write = Command::Manage{
            "w1", manage::Request{manage::op::RegistrySet{"HKLM\\SOFTWARE\\Velmora E2E", "Level", manage::Dword{255}}}};
        if (Status s = co_await send(v, write); !s) co_return noted(error, s.error());
        auto answer = co_await v.message("manageResult", std::chrono::seconds(20));
        if (!answer) co_return noted(error, answer.error());
        set = *answer;
        const Command list =
            Command::Manage{"l1", manage::Request{manage::op::RegistryList{"HKLM\\SOFTWARE\\Velmora E2E", 0}}};
        if (Status s = co_await send(v, list); !s) co_return noted(error, s.error());
        answer = co_await v.message("manageResult", std::chrono::seconds(20));
        if (!answer) co_return noted(error, answer.error());
        listed = *answer;
        if (Status s = co_await send(v, Command::RunTool{tools::ToolName::CommandPrompt}); !s)
            co_return noted(error, s.error());
        answer = co_await v.message("toolResult", std::chrono::seconds(20));
        if (!answer) co_return noted(error, answer.error());
        tool = *answer;
        // Refused by the reader (a dword of 2^32): never audited, never run; an
        // unreadable command ends the session.
        Status bad = co_await v.send_text(
            R"({"type":"manage","requestId":"bad","op":"registrySet","path":"HKLM\\SOFTWARE\\Velmora E2E",)"
            R"("name":"Bad","value":{"kind":"dword","data":4294967296}})");
        if (!bad) co_return noted(error, bad.error());
        auto after = co_await v.message("manageResult", std::chrono::seconds(20));
        if (after) error = "the Host answered a request it could not read: " + json::to_text(*after);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_FALSE(ended);  // ended by the unreadable command
    ASSERT_TRUE(set && listed && tool);
    EXPECT_EQ(*set->find("requestId"), json::Value("w1"));
    EXPECT_EQ(set->find("error"), nullptr) << json::to_text(*set);
    EXPECT_EQ(*listed->find("requestId"), json::Value("l1"));
    const json::Value* page = listed->find("value");
    ASSERT_NE(page, nullptr) << json::to_text(*listed);
    EXPECT_EQ(*page->find("total"), json::Value(1));
    EXPECT_NE(json::to_text(*page->find("items")).find("\"Level\""), std::string::npos) << json::to_text(*page);
    EXPECT_EQ(tool->find("error"), nullptr) << json::to_text(*tool);

    const auto audits = host_->audits();
    EXPECT_EQ(std::count(audits.begin(), audits.end(),
                         R"(manage.registry.write: Set HKLM\SOFTWARE\Velmora E2E [Level] REG_DWORD = 255 (0x000000ff))"),
              1);
    for (const std::string& a : audits) EXPECT_EQ(a.find("Bad"), std::string::npos) << a;

    // In the store, as the service wrote it.
    const registry::Store store;
    registry::Key key;
    ASSERT_EQ(store.open_key(registry::Store::predefined(registry::Predefined::local_machine), "SOFTWARE\\Velmora E2E",
                             registry::kRead, key),
              registry::kSuccess);
    std::uint32_t type = 0, size = 0;
    ASSERT_EQ(store.query_value(key, "Level", &type, nullptr, &size), registry::kSuccess);
    EXPECT_EQ(type, registry::kRegDword);
    EXPECT_EQ(store.query_value(key, "Bad", &type, nullptr, &size), registry::kFileNotFound);

    // The console's window came up on the session's display.
    bool shown = false;
    for (int i = 0; i < 500 && !shown; ++i) {
        shown = velmora::test::run_process({"/usr/bin/xwininfo", "-display", display_, "-root", "-tree"})
                    .out.find("velmora-e2e-console") != std::string::npos;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(shown);
    if (const pid_t pid = testing::wait_for_pid(console_pid); pid > 0) ::kill(pid, SIGTERM);
    host_.reset();
}


TEST_F(SessionE2E, ProcessesEventsAndAConsoleRunThroughASession) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's dispatcher runs only as root (LocalSystem)";
    VELMORA_REQUIRE_JOBS();
    velmora::test::TempDir roots_dir;
    const paths::ScopedRoots roots(roots_dir.path());
    fs::create_directories(paths::system_folder());
    // The Command Prompt stand-in runs the command text with /bin/sh.
    const fs::path cmd = paths::system_folder() / "cmd.exe";
    velmora::test::write_text_file(cmd, "#!/bin/sh\nexec /bin/sh -c \"$4\"\n");
    fs::permissions(cmd, fs::perms::owner_all);
    process::Child sleeper_child;
    sleeper_child.program = "/bin/sleep";
    sleeper_child.arguments = {"300"};
    auto sleeper = process::Process::start(sleeper_child);
    ASSERT_TRUE(sleeper) << sleeper.error().chain();
    const auto sleeper_pid = static_cast<std::uint32_t>(sleeper->pid());

    auto state = std::make_shared<manage::ManageState>(0);
    auto grant = testing::signed_grant(*server_, "e2e-manage-2", viewer_keys_.public_key, host_keys_.public_key, kManaging);
    ASSERT_TRUE(grant) << grant.error().chain();
    testing::HostOnThread::Setup setup{server_->origin(), display_, dir_.path() / "input-desktop", *grant, kManaging,
                                       host_keys_};
    setup.manage = [state](const manage::Request& r) { return manage::dispatch_service_request(*state, r); };
    host_ = std::make_unique<testing::HostOnThread>(std::move(setup));
    session_ = "e2e-manage-2";

    std::string error;
    std::optional<json::Value> ended, events, started, output, cancelled;
    std::string listed;  // the process rows of every page read, until the sleeper's
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        // The Host's manageResult for the Viewer's request `id`.
        const auto ask = [](TestViewer& v, const std::string& id,
                            const manage::Request& request) -> asio::awaitable<Result<json::Value>> {
            // A named command: g++ 12 destroys a temporary inside a co_await expression twice.
            const Command command = Command::Manage{id, request};
            if (Status s = co_await send(v, command); !s) co_return fail(s.error());
            auto answer = co_await v.message("manageResult", std::chrono::seconds(30));
            if (!answer) co_return fail(answer.error());
            if (answer->find("requestId") == nullptr || *answer->find("requestId") != json::Value(id))
                co_return fail("the answer is not to " + id + ": " + json::to_text(*answer));
            co_return *answer;
        };
        const manage::Request end{manage::op::ProcessEnd{sleeper_pid, "sleep"}};
        const manage::Request newest{manage::op::EventList{manage::EventLogName::application, 10, 0}};
        const manage::Request start{
            manage::op::CommandStart{manage::Shell::cmd, "echo from the console; sleep 300", 60, std::nullopt}};
        const manage::Request read{manage::op::CommandOutput{"1", 0}};
        const manage::Request cancel{manage::op::CommandCancel{"1"}};
        const std::vector<std::string> ids{"p1", "p2", "e1", "c1", "o1", "x1"};
        // The list is in name order, page by page: on a busy PC the sleeper is on a later page.
        const std::string sleeper_row = "\"pid\":" + std::to_string(sleeper_pid) + ",";
        Result<json::Value> answer = fail("unasked");
        for (std::uint32_t offset = 0;;) {
            const manage::Request list{manage::op::ProcessList{offset}};
            answer = co_await ask(v, ids[0], list);
            if (!answer) co_return noted(error, answer.error());
            const json::Value* page = answer->find("value");
            if (page == nullptr || page->find("items") == nullptr) co_return noted(error, Error("no page: " + json::to_text(*answer)));
            listed += json::to_text(*page->find("items"));
            const json::Value* next = page->find("next");
            if (listed.find(sleeper_row) != std::string::npos || next == nullptr || !next->as_u64()) break;
            offset = static_cast<std::uint32_t>(*next->as_u64());
        }
        answer = co_await ask(v, ids[1], end);
        if (!answer) co_return noted(error, answer.error());
        ended = *answer;
        answer = co_await ask(v, ids[2], newest);
        if (!answer) co_return noted(error, answer.error());
        events = *answer;
        answer = co_await ask(v, ids[3], start);
        if (!answer) co_return noted(error, answer.error());
        started = *answer;
        // The console's first line, once it has written it.
        for (int i = 0; i < 100; ++i) {
            answer = co_await ask(v, ids[4], read);
            if (!answer) co_return noted(error, answer.error());
            output = *answer;
            if (json::to_text(*output).find("from the console") != std::string::npos) break;
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::use_awaitable);
        }
        answer = co_await ask(v, ids[5], cancel);
        if (!answer) co_return noted(error, answer.error());
        cancelled = *answer;
        co_return true;
    }());
    (void)host_end();
    ASSERT_EQ(error, "");
    ASSERT_TRUE(ended && events && started && output && cancelled);
    EXPECT_NE(listed.find("\"pid\":" + std::to_string(sleeper_pid) + ","), std::string::npos);
    EXPECT_EQ(json::to_text(*ended->find("value")), R"({"ended":true})");
    ASSERT_NE(events->find("value"), nullptr) << json::to_text(*events);
    EXPECT_NE(events->find("value")->find("items"), nullptr);
    EXPECT_EQ(json::to_text(*started->find("value")), R"({"runId":"1"})");
    EXPECT_NE(json::to_text(*output->find("value")).find("from the console\\n"), std::string::npos)
        << json::to_text(*output);
    EXPECT_EQ(json::to_text(*cancelled->find("value")), R"({"cancelled":true})");

    const auto audits = host_->audits();
    const auto has = [&](const std::string& text) { return std::count(audits.begin(), audits.end(), text) == 1; };
    EXPECT_TRUE(has("manage.process.end: End process sleep (PID " + std::to_string(sleeper_pid) + ")"));
    EXPECT_TRUE(has("manage.command: Command Prompt as SYSTEM, timeout 60 s: echo from the console; sleep 300"));
    // The run and everything it started end with its cancel.
    bool finished = false;
    for (int i = 0; i < 100 && !finished; ++i) {
        auto o = manage::command_output(*state, "1", 0);
        finished = o && *o->find("done") == json::Value(true);
        if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(finished);
    host_.reset();
}

}  // namespace
}  // namespace velmora::e2e::test
