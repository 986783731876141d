// Whether a session bar already runs in a Windows session: the session's
// user holds the session bar's lock in that login session's runtime folder,
// as long as the process that took it lives.

#include "host/status/session_bar.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/instance/session_lock.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::status {
namespace {

// Answers for one made-up login session are checked against a real lock, first held by this
// process and then by a child. OwnSession points the environment at a private runtime folder and
// lists a matching record, so the lock taken and the lock looked up meet in the same place. It
// must exist before the lock is taken. Tests edit the records directly to change what the provider
// reports.
struct ListedSessions final : os::SessionProvider {
    std::vector<os::SessionRecord> records;
    Result<std::vector<os::SessionRecord>> sessions() override { return records; }
};

// One login session `c<id>` of this account with a private runtime folder, as this process's own.
struct OwnSession {
    // Declared before runtime, which is built from it, and destroyed after both environment
    // overrides.
    test::TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::optional<test::ScopedEnv> run_dir;
    std::optional<test::ScopedEnv> session;
    ListedSessions sessions;
    explicit OwnSession(std::uint32_t id) {
        std::filesystem::create_directory(runtime);
        // A runtime folder is expected to have mode 0700, which the umask alone does not ensure.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        run_dir.emplace("XDG_RUNTIME_DIR", runtime.string());
        session.emplace("XDG_SESSION_ID", "c" + std::to_string(id));
        os::SessionRecord record;
        record.id = id;
        record.name = "c" + std::to_string(id);
        record.uid = ::getuid();
        record.runtime_dir = runtime.string();
        sessions.records.push_back(record);
    }
};

TEST(SessionBarRunning, TheSessionsOwnerHoldingTheLockCounts) {
    OwnSession own(7);
    ListedSessions& sessions = own.sessions;

    EXPECT_FALSE(session_bar_running(sessions, 7));
    // The outer result tells of an error, the inner value whether the lock was free, so both are
    // checked.
    auto held = platform::SessionLock::try_acquire(platform::kHostSessionBarLock);
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE(session_bar_running(sessions, 7));
    EXPECT_FALSE(session_bar_running(sessions, 8)) << "another Windows session";
    // The lock stays held while one field at a time changes and is put back, so each refusal comes
    // from the record.
    sessions.records[0].greeter = true;
    EXPECT_FALSE(session_bar_running(sessions, 7)) << "nobody signed in";
    sessions.records[0].greeter = false;
    sessions.records[0].uid = ::getuid() + 1;
    EXPECT_FALSE(session_bar_running(sessions, 7)) << "a lock file of another account";
    sessions.records[0].uid = ::getuid();
    held->reset();
    EXPECT_FALSE(session_bar_running(sessions, 7));
}

TEST(SessionBarRunning, WhileAChildHoldsTheLockAndNotAfterItDied) {
    OwnSession own(4);
    ListedSessions& sessions = own.sessions;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = platform::SessionLock::try_acquire(platform::kHostSessionBarLock);
        // _exit skips the destructors and exit handlers inherited from the parent, which still
        // uses the folder.
        if (!lock || !*lock) ::_exit(1);
        (void)!::write(ready[1], "l", 1);
        // pause returns after a handled signal, so the loop keeps the lock held.
        for (;;) ::pause();
    }
    char byte = 0;
    // Blocks until the child has written its byte, which it does only once it holds the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(session_bar_running(sessions, 4));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // SIGKILL lets no destructor run and waitpid has seen the child end, so the lock went with the
    // process.
    EXPECT_FALSE(session_bar_running(sessions, 4));
}

}  // namespace
}  // namespace velmora::status
