/*
 * Puts real child processes into kill-on-close jobs and checks that they end when the job is
 * terminated or its last JobHandle goes. A job has a leaf folder in the cgroup2 hierarchy that
 * lists its processes and disappears with it. The usual order is to start a child suspended,
 * assign it by pid and then resume it. Further tests cover refused assignments, the numbering of
 * leaf folders and the mapping of group paths to folders.
 */
#include "platform/os/job.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/child.hpp"
#include "support/process.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::os {
namespace {

namespace fs = std::filesystem;

// The iterator's own descriptor is counted as well. That happens in every call, so two results can
// still be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. A killed process
// that nobody has reaped yet still counts as alive, which is why the test below polls.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(KillOnCloseJob, ADetachedGrandchildIsEndedWhenTheLastHolderLetsGo) {
    VELMORA_REQUIRE_JOBS();
    test::TempDir dir;
    const std::size_t fds_before = open_descriptors();
    const fs::path grandchild_pid = dir.path() / "grandchild";
    pid_t grandchild = -1;
    fs::path leaf;
    {
        auto job = create_kill_on_close_job();
        ASSERT_TRUE(job) << job.error().chain();
        leaf = (*job)->leaf();
        ASSERT_TRUE(fs::is_directory(leaf));
        EXPECT_TRUE((*job)->processes()->empty());

        // The child leaves a grandchild in a session of its own and exits at once.
        process::Child child;
        child.program = "/bin/sh";
        child.arguments = {"-c", "/usr/bin/setsid /bin/sh -c 'echo $$ > " + grandchild_pid.string() +
                                     "; exec /bin/sleep 1000' & exit 0"};
        auto proc = process::Process::start(child, /*suspended=*/true);
        ASSERT_TRUE(proc) << proc.error().chain();
        // A process inherits its cgroup at fork, so the child has to be in the job before it runs
        // for the grandchild to be born there.
        ASSERT_TRUE(assign_to_job(*job, proc->pid()));
        // Nothing of the program runs before it is in the job.
        EXPECT_FALSE(fs::exists(grandchild_pid));
        ASSERT_TRUE(proc->resume());
        EXPECT_EQ(proc->wait(), 0U);
        grandchild = testing::wait_for_pid(grandchild_pid);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(alive(grandchild));
        // The child has been reaped, so the grandchild alone remains. Its new session takes it out
        // of the child's process group but not out of the cgroup.
        EXPECT_EQ((*job)->processes(), std::vector<pid_t>{grandchild});

        const JobHandle second = *job;  // shared: the job closes with its last holder
        // Gives up one of two references. The grandchild has to survive this and end only after
        // second is destroyed at the end of the block.
        job->reset();
        EXPECT_TRUE(alive(grandchild));
    }
    // The end is not immediate, so this waits for up to 500 steps of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(fs::exists(leaf));
    EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(KillOnCloseJob, TerminateEndsEveryProcessAndKeepsItsCode) {
    VELMORA_REQUIRE_JOBS();
    auto job = create_kill_on_close_job();
    ASSERT_TRUE(job);
    process::Child child;
    child.program = "/bin/sleep";
    child.arguments = {"1000"};
    auto proc = process::Process::start(child, true);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(assign_to_job(*job, proc->pid()));
    ASSERT_TRUE(proc->resume());
    EXPECT_EQ((*job)->termination_code(), std::nullopt);
    ASSERT_TRUE((*job)->terminate(1));
    EXPECT_EQ((*job)->termination_code(), 1U);
    // The job keeps the code given to terminate, 1, while the process itself reports its signal:
    // 0x80000000 + 9 = 0x80000009.
    EXPECT_EQ(proc->wait(), 0x80000000U + SIGKILL);
    EXPECT_TRUE((*job)->processes()->empty());
}

TEST(KillOnCloseJob, AProcessThatIsGoneCannotBeAssignedAndABadParentMakesNoJob) {
    VELMORA_REQUIRE_JOBS();
    auto job = create_kill_on_close_job();
    ASSERT_TRUE(job);
    process::Child child;
    child.program = "/bin/true";
    auto proc = process::Process::start(child);
    ASSERT_TRUE(proc);
    // The number is saved before wait reaps the child, after which it names no running process.
    const pid_t pid = proc->pid();
    ASSERT_EQ(proc->wait(), 0U);
    const Status s = assign_to_job(*job, pid);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Could not put the process in its job");
    // The process is alive here, so the refusal is due to the null job.
    EXPECT_FALSE(assign_to_job(nullptr, ::getpid()));

    // A folder outside any cgroup2 hierarchy is no place for a job, and none is left behind.
    test::TempDir dir;
    auto none = create_kill_on_close_job_in(dir.path());
    ASSERT_FALSE(none);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Leaves an earlier process of this number left behind (it died before removing them) are passed
// over: the new job takes the next free name, and theirs stay as they were.
TEST(KillOnCloseJob, ALeafLeftByAnEarlierProcessOfTheSameNumberIsPassedOver) {
    VELMORA_REQUIRE_JOBS();
    auto first = create_kill_on_close_job();
    ASSERT_TRUE(first);
    const fs::path parent = (*first)->leaf().parent_path();
    const std::string name = (*first)->leaf().filename().string();
    // Splits the name after its last dash. A leaf called a-41-6 would give the prefix a-41- and n
    // = 6, so folders 7 to 9 are made below and the next job must take 10, which is n + 4.
    const std::string prefix = name.substr(0, name.rfind('-') + 1);
    const std::uint64_t n = std::stoull(name.substr(prefix.size()));
    struct Stale {
        std::vector<fs::path> leaves;
        // Removes the folders even when an assertion leaves the test early. A cgroup folder is
        // removed with rmdir alone, as its control files cannot be deleted one by one.
        ~Stale() {
            for (const auto& leaf : leaves) ::rmdir(leaf.c_str());
        }
    } stale;
    for (std::uint64_t i = n + 1; i <= n + 3; ++i) {
        stale.leaves.push_back(parent / (prefix + std::to_string(i)));
        ASSERT_EQ(::mkdir(stale.leaves.back().c_str(), 0755), 0) << stale.leaves.back();
    }
    auto next = create_kill_on_close_job();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ((*next)->leaf(), parent / (prefix + std::to_string(n + 4)));
    for (const auto& leaf : stale.leaves) EXPECT_TRUE(fs::is_directory(leaf));
}

TEST(KillOnCloseJob, OwnCgroupIsAFolderOfTheHierarchy) {
    auto own = own_cgroup();
    if (!own) GTEST_SKIP() << "no cgroup2 hierarchy: " << own.error().chain();
    // The kernel provides cgroup.procs in a cgroup folder, so its presence tells one from an
    // ordinary directory.
    EXPECT_TRUE(fs::exists(*own / "cgroup.procs"));
}

TEST(KillOnCloseJob, AGroupPathIsAFolderOfTheHierarchyOrRefused) {
    auto root = cgroup2_folder("/");
    if (!root) GTEST_SKIP() << "no cgroup2 hierarchy: " << root.error().chain();
    EXPECT_TRUE(fs::exists(*root / "cgroup.procs"));
    auto deeper = cgroup2_folder("/user.slice/user-1000.slice/session-2.scope");
    ASSERT_TRUE(deeper);
    // The expected path is joined without the leading slash, because std::filesystem would let an
    // absolute right-hand side replace the root.
    EXPECT_EQ(*deeper, *root / "user.slice/user-1000.slice/session-2.scope");
    // A session record's scope never reaches outside the hierarchy.
    for (const char* bad : {"", "user.slice", "/user.slice/../..", "/./x"}) {
        EXPECT_FALSE(cgroup2_folder(bad)) << bad;
        // This process exists, so the refusal can only come from the path: empty, relative, or
        // containing a dot or dot-dot component.
        EXPECT_FALSE(join_systemd_named_group(::getpid(), bad)) << bad;
    }
}

}  // namespace
}  // namespace velmora::os
