#include "engine/process/child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/process.hpp"

namespace velmora::process {
namespace {

namespace fs = std::filesystem;

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    const struct {
        std::string_view text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"/x {A-B} /qn", {"/x", "{A-B}", "/qn"}},
        {"\"C:\\Program Files\\x\" /S", {"C:\\Program Files\\x", "/S"}},
        {"a\\\\b", {"a\\\\b"}},               // backslashes before no quote are literal
        {"a\\\"b", {"a\"b"}},                 // 1 backslash + quote: a literal quote
        {"a\\\\\"b c\"", {"a\\b c"}},         // 2 backslashes + quote: one backslash, quoting
        {"a\\\\\\\"b", {"a\\\"b"}},           // 3 backslashes + quote: one backslash and a quote
        {"\"a\"\"b\"", {"a\"b"}},             // "" inside quotes is one quote
        {"\"\"", {""}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"open", {"open"}},
        {"a\tb", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

TEST(SplitCommandLine, QuotedArgumentsComeBackUnchanged) {
    std::mt19937 rng(7);
    const std::string alphabet = "ab \t\\\"x";
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args(1 + rng() % 4);
        std::string line;
        for (auto& a : args) {
            const std::size_t n = rng() % 8;
            for (std::size_t i = 0; i < n; ++i) a += alphabet[rng() % alphabet.size()];
            if (!line.empty()) line += ' ';
            line += quote_argument(a);
        }
        ASSERT_EQ(split_command_line(line), args) << line;
    }
}

TEST(ExitCode, ASignalIsTheTopBitPlusItsNumber) {
    EXPECT_EQ(exit_code_of(3 << 8), 3U);
    EXPECT_EQ(exit_code_of(SIGKILL), 0x80000000U + SIGKILL);
    EXPECT_EQ(static_cast<std::int32_t>(exit_code_of(SIGABRT)), -2147483642);
}

// The fixture records what it was given: argv, environment, folder and descriptors.
fs::path recording_program(const test::TempDir& dir) {
    const fs::path program = dir / "record.exe";
    test::write_text_file(program,
                          "#!/bin/sh\n"
                          "out=" + (dir / "record").string() + "\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > $out.argv\n"
                          "/usr/bin/env > $out.env\n"
                          "/bin/pwd > $out.cwd\n"
                          "/bin/ls -l /proc/$$/fd > $out.fds\n"
                          "exit 7\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST(Process, StartsTheProgramWithExactlyWhatItWasGiven) {
    test::TempDir dir;
    Child child;
    child.program = recording_program(dir);
    child.arguments = {"one two", "\"q\"", ""};
    child.environment = {{"ONLY", "this"}};
    child.working_folder = dir.path();
    // A descriptor the parent leaves inheritable must still not reach the child.
    const int leaked = ::dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaked, 57);
    auto proc = Process::start(child);
    ::close(leaked);
    ASSERT_TRUE(proc) << proc.error().chain();
    EXPECT_EQ(proc->wait(), 7U);
    EXPECT_EQ(test::read_text_file(dir / "record.argv"), "one two\n\"q\"\n\n");
    // The shell adds its own PWD; nothing of the parent's environment arrives.
    const std::string env = test::read_text_file(dir / "record.env");
    EXPECT_NE(env.find("ONLY=this\n"), std::string::npos);
    EXPECT_EQ(env.find("HOME="), std::string::npos);
    EXPECT_EQ(test::read_text_file(dir / "record.cwd"), dir.path().string() + "\n");
    // Besides the standard streams the shell holds only its script and its own
    // copies of them: every descriptor leads to the null device, the script or
    // the listing, none to what the parent had open.
    std::istringstream listed(test::read_text_file(dir / "record.fds"));
    std::set<std::string> targets;
    bool saw_stdin = false;
    for (std::string line; std::getline(listed, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        targets.insert(line.substr(arrow + 4));
        if (line.substr(0, arrow).ends_with(" 0")) saw_stdin = line.ends_with("/dev/null");
    }
    EXPECT_TRUE(saw_stdin);
    targets.erase("/dev/null");
    targets.erase(child.program.string());
    targets.erase((dir / "record.fds").string());
    EXPECT_TRUE(targets.empty()) << test::read_text_file(dir / "record.fds");
}

TEST(Process, GivenPipeEndsBecomeItsStandardInputAndOutput) {
    test::TempDir dir;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const auto script = dir / "echo";
    test::write_text_file(script, "#!/bin/sh\nexec cat\n");
    ::chmod(script.c_str(), 0755);
    Child child;
    child.program = script;
    child.environment = {{"PATH", "/usr/bin:/bin"}};
    child.standard_input = in[0];
    child.standard_output = out[1];
    auto proc = Process::start(child);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_TRUE(proc) << proc.error().chain();
    ASSERT_EQ(::write(in[1], "line\n", 5), 5);
    ::close(in[1]);
    std::string echoed;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(echoed, "line\n");  // the output ended: the child held no other copy of the write end
    EXPECT_EQ(proc->wait(), 0U);
}

TEST(Process, AMissingProgramFailsAtItsStartAndASuspendedOneNeverRunsWhenDropped) {
    test::TempDir dir;
    Child missing;
    missing.program = dir / "absent.exe";
    auto proc = Process::start(missing);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().code(), ENOENT);
    Child relative;
    relative.program = "sh";
    EXPECT_FALSE(Process::start(relative));

    Child child;
    child.program = recording_program(dir);
    {
        auto held = Process::start(child, /*suspended=*/true);
        ASSERT_TRUE(held);
        auto running = held->try_wait();
        ASSERT_TRUE(running);
        EXPECT_EQ(*running, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(dir / "record.argv"));
}

// A launcher is watched by its name once it runs: a launcher that ends counts as its exit, one
// that hands over to the real program counts as started, and neither is mistaken for the other
// while the thread that starts it changes its name (the program carries that name until its exec).
TEST(DetachedStart, TheLauncherIsJudgedOnlyOnceItRuns) {
    test::TempDir dir;
    const fs::path launcher = dir / "prompt";
    const auto write_launcher = [&](const std::string& body) {
        test::write_text_file(launcher, "#!/bin/sh\n" + body + "\n");
        fs::permissions(launcher, fs::perms::owner_all);
    };
    const auto start = [&](std::optional<std::uint32_t>& exit) {
        Child child;
        child.program = launcher;
        child.arguments = {"/bin/true"};
        auto started = start_detached(child, "prompt");
        ASSERT_TRUE(started) << started.error().chain();
        exit = started->launcher_exit;
    };

    std::atomic<bool> renaming{true};
    const pthread_t caller = ::pthread_self();
    std::thread renamer([&] {
        for (bool flip = false; renaming; flip = !flip) ::pthread_setname_np(caller, flip ? "starter-a" : "starter-b");
    });
    // Many starts: the exec closes the pipe the watch waits on a moment before the kernel gives
    // the program its new name, and a start that looks in that moment must not see a hand-over.
    write_launcher("exit 126");
    for (int i = 0; i < 40; ++i) {
        std::optional<std::uint32_t> exit;
        start(exit);
        EXPECT_EQ(exit, std::optional<std::uint32_t>(126)) << "start " << i;
    }
    write_launcher("exec \"$@\"");
    for (int i = 0; i < 3; ++i) {
        std::optional<std::uint32_t> exit;
        start(exit);
        EXPECT_EQ(exit, std::nullopt) << "start " << i;
    }
    renaming = false;
    renamer.join();

    Child missing;
    missing.program = dir / "absent";
    auto failed = start_detached(missing, "absent");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ENOENT);
}

}  // namespace
}  // namespace velmora::process
