// The service's own tools on real processes, a supervised service manager and
// temporary profile trees given as the profile list.

#include "host/manage/tool_command.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "engine/json/json.hpp"
#include "engine/process/child.hpp"
#include "platform/os/account.hpp"
#include "platform/os/process.hpp"
#include "platform/services/supervisor.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;
using commands::RunOutcome;
using commands::ToolRequest;

// The outcome as the server would read it, notify aside (which must stay false here).
std::string body(const RunOutcome& o) {
    EXPECT_FALSE(o.notify);
    return json::to_text(commands::run_result_body(o, nullptr));
}
std::string done_body(std::string_view tool_result) {
    return R"({"exitCode":null,"finalBytes":0,"outputDropped":0,"reason":null,"reasonCode":null,"state":"done",)"
           R"("timedOut":false,"toolResult":)" +
           std::string(tool_result) + "}";
}
std::string failed_body(std::string_view reason, std::string_view code = "other", bool timed_out = false) {
    return R"({"exitCode":null,"finalBytes":0,"outputDropped":0,"reason":")" + std::string(reason) +
           R"(","reasonCode":")" + std::string(code) + R"(","state":"failed","timedOut":)" +
           (timed_out ? "true" : "false") + R"(,"toolResult":null})";
}
const std::string kCancelledBody =
    R"({"exitCode":null,"finalBytes":0,"outputDropped":0,"reason":"Stopped on this PC: remote access was paused or )"
    R"(the client's policy changed","reasonCode":"cancelled","state":"cancelled","timedOut":false,"toolResult":null})";
const std::string kTimedOutBody = failed_body("The run's timeout passed before any change was made", "timeout", true);

// A check that answers `answer` and counts how often it was asked.
struct CountedCheck {
    StopAnswer answer = StopAnswer::go_on;
    std::shared_ptr<int> asked = std::make_shared<int>(0);
    StopCheck check() const {
        return [answer = answer, asked = asked] {
            ++*asked;
            return answer;
        };
    }
};

process::Process start_sleeper() {
    process::Child child;
    child.program = "/bin/sleep";
    child.arguments = {"30"};
    auto p = process::Process::start(child);
    if (!p) throw std::runtime_error(p.error().chain());
    return std::move(*p);
}

bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// ---- The pieces of the shell history that need no files.

TEST(ToolCommandProfiles, OnlyPeoplesSubkeysCount) {
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"S-1-5-21-1-2-3-1000", true},
        {"S-1-12-1-5-6-7-8", true},
        {"S-1-5-21-", true},
        {"S-1-5-21", false},  // no hyphen after the prefix
        {"S-1-12-1", false},
        {"S-1-5-210-1", false},
        {"S-1-5-18", false},
        {"S-1-5-19", false},
        {"S-1-5-32-544", false},
        {"s-1-5-21-1-2-3-1000", false},  // compared byte for byte
        {"S-1-5-21-1-2-3-1000.bak", false},
        {"S-1-12-1-5.bak", false},
        {"S-1-5-21-1-2-3-1000.BAK", true},
        {"S-1-5-21-1-2-3-1000.bak.x", true},
        {"", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_profile_subkey(name), want) << name;
}

TEST(ToolCommandProfiles, TheDriveIsPutInAndThePersonNamedAfterTheLastComponent) {
    struct Case {
        std::string_view image;
        std::optional<std::string> drive;
        std::string folder;
        std::string user;
    };
    const std::string sid = "S-1-5-21-1-2-3-1000";
    const std::vector<Case> cases{
        // With no drive set the Windows default is put in; on Linux that path is relative
        // and names nothing, but the person is still named from it.
        {"%SystemDrive%/Users/ana", std::nullopt, "C:/Users/ana", "ana"},
        {"%SystemDrive%/Users/ana", "D:", "D:/Users/ana", "ana"},
        {"%SystemDrive%/Users/ana", "", "/Users/ana", "ana"},
        {"%SystemDrive%/a/%SystemDrive%", "/srv", "/srv/a//srv", "srv"},
        {"%systemdrive%/Users/ana", "D:", "%systemdrive%/Users/ana", "ana"},  // exact case only
        {"%SystemRoot%/Users/ana", "D:", "%SystemRoot%/Users/ana", "ana"},     // no other variable
        {"%SystemDrive", "D:", "%SystemDrive", "%SystemDrive"},
        {"/home/ana", std::nullopt, "/home/ana", "ana"},
        {"/home/ana/", std::nullopt, "/home/ana/", "ana"},
        {"/home/ana/.", std::nullopt, "/home/ana/.", "ana"},
        {"/", std::nullopt, "/", sid},
        {"/home/..", std::nullopt, "/home/..", sid},
        {"", std::nullopt, "", sid},
        {"/home/b\xFFo", std::nullopt, "/home/b\xFFo", "b\xEF\xBF\xBDo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(person_folder(c.image, sid, c.drive), (PersonFolder{c.folder, c.user})) << c.image;
    }
}

TEST(ToolCommandProfiles, TheDriveComesFromTheEnvironmentWhenItIsText) {
    {
        test::ScopedEnv unset("SystemDrive", std::nullopt);
        EXPECT_EQ(environment_system_drive(), std::nullopt);
    }
    {
        test::ScopedEnv set("SystemDrive", "D:");
        EXPECT_EQ(environment_system_drive(), "D:");
    }
    {
        test::ScopedEnv empty("SystemDrive", "");
        EXPECT_EQ(environment_system_drive(), "");
    }
    {
        test::ScopedEnv bad("SystemDrive", "D\xFF:");
        EXPECT_EQ(environment_system_drive(), std::nullopt);
    }
}

TEST(ToolCommandProfiles, TheShellLabelNamesTheHost) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"ConsoleHost_history.txt", "powershell"},
        {"Editor_history.txt", "powershell (Editor)"},
        {"_history.txt", "powershell ()"},
        {"ConsoleHost_history.txt_history.txt", "powershell"},  // taken off as often as it ends so
        {"consolehost_history.txt", "powershell (consolehost)"},
        {"Visual Studio Code Host_history.txt", "powershell (Visual Studio Code Host)"},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(history_shell_label(name), label) << name;
}

// ---- The shell history over profile trees.

class ToolCommandHistory : public ::testing::Test {
protected:
    void SetUp() override {
        // Root's SID is a system one, so files of the test's own people belong to another uid.
        if (::geteuid() == 0) person_uid = 4242;
        else person_uid = ::geteuid();
        sid = os::account_sid(person_uid);
    }

    // A home with its history folder below, the history files written into it.
    fs::path home(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {}) {
        const fs::path h = root.path() / "home" / name;
        fs::create_directories(history_folder(h));
        for (const auto& [file, text] : files) write(history_folder(h) / file, text);
        own(h);
        return h;
    }
    static fs::path history_folder(const fs::path& home) { return home / ".local/share/powershell/PSReadLine"; }
    void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        own(path);
    }
    void own(const fs::path& path) const {
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(path.c_str(), person_uid, person_uid), 0) << path;
        }
    }

    RunOutcome run(std::vector<os::ProfileEntry> profiles, std::optional<std::string> drive = std::nullopt) {
        ToolPlatform platform{.services = services};
        platform.profiles = [profiles = std::move(profiles)]() -> Result<std::vector<os::ProfileEntry>> {
            return profiles;
        };
        platform.system_drive = [drive] { return drive; };
        CountedCheck never;
        RunOutcome o = run_tool_command(commands::ShellHistoryTool{}, never.check(), platform);
        EXPECT_EQ(*never.asked, 0) << "the history never asks the stop check";
        return o;
    }

    test::TempDir root;
    platform::SupervisedServiceManager services;
    std::uint32_t person_uid = 0;
    std::string sid;
};

std::string entry(std::string_view user, std::string_view shell, std::string_view lines) {
    return R"({"lines":[)" + std::string(lines) + R"(],"redacted":0,"shell":")" + std::string(shell) +
           R"(","truncated":false,"user":")" + std::string(user) + R"("})";
}
std::string skipped(std::string_view user, std::string_view shell, std::string_view reason) {
    return R"({"shell":")" + std::string(shell) + R"(","skipped":")" + std::string(reason) + R"(","user":")" +
           std::string(user) + R"("})";
}
std::string link_skipped(std::string_view user) { return skipped(user, "powershell", "A folder on the way is a link"); }
std::string people(const std::vector<std::string>& entries) {
    std::string out = R"({"people":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? "," : "") + entries[i];
    return out + "]}";
}

TEST_F(ToolCommandHistory, TheFoldersOnTheWayMustBePlainFolders) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& home)> spoil;
        std::string want;
    };
    const std::vector<Case> cases{
        {"untouched", [](const fs::path&) {}, people({entry("ana", "powershell", R"("Get-Date")")})},
        {"PSReadLine a link to a folder with histories",
         [this](const fs::path& h) {
             const fs::path elsewhere = root.path() / "elsewhere";
             fs::create_directories(elsewhere);
             write(elsewhere / "ConsoleHost_history.txt", "Get-Secret\n");
             fs::rename(history_folder(h), root.path() / "moved");
             fs::create_directory_symlink(elsewhere, history_folder(h));
         },
         people({link_skipped("ana")})},
        {".local a link",
         [this](const fs::path& h) {
             fs::rename(h / ".local", root.path() / "local");
             fs::create_directory_symlink(root.path() / "local", h / ".local");
         },
         people({link_skipped("ana")})},
        {"a dangling link on the way",
         [](const fs::path& h) {
             fs::remove_all(h / ".local/share/powershell");
             fs::create_directory_symlink("/nonexistent", h / ".local/share/powershell");
         },
         people({link_skipped("ana")})},
        {"a file in place of share",
         [this](const fs::path& h) {
             fs::remove_all(h / ".local/share");
             write(h / ".local/share", "");
         },
         people({link_skipped("ana")})},
        {"a file in place of PSReadLine",
         [this](const fs::path& h) {
             fs::remove_all(history_folder(h));
             write(history_folder(h), "Get-Date\n");
         },
         people({link_skipped("ana")})},
        {"powershell missing", [](const fs::path& h) { fs::remove_all(h / ".local/share/powershell"); }, people({})},
        {".local missing", [](const fs::path& h) { fs::remove_all(h / ".local"); }, people({})},
        {"the profile folder missing", [](const fs::path& h) { fs::remove_all(h); }, people({})},
        {"the profile folder a link to a complete profile",
         [this](const fs::path& h) {
             fs::rename(h, root.path() / "real-ana");
             fs::create_directory_symlink(root.path() / "real-ana", h);
         },
         people({})},
        {"the profile folder a file",
         [this](const fs::path& h) {
             fs::remove_all(h);
             write(h, "");
         },
         people({})},
        {"an empty history folder",
         [](const fs::path& h) { fs::remove(history_folder(h) / "ConsoleHost_history.txt"); }, people({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "home");
        fs::remove_all(root.path() / "elsewhere");
        fs::remove_all(root.path() / "moved");
        fs::remove_all(root.path() / "local");
        fs::remove_all(root.path() / "real-ana");
        const fs::path h = home("ana", {{"ConsoleHost_history.txt", "Get-Date\n"}});
        c.spoil(h);
        EXPECT_EQ(body(run({{sid, h.string()}})), done_body(c.want));
    }
}

TEST_F(ToolCommandHistory, TheFirstFiveHistoriesByNameAreRead) {
    // Written out of order, so directory order alone would not give the answer.
    const fs::path h = home("ana", {{"F_history.txt", "f\n"},
                                    {"B_history.txt", "b\n"},
                                    {"E_history.txt", "e\n"},
                                    {"A_history.txt", "a\n"},
                                    {"D_history.txt", "d\n"},
                                    {"C_history.txt", "c\n"}});
    EXPECT_EQ(body(run({{sid, h.string()}})),
              done_body(people({entry("ana", "powershell (A)", R"("a")"), entry("ana", "powershell (B)", R"("b")"),
                                entry("ana", "powershell (C)", R"("c")"), entry("ana", "powershell (D)", R"("d")"),
                                entry("ana", "powershell (E)", R"("e")")})));
}

TEST_F(ToolCommandHistory, EachFileIsLabelledByItsHostAndOthersAreLeftAlone) {
    const fs::path h = home("ana", {{"Editor_history.txt", "Get-Item\n"},
                                    {"_history.txt", "Get-Host\n"},
                                    {"ConsoleHost_history.txt", "Get-Date\n"},
                                    {"history.txt", "no\n"},
                                    {"ConsoleHost_history.TXT", "no\n"},
                                    {"ConsoleHost_history.txt.bak", "no\n"},
                                    {"history_txt", "no\n"}});
    fs::create_directory(history_folder(h) / "Dir_history.txt");
    // Byte order: "C" < "D" < "E" < "_".
    EXPECT_EQ(body(run({{sid, h.string()}})),
              done_body(people({entry("ana", "powershell", R"("Get-Date")"),
                                skipped("ana", "powershell (Dir)", "Not a plain file"),
                                entry("ana", "powershell (Editor)", R"("Get-Item")"),
                                entry("ana", "powershell ()", R"("Get-Host")")})));
}

TEST_F(ToolCommandHistory, OnlyPeoplesProfilesAreLookedAtInTheListsOrder) {
    const fs::path ana = home("ana", {{"ConsoleHost_history.txt", "Get-Date\n"}});
    const fs::path bo = home("bo", {{"ConsoleHost_history.txt", "Get-Item\n"}});
    const std::string system_only = people({});
    struct Case {
        std::string name;
        std::vector<os::ProfileEntry> profiles;
        std::string want;
    };
    const std::vector<Case> cases{
        {"only system profiles",
         {{"S-1-5-18", ana.string()}, {"S-1-5-19", ana.string()}, {"S-1-5-20", bo.string()}},
         system_only},
        {"a backup subkey", {{sid + ".bak", ana.string()}}, system_only},
        {"no profile folder value", {{sid, std::nullopt}}, system_only},
        {"the list's order, not the names'",
         {{sid, bo.string()}, {"S-1-5-18", ana.string()}, {sid, ana.string()}},
         people({entry("bo", "powershell", R"("Get-Item")"), entry("ana", "powershell", R"("Get-Date")")})},
        {"an Entra ID subkey, owned by nobody it names",
         {{"S-1-12-1-1-2-3-4", ana.string()}},
         people({skipped("ana", "powershell", "Not owned by this person")})},
        {"another account's SID",
         {{os::account_sid(person_uid + 1), ana.string()}},
         people({skipped("ana", "powershell", "Not owned by this person")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(body(run(c.profiles)), done_body(c.want));
    }
}

TEST_F(ToolCommandHistory, OnlyTheFirst200SubkeysAreLookedAt) {
    const fs::path ana = home("ana", {{"ConsoleHost_history.txt", "Get-Date\n"}});
    std::vector<os::ProfileEntry> profiles(199, os::ProfileEntry{"S-1-5-18", "/"});
    profiles.push_back({sid, ana.string()});
    EXPECT_EQ(body(run(profiles)), done_body(people({entry("ana", "powershell", R"("Get-Date")")})));
    profiles.insert(profiles.begin(), os::ProfileEntry{"S-1-5-18", "/"});
    EXPECT_EQ(body(run(profiles)), done_body(people({})));
}

TEST_F(ToolCommandHistory, TheDriveIsPutIntoTheProfileFolder) {
    const fs::path ana = home("ana", {{"ConsoleHost_history.txt", "Get-Date\n"}});
    const std::string want = done_body(people({entry("ana", "powershell", R"("Get-Date")")}));
    EXPECT_EQ(body(run({{sid, "%SystemDrive%/home/ana"}}, root.path().string())), want);
    // The lookup in place is the service's environment.
    test::ScopedEnv drive("SystemDrive", root.path().string());
    ToolPlatform platform{.services = services};
    platform.profiles = [this]() -> Result<std::vector<os::ProfileEntry>> {
        return std::vector<os::ProfileEntry>{{sid, "%SystemDrive%/home/ana"}};
    };
    EXPECT_EQ(body(run_tool_command(commands::ShellHistoryTool{}, CountedCheck{}.check(), platform)), want);
}

TEST_F(ToolCommandHistory, AListThatCannotBeOpenedFailsTheTool) {
    ToolPlatform platform{.services = services};
    platform.profiles = []() -> Result<std::vector<os::ProfileEntry>> {
        return fail("Access is denied. (0x80070005)");
    };
    EXPECT_EQ(body(run_tool_command(commands::ShellHistoryTool{}, CountedCheck{}.check(), platform)),
              failed_body("Access is denied. (0x80070005)"));
}

// ---- Ending a process and controlling a service.

TEST(ToolCommandChanges, AStopBeforeTheEndLeavesTheProcessRunning) {
    platform::SupervisedServiceManager services;
    const ToolPlatform platform{.services = services};
    process::Process child = start_sleeper();
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const commands::EndProcessTool tool{*process_start_time(pid), "sleep", pid};

    const std::vector<std::pair<StopAnswer, std::string>> stops{{StopAnswer::cancelled, kCancelledBody},
                                                                {StopAnswer::timed_out, kTimedOutBody}};
    for (const auto& [answer, want] : stops) {
        CountedCheck check{answer};
        EXPECT_EQ(body(run_tool_command(tool, check.check(), platform)), want);
        EXPECT_EQ(*check.asked, 1);
        EXPECT_TRUE(alive(pid));
    }
    // A refusal comes before the check is asked, with the refusal's own text.
    CountedCheck unasked{StopAnswer::cancelled};
    EXPECT_EQ(body(run_tool_command(commands::EndProcessTool{*process_start_time(pid), "bash", pid}, unasked.check(),
                                    platform)),
              failed_body("Process " + std::to_string(pid) + " is now a different program; refresh the list"));
    EXPECT_EQ(*unasked.asked, 0);
    EXPECT_TRUE(alive(pid));

    CountedCheck go;
    EXPECT_EQ(body(run_tool_command(tool, go.check(), platform)), done_body(R"({"ended":true})"));
    EXPECT_EQ(*go.asked, 1);
    EXPECT_FALSE(os::process_is_running(pid, std::nullopt));
}

class ToolCommandServices : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ServiceConfig config;
        config.display_name = "Tool sleeper";
        config.command_line = "/bin/sleep 1000";
        config.start_type = platform::StartType::manual;
        ASSERT_TRUE(services.create("tool-sleeper", config));
        config.display_name = "Tool idle";
        ASSERT_TRUE(services.create("tool-idle", config));
        ASSERT_TRUE(services.start("tool-sleeper"));
        auto status = services.query_status("tool-sleeper");
        ASSERT_TRUE(status);
        sleeper_pid = status->process_id;
        ASSERT_NE(sleeper_pid, 0u);
    }
    // The state the manager reports and the process it names.
    std::pair<platform::ServiceState, std::uint32_t> now(std::string_view name) {
        auto status = services.query_status(name);
        if (!status) return {platform::ServiceState::stopped, 0};
        return {status->state, status->process_id};
    }

    platform::SupervisedServiceManager services;
    std::uint32_t sleeper_pid = 0;
};

TEST_F(ToolCommandServices, AStopBeforeTheChangeLeavesTheServiceAsItWas) {
    const ToolPlatform platform{.services = services};
    const auto before_sleeper = now("tool-sleeper");
    const auto before_idle = now("tool-idle");
    ASSERT_EQ(before_idle.first, platform::ServiceState::stopped);
    struct Case {
        std::string name;
        commands::ServiceAction action;
        StopAnswer answer;
        std::string want;
    };
    const std::vector<Case> cases{
        {"tool-sleeper", commands::ServiceAction::stop, StopAnswer::cancelled, kCancelledBody},
        {"tool-sleeper", commands::ServiceAction::restart, StopAnswer::timed_out, kTimedOutBody},
        {"tool-idle", commands::ServiceAction::start, StopAnswer::cancelled, kCancelledBody},
        {"tool-idle", commands::ServiceAction::restart, StopAnswer::timed_out, kTimedOutBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.action)));
        CountedCheck check{c.answer};
        EXPECT_EQ(body(run_tool_command(commands::ServiceTool{c.name, c.action}, check.check(), platform)), c.want);
        EXPECT_EQ(*check.asked, 1);
        EXPECT_EQ(now("tool-sleeper"), before_sleeper);
        EXPECT_EQ(now("tool-idle"), before_idle);
        EXPECT_TRUE(alive(sleeper_pid));
    }
}

TEST_F(ToolCommandServices, RefusalsComeBeforeTheCheckAndAnAnswerIsTheResult) {
    const ToolPlatform platform{.services = services};
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"VelmoraHost", "Stopping Velmora would end this session"},
        {"tool-nothing", "No service with that name"},
    };
    for (const auto& [name, reason] : refusals) {
        CountedCheck unasked{StopAnswer::cancelled};
        EXPECT_EQ(body(run_tool_command(commands::ServiceTool{name, commands::ServiceAction::stop}, unasked.check(),
                                        platform)),
                  failed_body(reason))
            << name;
        EXPECT_EQ(*unasked.asked, 0) << name;
    }
    // Stopped already: the answer is the state it is in.
    CountedCheck go;
    EXPECT_EQ(body(run_tool_command(commands::ServiceTool{"tool-idle", commands::ServiceAction::stop}, go.check(),
                                    platform)),
              done_body(R"({"state":"stopped"})"));
    EXPECT_EQ(*go.asked, 1);
}

// ---- The listings and the refusal.

TEST(ToolCommandListings, ProcessesComeAsRowsWithTheirTotal) {
    platform::SupervisedServiceManager services;
    const ToolPlatform platform{.services = services};
    process::Process child = start_sleeper();
    CountedCheck never{StopAnswer::cancelled};
    const RunOutcome o = run_tool_command(commands::ProcessesTool{}, never.check(), platform);
    EXPECT_EQ(*never.asked, 0) << "a listing runs to its end";
    ASSERT_EQ(o.state, "done") << body(o);
    EXPECT_EQ(o.reason, std::nullopt);
    EXPECT_EQ(o.reason_code, std::nullopt);
    EXPECT_FALSE(o.timed_out);
    ASSERT_TRUE(o.tool_result);
    const json::Array* rows = o.tool_result->find("rows")->as_array();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(o.tool_result->find("total")->as_u64(), rows->size());
    EXPECT_EQ(*o.tool_result->find("truncated")->as_bool(), false);
    const auto mine = std::find_if(rows->begin(), rows->end(), [&](const json::Value& row) {
        return row.find("pid")->as_u64() == static_cast<std::uint64_t>(child.pid());
    });
    ASSERT_NE(mine, rows->end());
    EXPECT_EQ(*mine->find("name")->as_string(), "sleep");
}

TEST(ToolCommandListings, ServicesComeAsRowsWithTheirTotal) {
    platform::SupervisedServiceManager services;
    platform::ServiceConfig config;
    config.command_line = "/bin/true";
    config.start_type = platform::StartType::manual;
    config.display_name = "beta";
    ASSERT_TRUE(services.create("s1", config));
    config.display_name = "Alpha";
    ASSERT_TRUE(services.create("s2", config));
    const ToolPlatform platform{.services = services};
    CountedCheck never{StopAnswer::cancelled};
    EXPECT_EQ(body(run_tool_command(commands::ServicesTool{}, never.check(), platform)),
              done_body(R"({"rows":[{"displayName":"Alpha","name":"s2","pid":null,"startType":"manual",)"
                        R"("state":"stopped"},{"displayName":"beta","name":"s1","pid":null,"startType":"manual",)"
                        R"("state":"stopped"}],"total":2,"truncated":false})"));
    EXPECT_EQ(*never.asked, 0);
}

TEST(ToolCommandListings, FixStepsAreRefusedWhateverTheyAskFor) {
    platform::SupervisedServiceManager services;
    const ToolPlatform platform{.services = services};
    const std::vector<commands::FixStepsTool> asks{
        {},
        {{commands::FixStepsPermission::screen_recording, commands::FixStepsPermission::accessibility}, "Acme"},
    };
    for (const commands::FixStepsTool& ask : asks) {
        CountedCheck never;
        EXPECT_EQ(body(run_tool_command(ask, never.check(), platform)),
                  failed_body("Send fix steps is for Macs only"));
        EXPECT_EQ(*never.asked, 0);
    }
}

}  // namespace
}  // namespace velmora::manage
