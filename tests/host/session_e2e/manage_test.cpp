// Management through a whole session: the PC side hands each request to the
// service's dispatcher in this process, as an installed Host's would, and a
// tool opens its console on the display.

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "e2e_fixture.hpp"
#include "engine/paths/paths.hpp"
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

}  // namespace
}  // namespace velmora::e2e::test
