// A signed command's console run as the service, with real processes through
// the System folder's stand-ins: what the console inherits, where it runs and
// with which environment, that nothing runs before the resume, and its output.

#include "host/commands/console_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "tests/host/manage/console_stand_ins.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConsoleProcessRuns : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_REQUIRE_JOBS();
        test::write_console_stand_ins(paths::system_folder());
    }
    // The run's whole output and exit code, once its output has ended.
    std::pair<std::string, std::uint32_t> run(Shell shell, const std::string& text) {
        auto output = std::make_shared<RunOutput>();
        auto console = spawn_console_command(shell, text, output, 437);
        EXPECT_TRUE(console) << console.error().chain();
        if (!console) return {};
        EXPECT_TRUE(console->resume());
        auto code = console->process.wait();
        EXPECT_TRUE(code);
        while (!console->output_done->load()) std::this_thread::sleep_for(10ms);
        std::lock_guard lock(output->lock);
        return {std::string(output->buffer.bytes.begin(), output->buffer.bytes.end()), code ? *code : 0};
    }

    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
};

TEST_F(ConsoleProcessRuns, InheritsOnlyTheNullDeviceAndOnePipe) {
    auto [text, code] = run(Shell::cmd, "ls /proc/$$/fd; readlink /proc/$$/fd/0; "
                                         "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo joined; "
                                         "echo \"$PWD\"; exit 4");
    EXPECT_EQ(text, "0\n1\n2\n/dev/null\njoined\n" + paths::system_folder().string() + "\n");
    EXPECT_EQ(code, 4u);
}

TEST_F(ConsoleProcessRuns, TheEnvironmentIsTheCleanOneSortedByName) {
    auto [text, code] = run(Shell::power_shell, "env");
    EXPECT_EQ(code, 0u);
    std::vector<std::string> names;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::string name = line.substr(0, line.find('='));
        // The shell's own.
        if (name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;
        names.push_back(name);
    }
    ASSERT_FALSE(names.empty());
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const std::string& n : names) sorted.emplace_back(n, "");
    sort_environment(sorted);
    std::vector<std::string> sorted_names;
    for (const auto& [n, v] : sorted) sorted_names.push_back(n);
    EXPECT_EQ(names, sorted_names);
    EXPECT_NE(std::find(names.begin(), names.end(), "Path"), names.end());
}

TEST(EnvironmentOrder, UpperCasedBytesAndShorterFirst) {
    std::vector<std::pair<std::string, std::string>> env{{"windir", "1"}, {"Path", "2"}, {"PATHEXT", "3"},
                                                         {"ALLUSERSPROFILE", "4"}, {"_x", "5"}, {"a_", "6"}};
    sort_environment(env);
    std::vector<std::string> names;
    for (const auto& [n, v] : env) names.push_back(n);
    // '_' (0x5F) sorts after the upper-case letters, so "A_" comes after "AL…".
    EXPECT_EQ(names, (std::vector<std::string>{"ALLUSERSPROFILE", "a_", "Path", "PATHEXT", "windir", "_x"}));
}

TEST_F(ConsoleProcessRuns, AConsoleNeverResumedRunsNothingAndEndsWithItsJob) {
    const fs::path marker = dir_.path() / "ran";
    auto output = std::make_shared<RunOutput>();
    auto console = spawn_console_command(Shell::cmd, "touch " + marker.string(), output, 437);
    ASSERT_TRUE(console) << console.error().chain();
    const pid_t pid = console->process.pid();
    console->end_job();
    auto code = console->process.wait();
    ASSERT_TRUE(code);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ConsoleProcessRuns, RefusalsComeBeforeAnythingStarts) {
    auto output = std::make_shared<RunOutput>();
    auto broken = spawn_console_command(Shell::cmd, "echo a\necho b", output, 437);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "A Command Prompt command is one line");
    auto [text, code] = run(Shell::cmd, "echo \"a\tb\"");
    EXPECT_EQ(text, "a\tb\n");
}

}  // namespace
}  // namespace velmora::commands
