// The installed Host's status window, tried as a new user would: Velmora-Service runs as the
// VelmoraHost unit, registered at the development server as a PC not enrolled, with the desktop
// program installed beside it as its status program (Velmora-Host); the user opens that program
// with --installed-host in their session, as the README says, here through WebKitWebDriver, which
// reads and clicks the real WebKitGTK window (status_window.py). The window shows the code the
// server gave the service; its pause and resume change what the service itself reports; its "Get
// a new code" shows the service's next code; a technician who joins with that code and writes
// opens the conversation on this PC by itself, and the person's answer there reaches the
// technician.

#include "platform/os/known_folders.hpp"
#include "tests/host/installed_e2e/installed_session.hpp"

#include <sstream>

namespace velmora::main::installed_e2e {
namespace {

constexpr std::string_view kWebDriver = "/usr/bin/WebKitWebDriver";
constexpr std::string_view kMessage = "Please save your work";
constexpr std::string_view kAnswer = "Saved, go ahead";

// The code as the window shows it: groups of three digits with a blank between them.
std::string in_groups(const std::string& code) {
    std::string out;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i > 0 && i % 3 == 0) out += ' ';
        out += code[i];
    }
    return out;
}

std::string member_text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->as_string() ? *m->as_string() : std::string();
}

class InstalledStatusWindow : public InstalledSession {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the installed Host runs under a systemd of the test's own, which needs root";
        if (!fs::exists(kWebDriver)) GTEST_SKIP() << "WebKitWebDriver is not installed";
        // A screen the whole window fits on, in place of the fixture's smaller one.
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, "1280x800x24");
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));
        InstalledSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The setup puts the desktop program beside the service as its status program.
        const fs::path program = systemd_->inside(std::string(kProgramFolder)) / std::string(os::kCurrentNames.status_program);
        fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer", program,
                      fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        fs::create_directories(steps());
        fs::create_directories(shots());
    }
    void TearDown() override {
        driver_.reset();
        InstalledSession::TearDown();
    }

    // The driving script, outside the namespaces (WebDriver speaks over the loopback they
    // share); it starts the status program as the user in their session's scope inside the
    // namespaces, so that it is a program of that session, and a WebKitWebDriver of its own.
    void start_driver() {
        static constexpr std::string_view kExec = "import os, sys\ninto_session_scope(sys.argv[1])\nos.execv(sys.argv[2], sys.argv[2:])\n";
        const std::string program = std::string(kProgramFolder) + "/" + std::string(os::kCurrentNames.status_program);
        std::vector<std::string> args{velmora::test::python(),
                                      std::string(VELMORA_SOURCE_DIR) + "/tests/host/installed_e2e/status_window.py",
                                      program,
                                      (shots() / "installed-host-status-window.png").string(),
                                      steps().string(),
                                      std::string(kMessage),
                                      std::string(kAnswer)};
        std::vector<std::string> through{velmora::test::python(), "-c", std::string(kIntoSessionScope) + std::string(kExec),
                                         session_scope().string()};
        for (std::string& a : user_command({}, {"DISPLAY=" + display_, "NO_AT_BRIDGE=1", "VELMORA_SOFTWARE_RENDERING=1"}))
            through.push_back(std::move(a));
        for (std::string& a : systemd_->entering(std::move(through))) args.push_back(std::move(a));
        auto started = testing::Daemon::start(std::move(args), {"PATH=/usr/bin:/bin"}, dir_.path() / "driver.log");
        ASSERT_TRUE(started) << started.error().chain();
        driver_.emplace(std::move(*started));
    }

    // The driver's next line "`word` <json>" (or "`word`" alone: null), within `limit`; none when
    // it failed or ended first, or the time passed.
    std::optional<json::Value> said(std::string_view word, std::chrono::seconds limit) {
        std::optional<json::Value> found;
        bool failed = false;
        NamespacedSystemd::eventually(limit, [&] {
            std::string text = velmora::test::read_text_file(dir_.path() / "driver.log");
            // A last line without its line break is still on its way.
            text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
            std::istringstream out(text);
            std::vector<std::string> lines;
            for (std::string line; std::getline(out, line);) lines.push_back(std::move(line));
            for (; lines_read_ < lines.size() && !found && !failed; ++lines_read_) {
                const std::string& line = lines[lines_read_];
                failed = line.starts_with("FAILED");
                if (line == word) found = json::Value(nullptr);
                else if (line.starts_with(std::string(word) + " "))
                    found = json::from_text<json::Value>(line.substr(word.size() + 1)).value_or(json::Value(nullptr));
            }
            return found || failed;
        });
        return found;
    }
    // What the driver (with the window's and WebKitWebDriver's own messages) and the service said.
    std::string transcript() {
        return "driver:\n" + velmora::test::read_text_file(dir_.path() / "driver.log") + "\n" + listing({});
    }
    // The service's own status, asked through its status pipe by another program of the session.
    json::Value service_status() {
        auto reply = status_pipe_reply(status::StatusRequest{});
        EXPECT_TRUE(reply) << reply.error().chain();
        const json::Value* s = reply ? reply->find("status") : nullptr;
        return s != nullptr ? *s : json::Value(nullptr);
    }
    // The technician ends the session once `leave` holds, and reads till the Host has closed it.
    static asio::awaitable<void> end_when(TestViewer& v, const std::atomic<bool>& leave) {
        while (!leave) {
            asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        const session::Command end = session::Command::End{};
        auto ending = v.send(end);
        if (auto ended = co_await std::move(ending); ended) co_await read_to_end(v);
    }
    // The code a technician joins with now, as the server holds it for the Host.
    std::string server_code() {
        const auto registration = server_->accounts().registration(tenant_, host_);
        return registration && registration->code ? *registration->code : std::string();
    }
    // The session bars the service started: the status program as the user, with --session-bar.
    std::vector<pid_t> session_bars() {
        return processes_below(cgroup_, [](uid_t owner, const std::string& line) {
            return owner == kUser && line.find("--session-bar") != std::string::npos;
        });
    }
    static bool flag(const json::Value& status, std::string_view key) {
        const json::Value* v = status.find(key);
        return v != nullptr && v->as_bool() != nullptr && *v->as_bool();
    }

    fs::path steps() const { return dir_.path() / "steps"; }
    // The pictures stay in the build tree for a person to look at.
    static fs::path shots() { return fs::path(VELMORA_BINARY_DIR) / "web-screenshots"; }

    std::size_t lines_read_ = 0;
    std::optional<testing::Daemon> driver_;
};

TEST_F(InstalledStatusWindow, ShowsTheServicesCodePausesAndResumesItAndOpensTheTechniciansChat) {
    ASSERT_NO_FATAL_FAILURE(start_host(Enrolment::none));

    ASSERT_NO_FATAL_FAILURE(start_driver());

    // The window shows the code the server gave the service for this sign-in, and no trouble
    // reaching the service.
    const auto shown = said("CODE", 120s);
    ASSERT_TRUE(shown) << transcript();
    EXPECT_EQ(member_text(*shown, "code"), in_groups(server_code()));
    const std::string page = member_text(*shown, "text");
    EXPECT_NE(page.find("Let\u2019s get you connected."), std::string::npos) << page;
    EXPECT_EQ(page.find("Make sure the Velmora Host service is installed and running."), std::string::npos) << page;
    EXPECT_TRUE(fs::exists(shots() / "installed-host-status-window.png"));

    // Paused through the window: the service itself reports it, to any program of the session.
    const auto paused = said("PAUSED", 60s);
    ASSERT_TRUE(paused) << transcript();
    EXPECT_EQ(paused->find("code")->is_null(), true) << "a paused Host's code is hidden";
    json::Value status = service_status();
    EXPECT_TRUE(flag(status, "paused")) << json::to_text(status);
    EXPECT_TRUE(flag(status, "canResume")) << json::to_text(status);
    velmora::test::write_text_file(steps() / "resume", "");

    const auto resumed = said("RESUMED", 60s);
    ASSERT_TRUE(resumed) << transcript();
    status = service_status();
    EXPECT_FALSE(flag(status, "paused")) << json::to_text(status);
    // Resumed, the code shows again (the driver goes on to ask for a new one meanwhile).
    EXPECT_EQ(member_text(*resumed, "code"), member_text(*shown, "code"));

    // "Get a new code": the window shows the service's new code, the one the server now holds.
    const auto renewed = said("RENEWED", 60s);
    ASSERT_TRUE(renewed) << transcript();
    const std::string code_now = member_text(*renewed, "code");
    EXPECT_NE(code_now, member_text(*resumed, "code"));
    EXPECT_EQ(code_now, in_groups(server_code()));

    // The technician types the code the window shows and writes once the session is live; the
    // person's answer comes back.
    std::string typed = code_now;
    std::erase(typed, ' ');
    const std::string session = join_with_code(typed);
    ASSERT_FALSE(session.empty()) << transcript();
    std::string heard;
    std::atomic<bool> leave{false};
    ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
        auto waiting = v.message("ready", 60s);
        auto ready = co_await std::move(waiting);
        if (!ready) co_return "ready: " + ready.error().chain();
        const session::Command say = session::Command::Chat{std::string(kMessage)};
        auto sending = v.send(say);
        auto sent = co_await std::move(sending);
        if (!sent) co_return "chat: " + sent.error().chain();
        auto answering = v.message("chat", 180s);
        auto answer = co_await std::move(answering);
        if (!answer) co_return "no answer from the PC: " + answer.error().chain();
        heard = member_text(*answer, "text");
        // The technician stays till the test has seen the window during the session.
        auto leaving = end_when(v, leave);
        co_await std::move(leaving);
        co_return std::string();
    });

    // The conversation opened on this PC by itself, with the technician's message.
    const auto chat = said("CHAT", 240s);
    ASSERT_TRUE(chat) << transcript();
    EXPECT_NE(member_text(*chat, "text").find(std::string(kMessage)), std::string::npos) << json::to_text(*chat);
    EXPECT_TRUE(said("ANSWERED", 60s)) << transcript();
    // The status window names who is connected: the window itself shows the session bar when
    // it took the session bar's place before the service started one.
    const auto during = said("SESSION", 60s);
    ASSERT_TRUE(during) << transcript();
    EXPECT_NE(member_text(*during, "text").find("Development Technician"), std::string::npos) << json::to_text(*during);
    leave = true;
    EXPECT_EQ(viewer.result(), "") << transcript();
    EXPECT_EQ(heard, kAnswer);
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return ended(session); })) << listing(events(session));

    // Ended, the session is no longer shown as connected.
    velmora::test::write_text_file(steps() / "ended", "");
    ASSERT_TRUE(said("ENDED", 90s)) << transcript();
    // The Host's service removed: the window says the Host is not installed and has nothing to share.
    ASSERT_EQ(systemd_->systemctl({"stop", "VelmoraHost.service"}).exit_code, 0);
    fs::remove(systemd_->unit_dir() / "VelmoraHost.service");
    ASSERT_EQ(systemd_->systemctl({"daemon-reload"}).exit_code, 0);
    velmora::test::write_text_file(steps() / "removed", "");
    const auto gone = said("REMOVED", 90s);
    ASSERT_TRUE(gone) << transcript();
    const std::string left = member_text(*gone, "text");
    EXPECT_NE(left.find("The Velmora Host is not installed."), std::string::npos) << left;
    EXPECT_TRUE(gone->find("code")->is_null()) << left;
    for (const char* stale : {"Share the code", "does not exist", "Get a new code", "Pause remote access"})
        EXPECT_EQ(left.find(stale), std::string::npos) << stale << " in " << left;
    EXPECT_TRUE(said("DONE", 30s)) << transcript();
}

// With no window open, a session that starts makes the service start the session bar: the
// status program as the user in their session, showing who is connected; it ends by itself after
// the session.
TEST_F(InstalledStatusWindow, TheServiceStartsTheSessionBarInTheUsersSessionWhileASessionRuns) {
    ASSERT_NO_FATAL_FAILURE(start_host(Enrolment::none));
    const std::string session = join_with_code(server_code());
    ASSERT_FALSE(session.empty());
    std::atomic<bool> leave{false};
    ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
        auto waiting = v.message("ready", 60s);
        auto ready = co_await std::move(waiting);
        if (!ready) co_return "ready: " + ready.error().chain();
        auto leaving = end_when(v, leave);
        co_await std::move(leaving);
        co_return std::string();
    });

    EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return session_bars().size() == 1; }))
        << session_bars().size() << " session bars; " << listing(events(session));
    for (pid_t bar : session_bars()) {
        std::string line = velmora::test::read_text_file("/proc/" + std::to_string(bar) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        EXPECT_EQ(line, std::string(kProgramFolder) + "/" + std::string(os::kCurrentNames.status_program) +
                            " --installed-host --session-bar ");
    }
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_NE(d, nullptr) << display_;
    EXPECT_NE(testing::wait_for_top_window(d, "Development Technician is connected"), 0u) << "the bar never showed the session";
    XCloseDisplay(d);

    leave = true;
    EXPECT_EQ(viewer.result(), "");
    EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return session_bars().empty(); }))
        << "the bar outlived the session";
}

}  // namespace
}  // namespace velmora::main::installed_e2e
