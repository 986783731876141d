// The System folder's programs as the setup installs them with the Host, used where a technician
// uses them: console runs of the Command Prompt and of PowerShell, an MSI app's uninstall, a
// printer's test page on a cupsd of the test's own, the DNS cache flush and the tool consoles, all
// through a session of the installed Host and nothing planted in the System folder. A console
// starts only what it has a desktop program for: the log viewer's console opens Event Viewer and
// answers that Device Manager and Services are not installed, and without a terminal the Command
// Prompt and PowerShell are not installed while console runs go on. A Host update after the
// desktop program went takes its console away; the Host's removal takes them all. The consoles
// opened as administrator go through polkit's prompt, answered by an agent of the person's
// session, and open as root on the person's display.

#include "tests/host/installed_e2e/installed_setup.hpp"

#include <sys/stat.h>

#include "host/installer/system_folder.hpp"
#include "platform/system_folder/desktop_programs.hpp"
#include "support/process.hpp"
#include "tests/platform/support/cupsd.hpp"

namespace velmora::main::installed_e2e {
namespace {

using session::Command;

constexpr const char* kSystem = "/usr/lib/velmora/system";
constexpr const char* kProductCode = "{5e0a6a31-7c9b-4f1e-9d3a-0c2b8e4f6a17}";

class InstalledSystemFolder : public InstalledSetup {
protected:
    // dpkg writes its log there when a test removes a package inside.
    std::vector<std::string> machine_folders() const override { return {"/etc", "/var/lib", "/opt", "/usr", "/var/log"}; }

    // A management request's reply: its value, or its error as the text.
    static asio::awaitable<Result<json::Value>> manage(TestViewer& v, std::string id, manage::Request request) {
        const Command command = Command::Manage{id, std::move(request)};
        // Each awaitable is named before it is awaited: a temporary in a co_await expression is
        // destroyed twice by this compiler.
        auto sending = v.send(command);
        if (Status sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
        auto replying = v.message("manageResult", std::chrono::seconds(60));
        auto reply = co_await std::move(replying);
        if (!reply) co_return std::unexpected(reply.error());
        if (const json::Value* error = reply->find("error")) co_return fail(json::to_text(*error));
        co_return *reply->find("value");
    }
    static asio::awaitable<std::string> tool(TestViewer& v, tools::ToolName name) {
        const Command command = Command::RunTool{name};
        auto sending = v.send(command);
        if (Status sent = co_await std::move(sending); !sent) co_return "runTool: " + sent.error().chain();
        auto replying = v.message("toolResult", std::chrono::seconds(30));
        auto reply = co_await std::move(replying);
        if (!reply) co_return "runTool: " + reply.error().chain();
        if (const json::Value* error = reply->find("error")) co_return "error " + json::to_text(*error);
        co_return json::to_text(*reply->find("value"));
    }
    // The technician ends the session, and the Viewer reads until the Host has closed it.
    static asio::awaitable<void> end_session(TestViewer& v) {
        const session::Command end = session::Command::End{};
        auto ending = v.send(end);
        if (auto sent = co_await std::move(ending); sent) {
            auto reading = read_to_end(v);
            co_await std::move(reading);
        }
    }
    static asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
        asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // A console run of `text`, its output read page by page to the end; `cancel_when` read in
    // the output first cancels it.
    struct Run {
        std::string text;
        json::Value last;
        std::size_t pages = 0;
    };
    static asio::awaitable<Result<Run>> console(TestViewer& v, manage::Shell shell, std::string text,
                                                std::string cancel_when = {}) {
        manage::Request start{manage::op::CommandStart{shell, std::move(text), 120, std::nullopt}};
        auto starting = manage(v, "start", std::move(start));
        auto started = co_await std::move(starting);
        if (!started) co_return std::unexpected(started.error());
        const std::string id = *started->find("runId")->as_string();
        Run run;
        bool cancelled = false;
        for (int polls = 0; polls < 1200; ++polls) {
            manage::Request output{manage::op::CommandOutput{id, static_cast<std::uint32_t>(run.text.size())}};
            auto reading = manage(v, "output", std::move(output));
            auto page = co_await std::move(reading);
            if (!page) co_return std::unexpected(page.error());
            run.text += *page->find("text")->as_string();
            ++run.pages;
            run.last = *page;
            if (*page->find("done") == json::Value(true) && *page->find("more") == json::Value(false)) co_return run;
            if (!cancel_when.empty() && !cancelled && run.text.find(cancel_when) != std::string::npos) {
                manage::Request cancel{manage::op::CommandCancel{id}};
                auto cancelling = manage(v, "cancel", std::move(cancel));
                auto answer = co_await std::move(cancelling);
                if (!answer) co_return std::unexpected(answer.error());
                cancelled = true;
            }
            if (*page->find("more") == json::Value(false)) {
                auto waiting = pause(std::chrono::milliseconds(100));
                co_await std::move(waiting);
            }
        }
        co_return fail("the run never finished: " + run.text);
    }
    static std::string flags(const json::Value& page) {
        return "exit " + json::to_text(*page.find("exitCode")) + (*page.find("cancelled") == json::Value(true) ? " cancelled" : "") +
               (*page.find("truncated") == json::Value(true) ? " truncated" : "") +
               (*page.find("timedOut") == json::Value(true) ? " timed out" : "");
    }

    // The terminal programs (xterm) running under account `uid`, with the display and authority each has.
    struct Terminal {
        pid_t pid = 0;
        std::string display, authority;
    };
    std::vector<Terminal> terminals(uid_t uid) {
        std::vector<Terminal> out;
        for (const pid_t pid : processes_below(cgroup_, [&](uid_t owner, const std::string&) { return owner == uid; })) {
            std::error_code ec;
            const fs::path proc = "/proc/" + std::to_string(pid);
            if (fs::read_symlink(proc / "exe", ec) != "/usr/bin/xterm") continue;
            const std::string environ = velmora::test::read_text_file(proc / "environ");
            Terminal t{pid, {}, {}};
            for (std::size_t at = 0; at < environ.size();) {
                const std::size_t end = std::min(environ.find('\0', at), environ.size());
                const std::string_view entry(environ.data() + at, end - at);
                if (entry.starts_with("DISPLAY=")) t.display = entry.substr(8);
                if (entry.starts_with("XAUTHORITY=")) t.authority = entry.substr(11);
                at = end + 1;
            }
            out.push_back(std::move(t));
        }
        return out;
    }
    std::string journal_of(const std::string& unit) const {
        return systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-u", unit}).out;
    }

    // The processes of the user's running `name`, with the display each has.
    std::vector<std::pair<pid_t, std::string>> user_programs(const std::string& name) {
        std::vector<std::pair<pid_t, std::string>> out;
        for (const pid_t pid : processes_below(cgroup_, [&](uid_t owner, const std::string& line) {
                 return owner == kUser && line.starts_with(name + '\0');
             })) {
            std::string environ = velmora::test::read_text_file("/proc/" + std::to_string(pid) + "/environ");
            std::string display;
            for (std::size_t at = 0; at < environ.size();) {
                const std::size_t end = std::min(environ.find('\0', at), environ.size());
                if (environ.compare(at, 8, "DISPLAY=") == 0) display = environ.substr(at + 8, end - at - 8);
                at = end + 1;
            }
            out.emplace_back(pid, display);
        }
        return out;
    }
};

TEST_F(InstalledSystemFolder, ConsolesToolsUninstallsAndTheTestPageUseTheInstalledPrograms) {
    if (::access(testing::kCupsd, X_OK) != 0) GTEST_SKIP() << "cups-daemon is not installed";
    if (!fs::exists("/usr/bin/lxtask")) GTEST_SKIP() << "lxtask, the system monitor the test starts, is not installed";
    if (!fs::exists("/usr/bin/xlogo")) GTEST_SKIP() << "xlogo, the log viewer the test installs, is not installed (x11-apps)";
    auto cups = testing::TestCupsd::start(dir_.path() / "cups");
    ASSERT_TRUE(cups) << cups.error().chain();
    ASSERT_TRUE(testing::succeeded(cups->add_file_queue("Office")));
    // The machine's CUPS is the test's: its client configuration inside names the test's socket.
    fs::create_directories(systemd_->inside("/etc/cups"));
    test::write_text_file(systemd_->inside("/etc/cups/client.conf"), "ServerName " + cups->socket().string() + "\n");

    // A log viewer is installed: a program of the machine's under its name.
    if (!exists_inside("/usr/bin/gnome-logs")) {
        ASSERT_TRUE(shell("ln -s xlogo /usr/bin/gnome-logs").ok());
    }
    start_host();
    const fs::path policy = fs::path("/usr/share/polkit-1/actions") / installer::kElevatedConsolesPolicy;
    EXPECT_TRUE(exists_inside(policy));
    // The programs in the System folder, root's and for everyone to run; the system monitor's and
    // the log viewer's consoles are there since their programs are installed, control.exe is not.
    for (const char* program : {"cmd.exe", "WindowsPowerShell/v1.0/powershell.exe", "ipconfig.exe", "msiexec.exe",
                                "rundll32.exe", "bcdedit.exe", "Taskmgr.exe", "mmc.exe"}) {
        struct stat st{};
        ASSERT_EQ(::stat(systemd_->inside(fs::path(kSystem) / program).c_str(), &st), 0) << program;
        EXPECT_EQ(st.st_uid, 0u) << program;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << program;
    }
    for (const char* absent : {"tool-console", "control.exe"})
        EXPECT_FALSE(exists_inside(fs::path(kSystem) / absent)) << absent;
    // Every terminal the consoles would open, taken off the machine later.
    std::string no_terminal;
    for (const system_folder::DesktopProgram& terminal : system_folder::find_console_job("cmd.exe", "")->programs)
        for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"})
            no_terminal += " '" + std::string(folder) + "/" + std::string(terminal.name) + "'";

    const std::string session = ask_for_session(kElevatedEverything);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    std::vector<std::string> seen;
    std::vector<std::pair<pid_t, std::string>> monitors, log_viewers;
    const auto note = [&seen](const Result<Run>& run) {
        seen.push_back(run ? run->text.substr(0, 40) + "|" + std::to_string(run->text.size()) + "|" + flags(run->last)
                           : "error " + run.error().chain());
    };
    std::string long_text;
    for (int i = 1; i <= 100000; ++i) long_text += std::to_string(i) + "\n";
    std::string long_output;
    std::size_t long_pages = 0;
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto readying = v.message("ready");
            auto message = co_await std::move(readying);
            if (!message) co_return "ready: " + message.error().chain();
            auto echo_run = console(v, manage::Shell::cmd, "echo hello from ^\"cmd^\"");
            auto echo = co_await std::move(echo_run);
            note(echo);
            auto code_run = console(v, manage::Shell::cmd, "echo failing && exit 7");
            auto code = co_await std::move(code_run);
            note(code);
            auto lines_run = console(v, manage::Shell::cmd, "seq 1 100000");
            auto lines = co_await std::move(lines_run);
            if (lines) {
                long_output = lines->text;
                long_pages = lines->pages;
            }
            note(lines);
            auto stopped_run = console(v, manage::Shell::cmd, "echo waiting; sleep 600", "waiting");
            auto stopped = co_await std::move(stopped_run);
            note(stopped);
            auto ps_run = console(v, manage::Shell::power_shell, "echo \"from $0\" 'in' PowerShell; exit 3");
            auto ps = co_await std::move(ps_run);
            note(ps);

            // An MSI app's entry, as Windows Installer writes it, and its uninstall.
            const std::string key =
                std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProductCode;
            for (auto& [id, request] : std::vector<std::pair<std::string, manage::Request>>{
                     {"key", manage::Request{manage::op::RegistryCreateKey{key}}},
                     {"name", manage::Request{manage::op::RegistrySet{key, "DisplayName", manage::Sz{"Example App"}}}},
                     {"msi", manage::Request{manage::op::RegistrySet{key, "WindowsInstaller", manage::Dword{1}}}}}) {
                auto writing = manage(v, id, std::move(request));
                auto written = co_await std::move(writing);
                if (!written) co_return id + ": " + written.error().chain();
            }
            manage::Request uninstall{manage::op::AppUninstall{std::string("m64:") + kProductCode}};
            auto removing = manage(v, "remove", std::move(uninstall));
            auto removed = co_await std::move(removing);
            seen.push_back(removed ? json::to_text(*removed) : "error " + removed.error().chain());
            manage::Request test_page{manage::op::PrinterTestPage{"office"}};
            auto printing = manage(v, "page", std::move(test_page));
            auto page = co_await std::move(printing);
            seen.push_back(page ? json::to_text(*page) : "error " + page.error().chain());

            // No caching resolver runs in the namespaces.
            {
                auto running = tool(v, tools::ToolName::FlushDns);
                seen.push_back(co_await std::move(running));
            }
            {
                auto running = tool(v, tools::ToolName::TaskManager);
                seen.push_back(co_await std::move(running));
            }
            if (!NamespacedSystemd::eventually(20s, [&] { return !user_programs("/usr/bin/lxtask").empty(); }))
                co_return "the system monitor never started";
            monitors = user_programs("/usr/bin/lxtask");
            for (const auto& [pid, display] : monitors) ::kill(pid, SIGTERM);
            // The log viewer's console opens Event Viewer, and has nothing for Device Manager or Services.
            for (const tools::ToolName t : {tools::ToolName::EventViewer, tools::ToolName::DeviceManager,
                                            tools::ToolName::Services}) {
                auto running = tool(v, t);
                seen.push_back(co_await std::move(running));
            }
            if (!NamespacedSystemd::eventually(20s, [&] { return !user_programs("/usr/bin/gnome-logs").empty(); }))
                co_return "the log viewer never started";
            log_viewers = user_programs("/usr/bin/gnome-logs");
            for (const auto& [pid, display] : log_viewers) ::kill(pid, SIGTERM);

            // No terminal is left: the consoles' tools are not installed, console runs go on.
            const auto terminals_gone = shell("rm -f" + no_terminal);
            if (!terminals_gone.ok()) co_return "rm -f" + no_terminal + ": " + terminals_gone.err;
            for (const tools::ToolName t : {tools::ToolName::CommandPrompt, tools::ToolName::PowerShell}) {
                auto running = tool(v, t);
                seen.push_back(co_await std::move(running));
            }
            auto still_run = console(v, manage::Shell::cmd, "echo runs without a terminal");
            auto still = co_await std::move(still_run);
            note(still);

            // The system monitor goes, and the Host's update (its setup's --install-service again)
            // takes its console away.
            const auto gone = systemd_->enter({"/usr/bin/dpkg", "--remove", "lxtask"});
            if (gone.exit_code != 0) co_return "dpkg --remove lxtask: " + gone.err;
            const auto updated = systemd_->enter({kInstalledProgram, "--install-service"});
            if (updated.exit_code != 0) co_return "--install-service: " + updated.err;
            {
                auto running = tool(v, tools::ToolName::TaskManager);
                seen.push_back(co_await std::move(running));
            }

            auto ending = end_session(v);
            co_await std::move(ending);
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "") << listing(events(session));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "hello from \"cmd\"\n|17|exit 0",
                        "failing\n|8|exit 7",
                        long_text.substr(0, 40) + "|" + std::to_string(long_text.size()) + "|exit 0",
                        // Ctrl+C: the cancel ends the run and what it started.
                        "waiting\n|8|exit 1 cancelled",
                        "from /bin/sh in PowerShell\n|27|exit 3",
                        R"({"exitCode":1605,"restartRequired":false,"success":true})",
                        R"({"printer":"office"})",
                        R"j(error "The tool reported an error (exit 2)")j",
                        R"({"started":true})",
                        R"({"started":true})",
                        // The service hands on the worker's answers as the worker's.
                        R"(error "Desktop worker: This tool is not installed on the remote computer")",
                        R"(error "Desktop worker: This tool is not installed on the remote computer")",
                        R"(error "Desktop worker: This tool is not installed on the remote computer")",
                        R"(error "Desktop worker: This tool is not installed on the remote computer")",
                        "runs without a terminal\n|24|exit 0",
                        R"(error "Desktop worker: This tool is not installed on the remote computer")",
                    }));
    EXPECT_EQ(long_output, long_text);
    EXPECT_GT(long_pages, long_text.size() / 32768) << "a page holds at most 32768 bytes";
    // The system monitor ran as the person at the PC, on their display.
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].second, display_);
    ASSERT_EQ(log_viewers.size(), 1u);
    EXPECT_EQ(log_viewers[0].second, display_);
    EXPECT_FALSE(exists_inside(fs::path(kSystem) / "Taskmgr.exe"));
    // The test page went to the printer.
    EXPECT_TRUE(NamespacedSystemd::eventually(15s, [&] {
        const fs::path out = cups->output_of("Office");
        return fs::exists(out) && test::read_text_file(out).find("(Printer: Office)") != std::string::npos;
    })) << cups->errors();
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(session), "session.ended"); }))
        << listing(events(session));
    expect_nothing_left();

    const auto stopped = systemd_->enter({kInstalledProgram, "--stop-service"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    const auto removed = systemd_->enter({kInstalledProgram, "--remove-service"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_FALSE(exists_inside("/usr/lib/velmora")) << shell("ls -laR /usr/lib/velmora").out;
    // The elevated consoles' actions go with them; polkit's own stay.
    EXPECT_FALSE(exists_inside(policy));
    EXPECT_TRUE(exists_inside("/usr/share/polkit-1/actions/org.freedesktop.policykit.policy"));
}

// The Command Prompt and PowerShell opened as administrator, as the installed Host's worker opens
// them through pkexec: polkitd runs in the namespaces with the actions the Host installed, and a
// polkit agent of the person's session (velmora-test-polkit-agent) answers its prompts as the
// test tells it. A dismissed prompt and a refusal are told as such; a prompt still open after the
// launch wait answers "waiting" for it, and once allowed the console opens as root on the
// person's display, with their display's authority; the Command Prompt opened as the person
// opens there as the person.
TEST_F(InstalledSystemFolder, ConsolesOpenedAsAdministratorAskPolkitAndOpenOnThePersonsDisplay) {
    for (const char* needed : {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/xterm"})
        if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not installed (packages pkexec, polkitd and xterm)";
    // The person signs in with a shell, which their terminal runs.
    ASSERT_TRUE(shell("sed -i 's|^\\(worker-test:.*:\\)/usr/sbin/nologin$|\\1/bin/sh|' /etc/passwd").ok());
    start_host();
    const std::string policy = test::read_text_file(
        systemd_->inside("/usr/share/polkit-1/actions/" + std::string(installer::kElevatedConsolesPolicy)));
    ASSERT_NE(policy.find(std::string(">") + kSystem + "/cmd.exe</annotate>"), std::string::npos) << policy;
    const auto polkit = systemd_->systemctl({"start", "polkit.service"});
    ASSERT_EQ(polkit.exit_code, 0) << polkit.err << journal_of("polkit.service");

    const fs::path answers = dir_.path() / "answers";
    ASSERT_EQ(::mkfifo(answers.c_str(), 0600), 0);
    const auto tell = [&](const std::string& answer) {
        std::ofstream(answers) << answer << "\n";
    };
    const fs::path agent_log = dir_.path() / "polkit-agent.log";
    const std::string script = std::string("import os, sys\n") + std::string(kIntoSessionScope) +
                               "into_session_scope(sys.argv[1])\nos.execv(sys.argv[2], sys.argv[2:])\n";
    auto agent = testing::Daemon::start(
        systemd_->entering({velmora::test::python(), "-c", script, session_scope().string(),
                            std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-polkit-agent", std::string(kSessionId),
                            answers.string()}),
        {"PATH=/usr/bin:/bin"}, agent_log);
    ASSERT_TRUE(agent) << agent.error().chain();
    const auto agent_said = [&](const std::string& line) {
        return ("\n" + test::read_text_file(agent_log)).find("\n" + line + "\n") != std::string::npos;
    };
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return agent_said("registered"); }))
        << test::read_text_file(agent_log) << journal_of("polkit.service");

    const std::string session = ask_for_session(kElevatedEverything);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    std::vector<std::string> seen;
    std::vector<Terminal> as_root, as_person;
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto readying = v.message("ready");
            auto message = co_await std::move(readying);
            if (!message) co_return "ready: " + message.error().chain();
            tell("dismiss");
            {
                auto running = tool(v, tools::ToolName::CommandPromptAdmin);
                seen.push_back(co_await std::move(running));
            }
            tell("refuse");
            {
                auto running = tool(v, tools::ToolName::PowerShellAdmin);
                seen.push_back(co_await std::move(running));
            }
            // Unanswered for longer than the launch waits; then allowed.
            {
                auto running = tool(v, tools::ToolName::CommandPromptAdmin);
                seen.push_back(co_await std::move(running));
            }
            tell("allow");
            if (!NamespacedSystemd::eventually(30s, [&] { return !terminals(0).empty(); }))
                co_return "no terminal opened as root; the agent: " + test::read_text_file(agent_log);
            as_root = terminals(0);
            for (const Terminal& t : as_root) ::kill(t.pid, SIGTERM);
            {
                auto running = tool(v, tools::ToolName::CommandPrompt);
                seen.push_back(co_await std::move(running));
            }
            if (!NamespacedSystemd::eventually(30s, [&] { return !terminals(kUser).empty(); }))
                co_return "no terminal opened as the person";
            as_person = terminals(kUser);
            for (const Terminal& t : as_person) ::kill(t.pid, SIGTERM);
            auto ending = end_session(v);
            co_await std::move(ending);
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "") << listing(events(session)) << test::read_text_file(agent_log);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(error "Desktop worker: The Windows administrator prompt was cancelled")",
                        R"(error "Desktop worker: Windows could not start the tool: the administrator prompt ended with exit 127")",
                        R"({"started":true,"waiting":"uac"})",
                        R"({"started":true})",
                    }))
        << test::read_text_file(agent_log);
    // A program of the person's own asks pkexec for the Command Prompt with a command of its
    // choosing, as any program of theirs may.
    tell("dismiss");
    std::vector<std::string> asking{velmora::test::python(), "-c", script, session_scope().string()};
    // pkexec asks about its parent, which is the person's shell here.
    for (std::string& a : user_command({"/bin/sh", "-c", "/usr/bin/pkexec \"$@\"; exit $?", "sh",
                                        std::string(kSystem) + "/cmd.exe", "/c", "id > /tmp/by-the-person"}))
        asking.push_back(std::move(a));
    const auto asked = systemd_->enter(std::move(asking));
    EXPECT_EQ(asked.exit_code, 126) << asked.out << asked.err;
    // The prompts were polkit's for our actions, with their own messages, each naming the command
    // line that would run: the administrator sees what they allow.
    const std::string prompts = test::read_text_file(agent_log);
    EXPECT_NE(prompts.find("prompt com.velmora.host.command-prompt-admin\tAuthentication is needed to run the "
                           "Command Prompt as administrator: " + std::string(kSystem) + "/cmd.exe\ndismissed\n"),
              std::string::npos)
        << prompts;
    EXPECT_NE(prompts.find("prompt com.velmora.host.powershell-admin\tAuthentication is needed to run PowerShell "
                           "as administrator: " + std::string(kSystem) + "/WindowsPowerShell/v1.0/powershell.exe\nrefused\n"),
              std::string::npos)
        << prompts;
    EXPECT_NE(prompts.find("prompt com.velmora.host.command-prompt-admin\tAuthentication is needed to run the "
                           "Command Prompt as administrator: " + std::string(kSystem) + "/cmd.exe /c id > /tmp/by-the-person\n"
                           "dismissed\n"),
              std::string::npos)
        << prompts;
    // The console opened as administrator runs as root on the person's display, with the
    // authority pkexec gives it from the person's home; the person's own runs as they do.
    ASSERT_EQ(as_root.size(), 1u);
    EXPECT_EQ(as_root[0].display, display_);
    EXPECT_EQ(as_root[0].authority, (home() / ".Xauthority").string());
    ASSERT_EQ(as_person.size(), 1u);
    EXPECT_EQ(as_person[0].display, display_);
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(session), "session.ended"); }))
        << listing(events(session));
    expect_nothing_left();
}

// The file of `package` at `version` among `names` (a folder's listing, in whatever order it
// came), as apt-get download names it; empty when there is none. A package of another systemd
// cannot be installed beside the one that runs.
std::string package_file(const std::vector<std::string>& names, std::string_view package, std::string_view version) {
    std::string encoded;
    for (const char c : version) encoded += c == ':' ? std::string("%3a") : std::string(1, c);
    const std::string prefix = std::string(package) + "_" + encoded + "_";
    for (const std::string& name : names)
        if (name.starts_with(prefix) && name.ends_with(".deb")) return name;
    return {};
}

TEST(NamespacePackages, TheFileTakenIsTheOneOfTheInstalledVersionWhateverTheListingsOrder) {
    const std::vector<std::string> old_first = {"systemd-resolved_252.38-1~deb12u1_amd64.deb",
                                                "systemd-resolved_252.39-1~deb12u2_amd64.deb"};
    const std::vector<std::string> new_first(old_first.rbegin(), old_first.rend());
    for (const auto& names : {old_first, new_first}) {
        EXPECT_EQ(package_file(names, "systemd-resolved", "252.39-1~deb12u2"), "systemd-resolved_252.39-1~deb12u2_amd64.deb");
        EXPECT_EQ(package_file(names, "systemd-resolved", "252.38-1~deb12u1"), "systemd-resolved_252.38-1~deb12u1_amd64.deb");
        EXPECT_EQ(package_file(names, "systemd-resolved", "252.40-1"), "");
        // A version is a whole field: 252.3 is not 252.38.
        EXPECT_EQ(package_file(names, "systemd-resolved", "252.3"), "");
        EXPECT_EQ(package_file(names, "systemd", "252.39-1~deb12u2"), "");
    }
    EXPECT_EQ(package_file({"systemd_1%3a2.0-1_amd64.deb"}, "systemd", "1:2.0-1"), "systemd_1%3a2.0-1_amd64.deb");
}

// systemd-resolved installed in the namespaces (its package as install-deps.sh downloads it) and
// kept off the machine's network: FlushDns flushes its cache through the installed ipconfig.exe.
TEST_F(InstalledSystemFolder, FlushDnsFlushesTheResolverThatRuns) {
    const fs::path cache = "/var/cache/velmora-tests";
    const auto systemd = velmora::test::run_process({"dpkg-query", "-W", "-f=${Version}", "systemd"});
    ASSERT_TRUE(systemd.ok() && !systemd.out.empty()) << "dpkg-query: " << systemd.err;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) names.push_back(e.path().filename().string());
    const std::string file = package_file(names, "systemd-resolved", systemd.out);
    if (file.empty())
        GTEST_SKIP() << "systemd-resolved " << systemd.out << " (the installed systemd's version) is not in " << cache.string()
                     << " (scripts/install-deps.sh downloads it)";
    const fs::path deb = cache / file;
    start_host();
    // A network of its own, and nothing listening for names beyond its bus interface.
    fs::create_directories(systemd_->unit_dir() / "systemd-resolved.service.d");
    test::write_text_file(systemd_->unit_dir() / "systemd-resolved.service.d" / "private.conf",
                          "[Service]\nPrivateNetwork=yes\n");
    fs::create_directories(systemd_->inside("/etc/systemd/resolved.conf.d"));
    test::write_text_file(systemd_->inside("/etc/systemd/resolved.conf.d/test.conf"),
                          "[Resolve]\nDNSStubListener=no\nLLMNR=no\nMulticastDNS=no\n");
    const auto installed = systemd_->enter({"/usr/bin/dpkg", "-i", deb.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    // Its package starts it where systemd runs; started again, it is left running.
    const auto started = systemd_->systemctl({"start", "systemd-resolved.service"});
    ASSERT_EQ(started.exit_code, 0) << started.err
                                    << systemd_->systemctl({"status", "--no-pager", "systemd-resolved.service"}).out;
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        return systemd_->property("systemd-resolved.service", "ActiveState") == "active";
    })) << systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-u", "systemd-resolved.service"}).out;

    const std::string session = ask_for_session(kElevatedEverything);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    std::string flushed;
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto readying = v.message("ready");
            auto message = co_await std::move(readying);
            if (!message) co_return "ready: " + message.error().chain();
            auto running = tool(v, tools::ToolName::FlushDns);
            flushed = co_await std::move(running);
            auto ending = end_session(v);
            co_await std::move(ending);
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "") << listing(events(session));
    }
    EXPECT_EQ(flushed, R"({"done":true})");
    EXPECT_TRUE(NamespacedSystemd::eventually(10s, [&] {
        return systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-u", "systemd-resolved.service"})
                   .out.find("Flushed all caches.") != std::string::npos;
    })) << systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-u", "systemd-resolved.service"}).out;
}

}  // namespace
}  // namespace velmora::main::installed_e2e
