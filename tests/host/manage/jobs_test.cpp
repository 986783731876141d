// Programs run to their end in a kill-on-close job: what they are given, what
// they leave behind, and how their exit codes are answered.

#include "host/manage/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "engine/paths/paths.hpp"
#include "platform/os/job.hpp"
#include "platform/os/process.hpp"
#include "support/process.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;

class JobPrograms : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(paths::system_folder()); }

    // A fixture program: records its argv and folder, then runs `body`.
    fs::path program(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        test::write_text_file(path, "#!/bin/sh\n"
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                        (dir_ / "argv").string() + "\n/bin/pwd > " + (dir_ / "cwd").string() +
                                        "\n/usr/bin/env > " + (dir_ / "env").string() + "\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string argv() const { return test::read_text_file(dir_ / "argv"); }

    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
};

// Each call moves the clock on by a step, so a long limit passes in a few polls.
JobClock fast_clock(std::chrono::seconds step) {
    auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [t, step] { return *t += step; };
}

TEST_F(JobPrograms, ADetachedGrandchildIsGoneOnceTheProgramEnded) {
    VELMORA_REQUIRE_JOBS();
    const fs::path marker = dir_ / "grandchild";
    const fs::path exe = program(dir_ / "app" / "run.exe", "/usr/bin/setsid /bin/sh -c 'echo $$ > " +
                                                               marker.string() + "; exec /bin/sleep 1000' &\nexit 3");
    auto outcome = run_in_job(exe, "a \"b c\"", std::chrono::seconds(30));
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_TRUE(outcome->completed);
    EXPECT_EQ(outcome->exit_code, 3U);
    EXPECT_EQ(argv(), "a\nb c\n");
    EXPECT_EQ(test::read_text_file(dir_ / "cwd"), (dir_ / "app").string() + "\n");
    // The clean environment only: the Windows Path, none of this process's variables.
    const std::string env = test::read_text_file(dir_ / "env");
    EXPECT_NE(env.find("Path=C:\\Windows\\System32;"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
    const pid_t grandchild = testing::wait_for_pid(marker);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(os::process_is_running(static_cast<std::uint32_t>(grandchild), std::nullopt));
}

TEST_F(JobPrograms, ATimeoutEndsTheWholeTreeAndAnswersNotCompleted) {
    VELMORA_REQUIRE_JOBS();
    const fs::path marker = dir_ / "grandchild";
    const fs::path exe = program(dir_ / "hang.exe", "/usr/bin/setsid /bin/sh -c 'echo $$ > " + marker.string() +
                                                        "; exec /bin/sleep 1000' &\nexec /bin/sleep 1000");
    auto outcome = run_in_job(exe, "", std::chrono::seconds(1));
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_FALSE(outcome->completed);
    const pid_t grandchild = testing::wait_for_pid(marker);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(os::process_is_running(static_cast<std::uint32_t>(grandchild), std::nullopt));
}

TEST_F(JobPrograms, StartFailuresNameTheProgram) {
    VELMORA_REQUIRE_JOBS();
    const fs::path missing = dir_ / "absent.exe";
    auto outcome = run_in_job(missing, "", std::chrono::seconds(5));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Windows could not start " + missing.string());
    ASSERT_NE(outcome.error().cause(), nullptr);
    EXPECT_EQ(run_in_job("run.exe", "", std::chrono::seconds(5)).error().message(), "Invalid program path");
}

// A process exit carries 0-255 here, so the codes Windows Installer uses are
// checked on the answer; the real runs below give the small ones.
TEST(UninstallerAnswer, ExitCodesAndTheLimitInMinutes) {
    const struct {
        std::uint32_t code;
        bool success;
        bool restart;
    } rows[] = {{0, true, false},    {1605, true, false}, {1641, true, true},
                {3010, true, true},  {1603, false, false}, {0xC0000005U, false, false}};
    for (const auto& row : rows) {
        auto answer = uninstaller_answer(JobOutcome{true, row.code}, std::chrono::seconds(900));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, json::Value(json::object({{"exitCode", static_cast<std::int32_t>(row.code)},
                                                     {"success", row.success},
                                                     {"restartRequired", row.restart}})))
            << row.code;
    }
    const std::string tail = " (it may be waiting for input nobody can see) and was stopped";
    EXPECT_EQ(uninstaller_answer(JobOutcome{false, 0}, std::chrono::seconds(100)).error().message(),
              "The uninstaller did not finish within 2 minutes" + tail);
    EXPECT_EQ(uninstaller_answer(JobOutcome{false, 0}, std::chrono::seconds(900)).error().message(),
              "The uninstaller did not finish within 15 minutes" + tail);
    EXPECT_EQ(uninstaller_answer(JobOutcome{false, 0}, std::chrono::seconds(61)).error().message(),
              "The uninstaller did not finish within 2 minutes" + tail);
}

TEST_F(JobPrograms, AnUninstallerProgramGetsItsArgumentTextAndItsCodeIsAnswered) {
    VELMORA_REQUIRE_JOBS();
    const fs::path exe = program(dir_ / "u.exe", "exit 1");
    auto answer = run_uninstaller(UninstallProgram{exe, "/S /D=\"C:\\x y\""}, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(argv(), "/S\n/D=C:\\x y\n");
    EXPECT_EQ(*answer, json::Value(json::object({{"exitCode", 1}, {"success", false}, {"restartRequired", false}})));
}

TEST_F(JobPrograms, MsiexecRunsFromTheSystemFolderWithTheProductCode) {
    VELMORA_REQUIRE_JOBS();
    program(paths::system_folder() / "msiexec.exe", "exit 0");
    auto answer = run_uninstaller(MsiProduct{"{1234-ABCD}"}, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(argv(), "/x\n{1234-ABCD}\n/qn\n/norestart\n");
    EXPECT_EQ(*answer, json::Value(json::object({{"exitCode", 0}, {"success", true}, {"restartRequired", false}})));
    // Windows Installer's codes leave msiexec as their low byte and come back whole; an
    // uninstaller's own status stays as it is.
    struct Code {
        int exit;
        std::int32_t code;
        bool success, restart;
    };
    for (const Code& c : {Code{1605, 1605, true, false}, Code{3010, 3010, true, true}, Code{1641, 1641, true, true},
                          Code{1603, 1603, false, false}, Code{7, 7, false, false}}) {
        program(paths::system_folder() / "msiexec.exe", "exit " + std::to_string(c.exit));
        answer = run_uninstaller(MsiProduct{"{1234-ABCD}"}, std::chrono::seconds(30));
        ASSERT_TRUE(answer) << answer.error().chain();
        EXPECT_EQ(*answer, json::Value(json::object(
                               {{"exitCode", c.code}, {"success", c.success}, {"restartRequired", c.restart}})));
    }
    const fs::path other = program(dir_ / "u.exe", "exit 1605");
    answer = run_uninstaller(UninstallProgram{other, ""}, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(*answer->find("exitCode"), json::Value(1605 & 0xFF));
}

TEST_F(JobPrograms, AnUnquotedPathWithABlankRunsTheRegisteredProgramOnly) {
    VELMORA_REQUIRE_JOBS();
    // "Program" beside "Program Files" is what a re-parsed command line would run.
    const fs::path planted = program(dir_ / "Program", "echo planted > " + (dir_ / "planted").string());
    const fs::path exe = program(dir_ / "Program Files" / "App" / "uninst.exe", "exit 0");
    auto answer = run_uninstaller(UninstallProgram{exe, "/S"}, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(argv(), "/S\n");
    EXPECT_FALSE(fs::exists(dir_ / "planted"));
}

TEST_F(JobPrograms, APerUserUninstallerPastItsLimitIsStoppedWithTheMinutes) {
    VELMORA_REQUIRE_JOBS();
    const fs::path exe = program(dir_ / "wait.exe", "exec /bin/sleep 1000");
    auto answer = run_uninstaller(UninstallProgram{exe, ""}, std::chrono::seconds(100), fast_clock(std::chrono::seconds(50)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "The uninstaller did not finish within 2 minutes (it may be waiting for input nobody can see) and was "
              "stopped");
}

TEST_F(JobPrograms, TestPageArgumentsAndRefusals) {
    VELMORA_REQUIRE_JOBS();
    const fs::path rundll = program(paths::system_folder() / "rundll32.exe", "exit 0");
    auto answer = print_test_page("Office Laser");
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(*answer, json::Value(json::object({{"printer", "Office Laser"}})));
    EXPECT_EQ(argv(), "printui.dll,PrintUIEntry\n/k\n/q\n/n\nOffice Laser\n");

    program(rundll, "exit 5");
    EXPECT_EQ(print_test_page("P").error().message(), "Windows could not print a test page (exit 5)");

    fs::remove(dir_ / "argv");
    for (const std::string& bad : std::vector<std::string>{"a\"b", "a\nb", "a\x7f", "a\xc2\x85"}) {
        EXPECT_EQ(print_test_page(bad).error().message(), "Invalid printer name");
    }
    EXPECT_FALSE(fs::exists(dir_ / "argv"));  // never started
}

}  // namespace
}  // namespace velmora::manage

namespace velmora::manage {
namespace {

TEST(IsMsiexec, ExactlyElevenBytesInAnyLetterCase) {
    for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
             {"msiexec.exe", true},
             {"MsiExec.EXE", true},
             {"MSIEXEC.EXE", true},
             {"msiexec", false},
             {"msiexec.exe ", false},
             {" msiexec.exe", false},
             {"msiexec.ex", false},
             {"msiexec_exe", false},
             {std::string("msiexec.exe\0", 12), false},
             {"", false}}) {
        EXPECT_EQ(is_msiexec(name), want) << name;
    }
}

}  // namespace
}  // namespace velmora::manage
