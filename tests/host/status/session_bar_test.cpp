// Whether a session bar already runs in a Windows session: the session's
// user holds the session bar's lock in that login session's runtime folder.

#include "host/status/session_bar.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/instance/session_lock.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::status {
namespace {

struct ListedSessions final : os::SessionProvider {
    std::vector<os::SessionRecord> records;
    Result<std::vector<os::SessionRecord>> sessions() override { return records; }
};

TEST(SessionBarRunning, TheSessionsOwnerHoldingTheLockCounts) {
    test::TempDir dir;
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    test::ScopedEnv run_dir("XDG_RUNTIME_DIR", runtime.string());
    test::ScopedEnv session("XDG_SESSION_ID", "c7");

    ListedSessions sessions;
    os::SessionRecord record;
    record.id = 7;
    record.name = "c7";
    record.uid = ::getuid();
    record.runtime_dir = runtime.string();
    sessions.records.push_back(record);

    EXPECT_FALSE(session_bar_running(sessions, 7));
    auto held = platform::SessionLock::try_acquire(platform::kHostSessionBarLock);
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE(session_bar_running(sessions, 7));
    EXPECT_FALSE(session_bar_running(sessions, 8)) << "another Windows session";
    sessions.records[0].greeter = true;
    EXPECT_FALSE(session_bar_running(sessions, 7)) << "nobody signed in";
    sessions.records[0].greeter = false;
    sessions.records[0].uid = ::getuid() + 1;
    EXPECT_FALSE(session_bar_running(sessions, 7)) << "a lock file of another account";
    sessions.records[0].uid = ::getuid();
    held->reset();
    EXPECT_FALSE(session_bar_running(sessions, 7));
}

}  // namespace
}  // namespace velmora::status
