// The System folder's cmd.exe and powershell.exe, msiexec.exe and ipconfig.exe as the build makes
// them: the command line a console run writes, split by the Windows rules into what each program
// gets, read back into the text /bin/sh runs, and the programs run with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/paths/paths.hpp"
#include "host/manage/console.hpp"
#include "host/system/msi_exit_codes.hpp"
#include "host/system/shell_arguments.hpp"
#include "support/process.hpp"

namespace velmora::system_folder {
namespace {

using commands::Shell;

std::string built(const std::string& program) { return std::string(VELMORA_BINARY_DIR) + "/host/system/" + program; }
const std::string kCmd = built("cmd.exe");
const std::string kPowerShell = built("WindowsPowerShell/v1.0/powershell.exe");

test::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv);
}

struct Case {
    Shell shell;
    std::string text;     // the technician's command text
    std::string sh_text;  // what /bin/sh -c is given
    std::string printed;  // what running it prints
};

TEST(ShellPrograms, TheCommandLineOfAConsoleRunComesBackAsTheTextTheShellRuns) {
    const std::vector<Case> cases{
        {Shell::power_shell, "echo plain", "echo plain", "plain\n"},
        {Shell::power_shell, R"(printf '%s|' "a b" c)", R"(printf '%s|' "a b" c)", "a b|c|"},
        // Backslashes before a quote double on the command line and come back as they were.
        {Shell::power_shell, R"(printf '%s|' \"q\" "x\\")", R"(printf '%s|' \"q\" "x\\")", R"("q"|x\|)"},
        {Shell::power_shell, R"(printf '%s' "tail\\")", R"(printf '%s' "tail\\")", R"(tail\)"},
        {Shell::power_shell, "printf '%s' a^b", "printf '%s' a^b", "a^b"},
        {Shell::power_shell, "", "", ""},
        {Shell::cmd, "echo plain", "echo plain", "plain\n"},
        {Shell::cmd, R"(printf '%s|' "a b" c)", R"(printf '%s|' "a b" c)", "a b|c|"},
        {Shell::cmd, R"(printf '%s|' \"q\" "x\\")", R"(printf '%s|' \"q\" "x\\")", R"("q"|x\|)"},
        // cmd.exe's escape: the next character literally outside quotes, an ordinary one inside.
        {Shell::cmd, "echo a^&b", R"(echo a\&b)", "a&b\n"},
        {Shell::cmd, "echo a^|b ^^", R"(echo a\|b \^)", "a|b ^\n"},
        {Shell::cmd, R"(echo "x^&y")", R"(echo "x^&y")", "x^&y\n"},
        {Shell::cmd, R"(echo ^"q)", R"(echo \"q)", "\"q\n"},
        {Shell::cmd, "echo end^", "echo end", "end\n"},
        {Shell::cmd, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto command = manage::console_command_line(c.shell, c.text);
        ASSERT_TRUE(command) << command.error().chain();
        const std::vector<std::string>& args = command->child.arguments;
        ShellRun read;
        if (c.shell == Shell::power_shell) {
            // What Windows would split the command line into is what the program gets.
            EXPECT_EQ(process::split_command_line(command->command_line), args) << command->command_line;
            read = read_powershell_arguments(args);
        } else {
            // cmd.exe takes its text from the line itself: /s leaves it between the outer quotes.
            EXPECT_EQ(command->command_line, "/d /s /c \"" + c.text + "\"");
            read = read_cmd_arguments(args);
        }
        EXPECT_EQ(read.kind, ShellRun::Kind::command) << read.text;
        EXPECT_EQ(read.text, c.sh_text);
        const auto ran = run(c.shell == Shell::cmd ? kCmd : kPowerShell, args);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.out, c.printed);
    }
}

TEST(ShellPrograms, TheProgramIsTheShellWhateverTheTextNames) {
    const std::filesystem::path system = paths::system_folder();
    for (const std::string& text : {std::string(R"("C:\Program Files\App\app.exe" /S)"),
                                    std::string("/usr/bin/id -u"), std::string(R"(C:\Windows\System32\calc.exe)")}) {
        SCOPED_TRACE(text);
        auto cmd = manage::console_command_line(Shell::cmd, text);
        auto ps = manage::console_command_line(Shell::power_shell, text);
        ASSERT_TRUE(cmd && ps);
        EXPECT_EQ(cmd->child.program, system / "cmd.exe");
        EXPECT_EQ(ps->child.program, system / "WindowsPowerShell" / "v1.0" / "powershell.exe");
        // The text is one argument: nothing of it is read as the program.
        EXPECT_EQ(cmd->child.arguments.back(), text);
        EXPECT_EQ(ps->child.arguments.back(), text);
    }
    // The switches and the text as callers that split a Windows text give them.
    const auto split = [](const std::string& line) { return read_cmd_arguments(process::split_command_line(line)); };
    EXPECT_EQ(split(R"(/c echo "a b" c)").text, R"(echo "a b" c)");
    EXPECT_EQ(split("/D /Q /cecho hi").text, "echo hi");
    EXPECT_EQ(split("/c").kind, ShellRun::Kind::refused);
    EXPECT_EQ(split("/k dir").kind, ShellRun::Kind::refused);
    EXPECT_EQ(split("/z /c dir").kind, ShellRun::Kind::refused);
    EXPECT_EQ(split("/d /s").kind, ShellRun::Kind::interactive);
    EXPECT_EQ(split("/?").kind, ShellRun::Kind::help);
    const auto ps = [](const std::string& line) { return read_powershell_arguments(process::split_command_line(line)); };
    EXPECT_EQ(ps(R"(-NoProfile -c echo "a b" c)").text, "echo a b c");
    EXPECT_EQ(ps("-ExecutionPolicy Bypass echo hi").text, "echo hi");
    EXPECT_EQ(ps("-NoLogo").kind, ShellRun::Kind::interactive);
    EXPECT_EQ(ps("-File x.ps1").kind, ShellRun::Kind::refused);
    EXPECT_EQ(ps("-Command -").kind, ShellRun::Kind::refused);
    EXPECT_EQ(ps("-InputFormat").kind, ShellRun::Kind::refused);
}

TEST(ShellPrograms, TheExitCodePassesThroughUnderTheSystemPath) {
    for (const int code : {0, 3, 255}) {
        const auto cmd = run(kCmd, {"/d", "/s", "/c", "exit " + std::to_string(code)});
        EXPECT_EQ(cmd.exit_code, code) << cmd.err;
        const auto ps = run(kPowerShell, {"-NonInteractive", "-Command", "exit " + std::to_string(code)});
        EXPECT_EQ(ps.exit_code, code) << ps.err;
    }
    // The clean environment names Windows folders; the shells set their own PATH and keep the rest.
    const auto env = test::run_process({"/usr/bin/env", "-i", "PATH=C:\\Windows\\System32", "SystemRoot=C:\\Windows",
                                        kCmd, "/c", "echo \"$PATH|$SystemRoot\""});
    EXPECT_EQ(env.out, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|C:\\Windows\n") << env.err;
    for (const std::string& program : {kCmd, kPowerShell}) {
        const auto help = run(program, {"--help"});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_NE(help.out.find("A stand-in for Windows"), std::string::npos) << help.out;
        const auto wrong = run(program, {"/bogus"});
        EXPECT_EQ(wrong.exit_code, 2);
        EXPECT_NE(wrong.err.find("usage:"), std::string::npos) << wrong.err;
    }
    // Without a command and without a display, neither a terminal nor a shell starts.
    const auto console = test::run_process({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", kCmd});
    EXPECT_EQ(console.exit_code, 1);
    EXPECT_NE(console.err.find("opens on a person's display"), std::string::npos) << console.err;
}

TEST(ShellPrograms, MsiexecAnswersThatNoProductIsInstalled) {
    const std::string msiexec = built("msiexec.exe");
    const auto removed = run(msiexec, {"/x", "{12345678-ABCD-EF01-2345-6789ABCDEF01}", "/qn", "/norestart"});
    EXPECT_EQ(msi_exit_code(static_cast<std::uint32_t>(removed.exit_code)), kMsiUnknownProduct);
    EXPECT_EQ(removed.exit_code, 1605 & 0xFF);
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {}, {"/x"}, {"/x", "{1234}"}, {"/i", "{12345678-ABCD-EF01-2345-6789ABCDEF01}"}}) {
        const auto refused = run(msiexec, wrong);
        EXPECT_EQ(msi_exit_code(static_cast<std::uint32_t>(refused.exit_code)), kMsiInvalidCommandLine) << refused.err;
    }
    EXPECT_EQ(run(msiexec, {"/?"}).exit_code, 0);
    // Every code msiexec gives comes back whole from its status; others stay as they are.
    for (const std::uint32_t code : kMsiExitCodes) EXPECT_EQ(msi_exit_code(code & 0xFF), code);
    EXPECT_EQ(msi_exit_code(7), 7u);
    EXPECT_EQ(msi_exit_code(0x80000009u), 0x80000009u);
}

TEST(ShellPrograms, IpconfigTakesOnlyFlushDns) {
    const std::string ipconfig = built("ipconfig.exe");
    EXPECT_EQ(run(ipconfig, {"/all"}).exit_code, 87);
    EXPECT_EQ(run(ipconfig, {}).exit_code, 87);
    const auto help = run(ipconfig, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("A stand-in for Windows' ipconfig.exe"), std::string::npos);
}

}  // namespace
}  // namespace velmora::system_folder
