#include "platform/state_files/file_security.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/file_mode.hpp"
#include "support/process.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class TakeOver : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to take over what another account made";
        dir_.emplace();
        base_ = dir_->path();
        ::chmod(base_.c_str(), 0755);
        // A program-data root where every account may make entries, as ProgramData lets them.
        root_ = base_ / "program-data";
        fs::create_directory(root_);
        ::chmod(root_.c_str(), 01777);
        canary_ = base_ / "canary.conf";
        std::ofstream(canary_) << "setting=1\n";
        ::chmod(canary_.c_str(), 0644);
    }
    std::optional<test::TempDir> dir_;  // made only where the test runs
    fs::path base_, root_, canary_;
};

TEST_F(TakeOver, AForeignFolderBecomesRootsAndOwnerOnly) {
    const fs::path folder = root_ / "VelmoraHost";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(take_over_for_root(folder));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(test::mode_of(folder), 0700u);

    // A link is given to root itself; its target is left alone.
    const fs::path link = root_ / "link";
    fs::create_symlink(canary_, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(take_over_for_root(link));
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(test::mode_of(canary_), 0644u);
}

// The other account swaps its folder and a link to a root-owned file without pause: whatever the
// name names at each moment, the take-over changes only the entry it pinned, never the link's
// target, and says so when the name no longer names that entry.
TEST_F(TakeOver, AnOwnerWhoSwapsTheFolderForALinkChangesNothingElse) {
    const fs::path folder = root_ / "VelmoraHost", swap = root_ / ".swap";
    int taken = 0, replaced = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
            ::mkdir(folder.c_str(), 0755);
            (void)!::symlink(canary_.c_str(), swap.c_str());
            (void)!::write(ready[1], "x", 1);
            for (;;) ::syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        const Status r = take_over_for_root(folder);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_EQ(test::mode_of(canary_), 0644u) << "attempt " << attempt;
        // (A rename whose checks ran before the owner changed may still land after the take-over
        // looked, so the name's later state is not asserted; the canary is what must hold.)
        if (r) {
            ++taken;
        } else if (r.error().message().ends_with("it was replaced while it was taken over")) {
            ++replaced;
        }
        for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    }
    std::printf("200 take-overs against a swapping owner: %d taken over, %d found replaced\n", taken, replaced);
}

}  // namespace
}  // namespace velmora::platform
