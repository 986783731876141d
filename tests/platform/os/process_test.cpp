#include "platform/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "support/process.hpp"

namespace velmora::os {
namespace {

TEST(ProcessIsRunning, TellsARunningProcessFromAnEndedOrReplacedOne) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto started = process_start_time(self);
    ASSERT_TRUE(started);
    EXPECT_TRUE(process_is_running(self, std::nullopt));
    EXPECT_TRUE(process_is_running(self, *started));
    EXPECT_FALSE(process_is_running(self, *started + 1));  // the id now names another process
    EXPECT_FALSE(process_is_running(0, std::nullopt));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Ended but not yet reaped: a zombie has ended.
    for (int i = 0; i < 500 && process_start_time(static_cast<std::uint32_t>(child)); ++i) ::usleep(2000);
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child), std::nullopt));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child), std::nullopt));
}

TEST(ProcessCreationTime, StaysWithTheProcessUntilItIsReaped) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto created = process_creation_time(self);
    ASSERT_TRUE(created);
    EXPECT_EQ(process_creation_time(self), created);
    // The time the record keeps is the one the running check compares.
    EXPECT_TRUE(process_is_running(self, *created));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    const auto id = static_cast<std::uint32_t>(child);
    const auto child_created = process_creation_time(id);
    for (int i = 0; i < 500 && process_start_time(id); ++i) ::usleep(2000);
    // Ended but not reaped, its id still names it, and it keeps its time.
    ASSERT_FALSE(process_start_time(id));
    EXPECT_EQ(process_creation_time(id), child_created);
    EXPECT_TRUE(child_created);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_creation_time(id));
}

// The clock ticks after boot, the unit of the creation time.
std::uint64_t boot_ticks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * per_second +
           static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / per_second);
}

pid_t start_idle() {
    const pid_t pid = ::fork();
    if (pid == 0)
        for (;;) ::pause();
    return pid;
}

// As the first process of a private pid namespace with its own /proc: starts a process, ends it,
// and has the next one given the same id. Writes "<first> <first again> <second> <id> <id again>".
int replace_a_process(int out) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 20;
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 21;
    const pid_t first = start_idle();
    if (first < 0) return 22;
    const auto created = process_creation_time(static_cast<std::uint32_t>(first));
    const auto again = process_creation_time(static_cast<std::uint32_t>(first));
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    if (!created || !again) return 23;
    // A later start is a later tick.
    while (boot_ticks() <= *created + 1) ::usleep(5000);
    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string before = std::to_string(first - 1);
    if (last < 0 || ::write(last, before.data(), before.size()) != static_cast<ssize_t>(before.size())) return 24;
    ::close(last);
    const pid_t second = start_idle();
    if (second < 0) return 25;
    const auto replaced = process_creation_time(static_cast<std::uint32_t>(second));
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    if (!replaced) return 26;
    const std::string line = std::to_string(*created) + " " + std::to_string(*again) + " " + std::to_string(*replaced) +
                             " " + std::to_string(first) + " " + std::to_string(second);
    return ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 27;
}

TEST(ProcessCreationTime, AnotherProcessUnderTheSameIdHasAnotherTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int code = test::run_in_child([&] {
        ::close(pipe[0]);
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 10;
        const pid_t init = ::fork();
        if (init < 0) return 11;
        if (init == 0) ::_exit(replace_a_process(pipe[1]));
        int status = 0;
        if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) return 12;
        return WEXITSTATUS(status);
    });
    ::close(pipe[1]);
    char buffer[256] = {};
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer - 1);
    ::close(pipe[0]);
    if (code == 10) GTEST_SKIP() << "unshare refused a private pid namespace";
    ASSERT_EQ(code, 0);
    ASSERT_GT(n, 0);
    unsigned long long created = 0, again = 0, replaced = 0;
    int first = 0, second = 0;
    ASSERT_EQ(std::sscanf(buffer, "%llu %llu %llu %d %d", &created, &again, &replaced, &first, &second), 5) << buffer;
    EXPECT_EQ(first, second) << "the id was not given again";
    EXPECT_EQ(created, again);
    EXPECT_NE(replaced, created);
}

}  // namespace
}  // namespace velmora::os
