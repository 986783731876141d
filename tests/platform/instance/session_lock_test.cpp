/*
 * Runs SessionLock against real files in a temporary folder: taking and releasing the lock, asking
 * from outside who holds it, and dealing with a runtime folder or lock entry that is not fit for
 * use. The lock's path follows from XDG_RUNTIME_DIR and XDG_SESSION_ID, so the fixture sets both
 * before a test asks for a lock. try_acquire answers on two levels: an error when the attempt
 * itself failed, and an empty value when somebody else holds the lock. The tests therefore look at
 * the result first and at its content second.
 */
#include "platform/instance/session_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/paths/paths.hpp"
#include "support/file_mode.hpp"
#include "support/process.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A runtime folder and a login session of the test's own.
class SessionLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.path();
        runtime_ = base_ / "run";
        fs::create_directory(runtime_);
        // create_directory leaves the mode to the umask, so it is set outright. With access for
        // group or others the lock would move to the fallback folder.
        fs::permissions(runtime_, fs::perms::owner_all);
        // Puts the engine's folders below base_, which is where the fallback lock folder is
        // expected.
        roots_.emplace(base_);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        // The pid keeps the session id apart from that of another test process running at the same
        // time.
        session_ = "velmora-test-" + std::to_string(::getpid());
        ::setenv("XDG_SESSION_ID", session_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_SESSION_ID");
        roots_.reset();
    }
    // Built without path_of, so that comparing the two is a real check. With pid 42 the name is
    // VelmoraHostSessionBar-velmora-test-42.lock.
    fs::path lock_path() const { return runtime_ / ("VelmoraHostSessionBar-" + session_ + ".lock"); }

    test::TempDir dir_;
    fs::path base_, runtime_;
    std::string session_;
    std::optional<paths::ScopedRoots> roots_;
};

TEST_F(SessionLockTest, OneHolderAtATimeUntilItLetsGo) {
    auto held = SessionLock::try_acquire("VelmoraHostSessionBar");
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(*held);
    EXPECT_EQ(*SessionLock::path_of("VelmoraHostSessionBar"), lock_path());
    EXPECT_EQ(test::mode_of(lock_path()), 0600u);
    // The same process asks again while held is alive: the call succeeds but yields nothing. A
    // lock that belongs to the process instead of to the open file would let this second attempt
    // through.
    auto again = SessionLock::try_acquire("VelmoraHostSessionBar");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(*SessionLock::try_acquire("VelmoraEmbeddedSessionBar")) << "another name is another lock";
    // Emptying the inner value releases the lock; the outer result stays a success.
    held->reset();
    EXPECT_TRUE(*SessionLock::try_acquire("VelmoraHostSessionBar"));
}

TEST_F(SessionLockTest, AnotherAccountSeesWhetherTheSessionsOwnerHoldsTheLock) {
    EXPECT_EQ(SessionLock::held_by(runtime_, kHostSessionBarLock, session_, ::getuid()), Result<bool>(false))
        << "no lock file yet";
    auto held = SessionLock::try_acquire(kHostSessionBarLock);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(SessionLock::held_by(runtime_, kHostSessionBarLock, session_, ::getuid()), Result<bool>(true));
    // The file is still locked here. The answer is false because its owner is not the uid that was
    // asked about.
    EXPECT_EQ(SessionLock::held_by(runtime_, kHostSessionBarLock, session_, kNobody), Result<bool>(false))
        << "a file of another account holds nothing";
    EXPECT_EQ(SessionLock::held_by(runtime_, kEmbeddedSessionBarLock, session_, ::getuid()), Result<bool>(false));
    // The session id becomes part of a file name, so one with a path separator gives an error and
    // not a plain false.
    EXPECT_FALSE(SessionLock::held_by(runtime_, kHostSessionBarLock, "../x", ::getuid()));
    held->reset();
    EXPECT_EQ(SessionLock::held_by(runtime_, kHostSessionBarLock, session_, ::getuid()), Result<bool>(false));
    EXPECT_TRUE(*SessionLock::try_acquire(kHostSessionBarLock)) << "the test took nothing away";
}

TEST_F(SessionLockTest, ARuntimeFolderOthersCanEnterIsNotUsed) {
    // Mode 0755: others may list and enter the folder but not write to it, and that is already
    // enough for it to be passed over.
    fs::permissions(runtime_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    auto path = SessionLock::path_of("VelmoraHostSessionBar");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(path->parent_path(), base_ / "local-app-data" / "locks");
    auto held = SessionLock::try_acquire("VelmoraHostSessionBar");
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(test::mode_of(path->parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(lock_path()));

    ::setenv("XDG_SESSION_ID", "../x", 1);
    EXPECT_FALSE(SessionLock::try_acquire("VelmoraHostSessionBar")) << "a session id is no path";
}

TEST_F(SessionLockTest, AnEntryThatIsNotThisUsersOwnFileIsReplaced) {
    // A link to a file of someone else's: the file is neither locked nor changed.
    const fs::path canary = base_ / "canary";
    std::ofstream(canary) << "keep";
    // With 0644 a followed link would show: the 0600 that the lock gives its own file would land
    // on the canary and fail the mode check below.
    fs::permissions(canary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(canary, lock_path());
    auto held = SessionLock::try_acquire("VelmoraHostSessionBar");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(*held);
    EXPECT_FALSE(fs::is_symlink(lock_path()));
    EXPECT_EQ(test::mode_of(canary), 0644u);
    held->reset();

    // A file that others may read or write.
    fs::remove(lock_path());
    std::ofstream(lock_path()) << "";
    // Mode 0602: one write bit for others is enough, even though the owner is right.
    fs::permissions(lock_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    EXPECT_TRUE(*SessionLock::try_acquire("VelmoraHostSessionBar"));
    EXPECT_EQ(test::mode_of(lock_path()), 0600u);
}

// What another account can do: bind the abstract name that once was the lock, or own and lock a
// file of that name. Neither keeps this user from the lock.
TEST_F(SessionLockTest, ALockHeldByAnotherAccountIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // A lock file that the other account owns and holds.
    {
        std::ofstream(lock_path()) << "";
    }
    ASSERT_EQ(::chown(lock_path().c_str(), kNobody, kNobody), 0);
    // ready carries the child's verdict to the parent; release keeps the child alive until the
    // parent has tried the lock.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string name = "VelmoraHostSessionBar-" + session_;
    const std::string planted = runtime_ / "planted";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays y when the steps go as planned. Otherwise it names the last one that did not: f
        // the file lock, u the change of ids, b the bind, p an entry made in the folder.
        char result = 'y';
        // Opened while still root, because kNobody cannot enter the 0700 folder. The lock stays
        // with the open file when the ids change.
        const int held = ::open(lock_path().c_str(), O_RDONLY);
        if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) result = 'f';
        // The group ids go first: once the user id is given up, the process may no longer change
        // its groups.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) result = 'u';
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path + 1, name.data(), name.size());
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // An abstract name has a leading zero byte and no terminator, so the length must be exact;
        // a trailing zero would count as part of the name.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&sa), length) != 0) result = 'b';
        // Nor can it make an entry in the user's folder.
        if (::open(planted.c_str(), O_CREAT | O_WRONLY, 0666) >= 0) result = 'p';
        (void)!::write(ready[1], &result, 1);
        // Blocks until the parent writes. Exiting earlier would drop the file lock and the socket
        // before the parent's attempt.
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    EXPECT_EQ(result, 'y');
    auto held = SessionLock::try_acquire("VelmoraHostSessionBar");
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    // Checked after the child is released and reaped, because a failed assertion leaves the test
    // at once and would skip that.
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(*held);
    struct stat st {};
    ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
    // The child still had the old file locked during the attempt, so the lock that was won sits on
    // a new file of this user's.
    EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
}  // namespace velmora::platform
