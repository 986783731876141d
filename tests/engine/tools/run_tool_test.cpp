// The tools on real processes: a fixture System folder whose programs record
// what they were given, and stand-ins of the administrator prompt.

#include "engine/tools/run_tool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::tools {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 10 ms. Only the sleeps are counted, so the real wait can run somewhat past `limit`.
bool wait_for(const fs::path& file, std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (fs::exists(file)) return true;  // the fixtures move their record in place whole
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Redirects the program's folders and HOME into a temporary directory, so the tools under test
// start scripts written by the test and not real system programs.
class Tools : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so both paths are already set.
    Tools() { fs::create_directories(system_); fs::create_directories(home_); }

    // A fixture program that records argv and its folder under `tag`, then runs `body`.
    fs::path program(const fs::path& path, const std::string& tag, const std::string& body = "exit 0") {
        fs::create_directories(path.parent_path());
        const std::string out = (dir_ / tag).string();
        // Arguments are written one per line, which keeps "a b" apart from "a" and "b". The record
        // is moved into place after the folder has been written, so once the tag file exists its
        // .cwd file is complete too. `body` runs last and may still be busy then. Helpers are
        // named by absolute path, so the script does not depend on the PATH it is given.
        test::write_text_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out +
                                        ".tmp\n/bin/pwd > " + out + ".cwd\n/bin/mv " + out + ".tmp " + out +
                                        "\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string read(const std::string& tag) { return test::read_text_file(dir_ / tag); }

    // The order of these members matters: the roots are redirected into dir_ first,
    // system_folder() is asked under that redirection, and HOME takes its value from home_.
    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
    fs::path system_ = paths::system_folder();
    fs::path home_ = dir_ / "home";
    ScopedEnv home_env_{"HOME", home_.string()};
};

TEST_F(Tools, AMissingProgramOrAFolderIsNotInstalled) {
    fs::create_directories(system_ / "cmd.exe");  // a folder where the program should be
    for (const ToolName tool : {ToolName::CommandPrompt, ToolName::TaskManager, ToolName::FlushDns,
                                ToolName::DeviceManager, ToolName::RegistryEditor}) {
        auto r = run_tool(tool);
        ASSERT_FALSE(r) << tool_name_text(tool);
        EXPECT_EQ(r.error().message(), "This tool is not installed on the remote computer") << tool_name_text(tool);
    }
    // A relative program path is refused with the same message as a missing program.
    EXPECT_EQ(launch("relative.exe", "", false).error().message(), "This tool is not installed on the remote computer");
}

TEST_F(Tools, AnOpenedToolGetsItsQuotedFileFromTheProfileFolder) {
    // Started as the person, it has their whole environment, their shell too.
    const ScopedEnv shell("SHELL", "/usr/sbin/nologin");
    const std::string env = (dir_ / "mmc.env").string();
    // Writes the environment under a temporary name and moves it, so a reader does not see half of
    // it.
    program(system_ / "mmc.exe", "mmc", "/usr/bin/env > '" + env + ".tmp' && /bin/mv '" + env + ".tmp' '" + env + "'");
    auto r = run_tool(ToolName::DeviceManager);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, json::Value(json::object({{"started", true}})));
    ASSERT_TRUE(wait_for(dir_ / "mmc"));
    // The quotes were used up when the command line was split: the script sees the path as a
    // single argument without them.
    EXPECT_EQ(read("mmc"), (system_ / "devmgmt.msc").string() + "\n");
    EXPECT_EQ(read("mmc.cwd"), home_.string() + "\n");
    // Needs a wait of its own, because the body writes this file after the argument record has
    // appeared.
    EXPECT_TRUE(wait_for(dir_ / "mmc.env"));
    // The newline put in front lets the variable match even on the first line, and the newlines
    // around the pattern make it match a whole line.
    EXPECT_NE(("\n" + read("mmc.env")).find("\nSHELL=/usr/sbin/nologin\n"), std::string::npos);

    program(system_ / "control.exe", "control");
    // "printers" is handed over as a plain word, not turned into a path in the System folder as
    // the snap-in above is.
    ASSERT_TRUE(run_tool(ToolName::Printers));
    ASSERT_TRUE(wait_for(dir_ / "control"));
    EXPECT_EQ(read("control"), "printers\n");
}

// The platform's word on each console before it starts: a tool whose console has no program for
// its snap-in or page (or a shell opened as a tool without a terminal) answers that it is not
// installed and starts nothing. The programs come from the System folder the settings name.
TEST_F(Tools, AConsoleWithoutAProgramForWhatItIsGivenIsNotInstalledAndNothingStarts) {
    // A folder apart from system_, so a start from here shows that the one named in the settings
    // was used.
    const fs::path shipped = dir_ / "shipped";
    const fs::path log = dir_ / "started";
    for (const char* console : {"mmc.exe", "control.exe", "Taskmgr.exe", "cmd.exe", "WindowsPowerShell/v1.0/powershell.exe"}) {
        const fs::path path = shipped / console;
        fs::create_directories(path.parent_path());
        // Appends one line per start, giving the script's base name and its arguments, because
        // several consoles share this log.
        test::write_text_file(path, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + log.string() + "'\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    std::vector<std::string> asked;
    ToolSettings settings;
    settings.system_folder = shipped;
    // Stands in for the platform's answer. It notes each question and then allows exactly three
    // pairs of program and page.
    settings.console_opens = [&asked](std::string_view program, std::string_view page) {
        asked.push_back(std::string(program) + " " + std::string(page));
        return (program == "mmc.exe" && page == "eventvwr.msc") || (program == "Taskmgr.exe" && page.empty()) ||
               (program == "control.exe" && page == "printers");
    };
    struct Case {
        ToolName tool;
        std::string asked;
        bool opens;
    };
    // The middle column is the question as recorded: program, a space, then the page. Shells have
    // no page, so theirs end in a space. PowerShell is asked for by its bare file name although it
    // lies in a subfolder, and the administrator variants are asked about like the ordinary ones.
    const Case cases[] = {
        {ToolName::DeviceManager, "mmc.exe devmgmt.msc", false},
        {ToolName::Services, "mmc.exe services.msc", false},
        {ToolName::ProgramsAndFeatures, "control.exe appwiz.cpl", false},
        {ToolName::NetworkConnections, "control.exe ncpa.cpl", false},
        {ToolName::CommandPrompt, "cmd.exe ", false},
        {ToolName::PowerShell, "powershell.exe ", false},
        {ToolName::CommandPromptAdmin, "cmd.exe ", false},
        {ToolName::PowerShellAdmin, "powershell.exe ", false},
        {ToolName::EventViewer, "mmc.exe eventvwr.msc", true},
        {ToolName::TaskManager, "Taskmgr.exe ", true},
        {ToolName::Printers, "control.exe printers", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tool_name_text(c.tool));
        // Cleared for each row, so the comparison below proves that exactly one question was asked
        // for this tool.
        asked.clear();
        auto r = run_tool(c.tool, settings);
        EXPECT_EQ(asked, std::vector<std::string>{c.asked});
        if (c.opens) {
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(*r, json::Value(json::object({{"started", true}})));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "This tool is not installed on the remote computer");
        }
    }
    // Only the three that open started their consoles, from the folder the settings name.
    const auto lines = [&] {
        // Sorted because the consoles run as separate processes and may write their lines in a
        // different order each time.
        std::vector<std::string> out;
        std::istringstream in(fs::exists(log) ? test::read_text_file(log) : std::string());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Stops early once three lines are there; after 20 s the comparison below reports what is
    // missing.
    for (auto waited = 0ms; waited < 20s && lines().size() < 3; waited += 10ms) std::this_thread::sleep_for(10ms);
    // The platform was asked about the bare "eventvwr.msc", but the console is started with the
    // full path in the shipped folder.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Taskmgr.exe ", "control.exe printers",
                                                 "mmc.exe " + (shipped / "eventvwr.msc").string()}));
}

TEST(DefaultPrinter, TheAccountsOwnDefaultFromItsProfile) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/velmora-printer-XXXXXX";
    const fs::path profile = ::mkdtemp(pattern);
    fs::create_directories(profile / ".cups");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read. The answer must come from the "Default" line, not the "Dest" line before it, and
    // must end at the space before the options.
    std::ofstream(profile / ".cups/lpoptions") << "Dest Other\nDefault Office_Laser sides=two-sided\n";
    EXPECT_EQ(default_printer(profile), "Office_Laser");
    fs::remove_all(profile);
}

// The service reads the signed-in user's lpoptions: what stands there other than a file (a pipe
// nobody writes, a link to another account's file) is passed over, never waited on or followed.
TEST(DefaultPrinter, OnlyARegularFileIsRead) {
    test::TempDir dir;
    const fs::path profile = dir / "profile";
    fs::create_directories(profile / ".cups");
    // Opening a pipe for reading blocks until someone writes, so an ordinary open would hang the
    // test here.
    ASSERT_EQ(::mkfifo((profile / ".cups/lpoptions").c_str(), 0600), 0);
    // The test machine may have a default printer of its own, which is then a valid answer; the
    // check allows for that.
    const bool machine_default = fs::exists("/etc/cups/lpoptions");
    EXPECT_TRUE(!default_printer(profile) || machine_default);
    fs::remove(profile / ".cups/lpoptions");
    test::write_text_file(dir / "elsewhere", "Default Secret_Printer\n");
    fs::create_symlink(dir / "elsewhere", profile / ".cups/lpoptions");
    // value_or covers the case of no default at all, so only the name behind the link fails the
    // test.
    EXPECT_NE(default_printer(profile).value_or(""), "Secret_Printer");

    // Making a default replaces the link with the user's own file.
    ASSERT_TRUE(set_default_printer(profile, "Office"));
    EXPECT_FALSE(fs::is_symlink(profile / ".cups/lpoptions"));
    EXPECT_EQ(test::read_text_file(profile / ".cups/lpoptions"), "Default Office\n");
    // The new default was not written through the link into the other file.
    EXPECT_EQ(test::read_text_file(dir / "elsewhere"), "Default Secret_Printer\n");
}

TEST_F(Tools, QuotedPath) {
    EXPECT_EQ(quoted_path("/a b/c.msc"), "\"/a b/c.msc\"");
    // Three causes share one message: a path that is not absolute, a double quote that would end
    // the quoting early, and a byte that is not valid UTF-8.
    for (const char* bad : {"relative/x", "/a\"b", "/a\xff"}) {
        EXPECT_EQ(quoted_path(bad).error().message(), "Invalid Windows folder") << bad;
    }
}

TEST_F(Tools, TheAdministratorPromptStandIn) {
    const fs::path tool = program(system_ / "cmd.exe", "cmd");
    ToolSettings settings;
    const fs::path prompt = dir_ / "prompt" / "pkexec";
    settings.elevation_helper = prompt;
    fs::create_directories(prompt.parent_path());
    // Rewrites the same script each time, so `settings` stays valid for every case below.
    const auto helper = [&](const std::string& body) {
        test::write_text_file(prompt, "#!/bin/sh\n" + body + "\n");
        fs::permissions(prompt, fs::perms::owner_all);
    };

    // Allowed at once: the tool runs with its arguments, through the prompt, which is given the
    // person's display and not the account's shell (pkexec refuses a SHELL /etc/shells lacks).
    const ScopedEnv display("DISPLAY", ":57");
    const ScopedEnv shell("SHELL", "/usr/sbin/nologin");
    // Records the environment before handing over with exec, so prompt.env is complete once the
    // tool's own record appears.
    helper("/usr/bin/env > '" + (dir_ / "prompt.env").string() + "'\nexec \"$@\"");
    auto allowed = launch(tool, "/k \"a b\"", true, settings);
    ASSERT_TRUE(allowed) << allowed.error().chain();
    EXPECT_EQ(*allowed, json::Value(json::object({{"started", true}})));
    ASSERT_TRUE(wait_for(dir_ / "cmd"));
    // The argument text is split with its quotes respected: "/k" is one argument and "a b" the
    // other.
    EXPECT_EQ(read("cmd"), "/k\na b\n");
    // Removed so that the wait at the end of this test cannot be met by this earlier run.
    fs::remove(dir_ / "cmd");
    const std::string prompt_env = "\n" + read("prompt.env");
    EXPECT_NE(prompt_env.find("\nDISPLAY=:57\n"), std::string::npos) << prompt_env;
    EXPECT_EQ(prompt_env.find("\nSHELL="), std::string::npos) << prompt_env;

    // Exit 126 is reported as a cancelled prompt, while 127 below is a failure to start and keeps
    // its number in the message.
    helper("exit 126");
    EXPECT_EQ(launch(tool, "", true, settings).error().message(), "The Windows administrator prompt was cancelled");
    helper("exit 127");
    EXPECT_EQ(launch(tool, "", true, settings).error().message(),
              "Windows could not start the tool: the administrator prompt ended with exit 127");

    // Still asking after the wait: started, waiting on the prompt; the tool follows later.
    helper("/bin/sleep 5\nexec \"$@\"");
    auto waiting = run_tool(ToolName::CommandPromptAdmin, settings);
    ASSERT_TRUE(waiting) << waiting.error().chain();
    EXPECT_EQ(*waiting, json::Value(json::object({{"started", true}, {"waiting", "uac"}})));
    // The tool still runs once the prompt finishes, which shows that the helper was left alive
    // after the reply.
    EXPECT_TRUE(wait_for(dir_ / "cmd", 20s));
}

// flushDns as its fixture exits, is ended by a signal or hangs.
TEST_F(Tools, FlushDnsOutcomes) {
    // The last row kills its own shell with signal 9. The reported number is 0x80000000 + 9 read
    // as a signed 32-bit value: 9 - 2147483648 = -2147483639.
    const struct {
        std::string body;
        std::string error;  // empty: done
    } rows[] = {
        {"exit 0", ""},
        {"exit 1",
         "Windows allows only an administrator to flush the DNS cache; use an installed Host, or run Pellwin as "
         "administrator"},
        {"exit 2", "The tool reported an error (exit 2)"},
        {"kill -9 $$", "The tool reported an error (exit -2147483639)"},
    };
    for (const auto& row : rows) {
        program(system_ / "ipconfig.exe", "ipconfig", row.body);
        auto r = run_tool(ToolName::FlushDns);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(*r, json::Value(json::object({{"done", true}})));
            // Read without waiting, because this tool is run to its end before the answer; hence
            // "done" here and not "started".
            EXPECT_EQ(read("ipconfig"), "/flushdns\n");
        } else {
            ASSERT_FALSE(r) << row.body;
            EXPECT_EQ(r.error().message(), row.error);
        }
    }
    // Past its 20 seconds (a clock that runs fast) it is ended.
    program(system_ / "ipconfig.exe", "ipconfig", "exec /bin/sleep 1000");
    ToolSettings fast;
    // Shared by pointer, so copies of the clock function go on advancing the same time.
    auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // Each reading moves the clock 7 s on, so three readings after the first make 21 s and pass
    // the limit without a real wait.
    fast.now = [t] { return *t += 7s; };
    auto r = run_tool(ToolName::FlushDns, fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The tool did not finish in time");
}

TEST_F(Tools, TestPageOfTheDefaultPrinter) {
    program(system_ / "rundll32.exe", "rundll32");
    // The home folder has no lpoptions yet, so there is no printer name to pass on.
    EXPECT_EQ(run_tool(ToolName::PrintTestPage).error().message(), "No default printer is set on the remote computer");
    fs::create_directories(home_ / ".cups");
    test::write_text_file(home_ / ".cups/lpoptions", "Dest Other\nDefault Office_Laser media=a4\n");
    auto r = run_tool(ToolName::PrintTestPage);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, json::Value(json::object({{"started", true}, {"printer", "Office_Laser"}})));
    ASSERT_TRUE(wait_for(dir_ / "rundll32"));
    // The name ends at the first space, so "media=a4" is not part of the argument.
    EXPECT_EQ(read("rundll32"), "printui.dll,PrintUIEntry\n/k\n/n\nOffice_Laser\n");

    // Cleared so that its absence further down can prove that nothing was started.
    fs::remove(dir_ / "rundll32");
    // A double quote in the name would break the quoting of the command line, so it is refused
    // before the program runs.
    test::write_text_file(home_ / ".cups/lpoptions", "Default Bad\"Name\n");
    EXPECT_EQ(run_tool(ToolName::PrintTestPage).error().message(),
              "The default printer name cannot be used for a test page");
    // Starting is asynchronous; the pause gives a wrongly started program time to leave its
    // record.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(dir_ / "rundll32"));
}

TEST(CreationTime, TheBirthTimeWhereKeptElseTheChangeTime) {
    struct ::statx st {};
    st.stx_btime.tv_sec = 100;
    st.stx_ctime.tv_sec = 200;
    // Both times are filled in throughout, so the mask alone decides which is used. With the birth
    // time bit the result is based on 100 s, and without it on 200 s, at 10000000 units a second.
    st.stx_mask = STATX_BASIC_STATS | STATX_BTIME;
    EXPECT_EQ(creation_time(st), 116444736000000000LL + 100 * 10000000LL);
    st.stx_mask = STATX_BASIC_STATS;
    EXPECT_EQ(creation_time(st), 116444736000000000LL + 200 * 10000000LL);
}

// Sets the access and write times back. The change time cannot be set this way and becomes the
// present moment, which is why the tree test takes its cutoff after all the files are made.
void age(const fs::path& file, std::int64_t seconds_ago) {
    // The first entry is the access time and the second the write time.
    const timespec t[2] = {{std::time(nullptr) - seconds_ago, 0}, {std::time(nullptr) - seconds_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ClearTemp, ARealTree) {
    test::TempDir dir;
    const fs::path temp = dir / "temp";
    const fs::path outside = dir / "outside.txt";
    fs::create_directories(temp / "sub");
    test::write_text_file(outside, "keep");
    age(outside, 90000);
    // The target is old enough to be deleted, so following the link would remove a file outside
    // the folder.
    fs::create_symlink(outside, temp / "link");
    test::write_text_file(temp / "old.txt", "12345");
    age(temp / "old.txt", 90000);
    test::write_text_file(temp / "readonly.txt", "abc");
    age(temp / "readonly.txt", 90000);
    // Made read-only after it was written; clearing is still expected to remove it.
    fs::permissions(temp / "readonly.txt", fs::perms::owner_read);
    test::write_text_file(temp / "sub" / "old.bin", "xy");
    age(temp / "sub" / "old.bin", 90000);
    test::write_text_file(temp / "written.txt", "new");  // written after the cutoff below
    // 33 nested folders with an old file in each: the deepest walked is 31 levels down.
    fs::path deep = temp;
    // Each level adds a one-byte file, so the number of files removed and the bytes they held both
    // show how deep the walk went.
    for (int level = 1; level <= 33; ++level) {
        deep /= "d";
        fs::create_directories(deep);
        test::write_text_file(deep / "f", "z");
        age(deep / "f", 90000);
    }
    // The cutoff falls after everything was created: creation times (or change
    // times where the file system keeps none) are all older; "written.txt" is written after it.
    std::this_thread::sleep_for(20ms);
    const FileTime cutoff = file_time_now();
    // The pauses on both sides of the cutoff keep file times with coarse steps from landing on the
    // wrong side of it.
    std::this_thread::sleep_for(20ms);
    test::write_text_file(temp / "written.txt", "newer");
    auto r = clear_temp(temp, cutoff, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(r) << r.error().chain();
    // The three are old.txt, readonly.txt and old.bin; the other 31 are the files on levels 1 to
    // 31. Their sizes of 5, 3 and 2 bytes plus 31 single bytes give the total below.
    EXPECT_EQ(r->files, 3U + 31U);
    EXPECT_EQ(r->bytes, 5U + 3U + 2U + 31U);
    // The link, the new file and the folders below the depth limit all stay, but they count
    // neither as skipped nor as making the result partial.
    EXPECT_EQ(r->skipped, 0U);
    EXPECT_FALSE(r->partial);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(temp / "link"));
    EXPECT_TRUE(fs::exists(temp / "written.txt"));
    EXPECT_FALSE(fs::exists(temp / "readonly.txt"));
    fs::path level31 = temp;
    for (int level = 1; level <= 31; ++level) level31 /= "d";
    EXPECT_FALSE(fs::exists(level31 / "f"));
    EXPECT_TRUE(fs::exists(level31 / "d" / "f"));  // level 32 is left alone
}

TEST(ClearTemp, StopsAfterItsEntryLimitAndRefusesARoot) {
    test::TempDir dir;
    const fs::path temp = dir / "many";
    fs::create_directories(temp);
    // Enough entries to pass the walk's limit. The files are empty, as only their number matters.
    for (int i = 0; i < 200001; ++i) {
        const int fd = ::open((temp / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Nothing is old enough to go: the walk is only counted.
    auto r = clear_temp(temp, 0, std::chrono::steady_clock::now() + 600s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->partial);
    EXPECT_EQ(r->files, 0U);
    // A passed deadline stops it too.
    auto late = clear_temp(temp, 0, std::chrono::steady_clock::now() - 1s);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->partial);
    // The root, a relative path and a missing folder are all refused with one message before
    // anything is walked.
    for (const char* bad : {"/", "relative", "/no/such/folder"}) {
        EXPECT_EQ(clear_temp(bad, 0, std::chrono::steady_clock::now() + 1s).error().message(),
                  "The temporary folder is not available");
    }
}

TEST_F(Tools, CommandPromptOpensItsWindowOnTheDisplay) {
    std::string display;
    // The display's name comes back through the second argument. A machine where Xvfb cannot start
    // skips the test instead of failing it.
    auto x = testing::start_xvfb(dir_.path(), display);
    if (!x) GTEST_SKIP() << "Xvfb could not start: " << x.error().chain();
    const ScopedEnv env("DISPLAY", display);
    const fs::path pid_file = dir_ / "console.pid";
    // The script notes its process number and then uses exec, so xmessage keeps that number and
    // the kill at the end reaches the window itself.
    program(system_ / "cmd.exe", "cmd",
            "echo $$ > " + pid_file.string() + "\nexec /usr/bin/xmessage -name velmora-console console");
    auto r = run_tool(ToolName::CommandPrompt);
    ASSERT_TRUE(r) << r.error().chain();
    bool shown = false;
    // Looks up to 500 times with 20 ms between looks, since the window appears some time after
    // run_tool has returned.
    for (int i = 0; i < 500 && !shown; ++i) {
        const auto tree = test::run_process({"/usr/bin/xwininfo", "-display", display, "-root", "-tree"});
        shown = tree.out.find("velmora-console") != std::string::npos;
        if (!shown) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(shown);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    // The check for a positive number matters: kill with 0 or a negative number would signal a
    // whole process group.
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace
}  // namespace velmora::tools
