#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"
#include "host/os/session_messages.hpp"
#include "platform/os/job.hpp"
#include "platform/x11/connection.hpp"
#include "tests/platform/support/jobs.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tests/support/process.hpp"

// Last: Xlib's macros would hide names of the headers above.
#include "tests/platform/x11/top_window.hpp"

namespace velmora::os {
namespace {

using namespace std::chrono_literals;

// The real message box on an Xvfb, in a session of uid 65534 (nobody) on that display.
class MessageBox : public platform::XvfbSuite {
protected:
    void SetUp() override {
        platform::XvfbSuite::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "starting the box as another account needs root";
        if (auto probe = create_kill_on_close_job(); !probe)
            GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        SessionRecord user = on_the_display(2);
        user.runtime_dir = (dir_->path() / "runtime").string();
        user.created_us = 9;
        user.user_name = "nobody";
        ASSERT_TRUE(SessionTableProvider::write(dir_->path() / "sessions", {user}));
        auto c = platform::x11::Connection::open(display_);
        ASSERT_TRUE(c) << c.error().chain();
        x_.emplace(std::move(*c));
    }

    // An active console session of uid 65534 (nobody) on the display.
    static SessionRecord on_the_display(std::uint32_t id) {
        SessionRecord r;
        r.id = id;
        r.uid = 65534;
        r.active = true;
        r.console = true;
        r.display = display_;
        return r;
    }

    Window wait_for_window(const std::string& title) { return testing::wait_for_top_window(x_->get(), title); }
    void press(Window w, KeySym key, std::optional<KeySym> modifier = std::nullopt) {
        testing::press_in_window(x_->get(), w, key, modifier);
    }

    HelperPromptBroker broker() {
        return HelperPromptBroker(sessions, std::string(VELMORA_BINARY_DIR) + "/platform/velmora-message-box");
    }

    std::optional<platform::x11::Connection> x_;

public:
    SessionTableProvider sessions{dir_->path() / "sessions"};
};

TEST_F(MessageBox, EnterAnswersNoAndTheTitleIsShownExactly) {
    auto b = broker();
    const std::string title = "Velmora \xE2\x80\x94 support request";
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "May we connect?", 60); });
    const Window w = wait_for_window(title);
    ASSERT_NE(w, 0u) << "the box did not appear";
    press(w, XK_Return);
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
}

TEST_F(MessageBox, YesAnswersYes) {
    auto b = broker();
    const std::string title = "Velmora \xE2\x80\x94 a colleague asks to watch";
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "Watch?", 60); });
    const Window w = wait_for_window(title);
    ASSERT_NE(w, 0u) << "the box did not appear";
    press(w, XK_y, XK_Alt_L);  // the Yes button's mnemonic
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
}

TEST_F(MessageBox, TheTimeLimitAnswersNo) {
    auto b = broker();
    auto r = ask_session_yes_no(b, 2, "Velmora \xE2\x80\x94 enroll this PC", "Enroll?", 1);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
}

// The box's process, found in the one job that `before` lacked.
pid_t box_process(const std::vector<std::filesystem::path>& before) {
    for (const auto& job : testing::own_job_leaves()) {
        if (std::find(before.begin(), before.end(), job) != before.end()) continue;
        std::istringstream procs(test::read_text_file(job / "cgroup.procs"));
        pid_t pid = 0;
        if (procs >> pid) return pid;
    }
    return 0;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(MessageBox, NoticeReturnsAtOnceStaysUntilClosedAndItsJobGoesWithIt) {
    auto b = broker();
    const std::size_t before = testing::own_job_leaves().size();
    show_session_notice(b, 2, "Velmora", "Your technician reconnected.", 0);
    const Window w = wait_for_window("Velmora");
    ASSERT_NE(w, 0u) << "the notice did not appear";
    EXPECT_EQ(testing::own_job_leaves().size(), before + 1);
    press(w, XK_Return);
    // With no other message after it, the closed notice's job still goes.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = testing::own_job_leaves().size() == before;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

// Its person stops their own box (SIGSTOP, as anyone may stop a program of theirs) while it shows:
// the question still answers No, at its limit and the margin, and the box with its job is gone by
// then; a notice stopped so goes within its limit and the margin too.
TEST_F(MessageBox, AStoppedBoxAnswersNoByItsLimitAndEndsWithItsJob) {
    auto b = broker();
    constexpr std::uint32_t kLimit = 10;
    const std::string title = "Velmora \xE2\x80\x94 support request";
    const auto before = testing::own_job_leaves();
    const auto start = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "Allow?", kLimit); });
    ASSERT_NE(wait_for_window(title), 0u) << "the box did not appear";
    const pid_t box = box_process(before);
    ASSERT_GT(box, 0);
    ASSERT_EQ(::kill(box, SIGSTOP), 0);
    if (answer.wait_for(std::chrono::seconds(kLimit) + kBoxMargin + 60s) != std::future_status::ready) {
        ::kill(box, SIGKILL);  // lets the question go
        FAIL() << "the question still waits on the stopped box";
    }
    auto r = answer.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
    EXPECT_GE(took, std::chrono::seconds(kLimit) + kBoxMargin);
    EXPECT_TRUE(gone(box));
    EXPECT_EQ(testing::own_job_leaves(), before);

    show_session_notice(b, 2, "Velmora", "Your technician reconnected.", 1);
    ASSERT_NE(wait_for_window("Velmora"), 0u) << "the notice did not appear";
    const pid_t notice = box_process(before);
    ASSERT_GT(notice, 0);
    ASSERT_EQ(::kill(notice, SIGSTOP), 0);
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {
        ended = gone(notice) && testing::own_job_leaves() == before;
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << "the stopped notice stays";
}

// The display's settings manager, as any client of a display can be one: while it lives it owns
// _XSETTINGS_S0 and publishes the one setting Gtk/Modules, naming `module`.
class ModulesSetting {
public:
    ModulesSetting(const std::string& display, const std::string& module) {
        auto c = platform::x11::Connection::open(display);
        if (!c) return;
        connection_.emplace(std::move(*c));
        Display* d = connection_->get();
        const Window root = DefaultRootWindow(d);
        const Window owner = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(d, "_XSETTINGS_S0", False);
        const Atom settings = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
        // One string setting, in this machine's byte order, padded as the format asks.
        const auto pad = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
        const std::string name = "Gtk/Modules";
        std::string data(12, '\0');
        const std::uint32_t one = 1;
        data[0] = *reinterpret_cast<const char*>(&one) ? LSBFirst : MSBFirst;
        std::memcpy(&data[4], &one, 4);  // serial
        std::memcpy(&data[8], &one, 4);  // count
        const std::uint16_t name_length = static_cast<std::uint16_t>(name.size());
        const std::uint32_t last_change = 0, value_length = static_cast<std::uint32_t>(module.size());
        data += std::string(1, '\1') + std::string(1, '\0');  // a string setting
        data.append(reinterpret_cast<const char*>(&name_length), 2);
        data += name + std::string(pad(name.size()) - name.size(), '\0');
        data.append(reinterpret_cast<const char*>(&last_change), 4);
        data.append(reinterpret_cast<const char*>(&value_length), 4);
        data += module + std::string(pad(module.size()) - module.size(), '\0');
        XChangeProperty(d, owner, settings, settings, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XSetSelectionOwner(d, selection, owner, CurrentTime);
        XSync(d, False);
        owned_ = XGetSelectionOwner(d, selection) == owner;
    }
    bool owned() const { return owned_; }

private:
    std::optional<platform::x11::Connection> connection_;
    bool owned_ = false;
};

// A module of the display's account (nobody here) in a folder of its own, and what loaded it.
struct AccountsModule {
    AccountsModule() {
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(std::string(VELMORA_BINARY_DIR) + "/tests/libvelmora-test-gtk-module.so", module);
        ::chmod(module.c_str(), 0644);
        test::write_text_file(authority, "");  // its display's authority file
        ::chmod(authority.c_str(), 0600);
        for (const auto& p : {folder, module, authority}) (void)!::chown(p.c_str(), 65534, 65534);
    }
    std::string loaded_by() const {
        std::error_code ec;
        return std::filesystem::exists(folder / "loaded-by", ec) ? test::read_text_file(folder / "loaded-by") : "";
    }
    test::TempDir dir;
    const std::filesystem::path folder = dir / "theirs";
    const std::filesystem::path module = folder / "module.so";
    const std::filesystem::path authority = folder / "display.xauth";
};

// At the sign-in screen the box runs as that screen's own account: what the display's settings
// make GTK load then runs as that account, never as root.
TEST_F(MessageBox, AtTheSignInScreenTheBoxRunsAsTheScreensAccount) {
    SessionRecord screen = on_the_display(3);
    screen.greeter = true;
    screen.created_us = 11;
    ASSERT_TRUE(SessionTableProvider::write(dir_->path() / "sessions", {screen}));
    AccountsModule theirs;
    ModulesSetting setting(display_, theirs.module.string());
    ASSERT_TRUE(setting.owned());
    auto b = broker();
    auto r = ask_session_yes_no(b, 3, "Velmora", "Allow support at the sign-in screen?", 1);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
    // GTK read the setting (the module was loaded), as the screen's account.
    EXPECT_EQ(theirs.loaded_by(), "uid 65534 euid 65534\n");
}

// Started as root with the environment of a display whose authority file is another account's
// (as the service once started it at the sign-in screen), the box becomes that account before it
// opens the display; without an authority file to tell whose display it is, it shows nothing.
TEST_F(MessageBox, StartedAsRootOnAnotherAccountsDisplayTheBoxBecomesThatAccount) {
    struct Row {
        const char* name;
        bool authority;
        std::string answer;
        std::uint32_t exit_code;
        std::string loaded_by;
    };
    const Row rows[] = {
        {"another account's authority file", true, "32000\n", 0, "uid 65534 euid 65534\n"},
        {"no authority file", false, "", 5, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AccountsModule theirs;
        ModulesSetting setting(display_, theirs.module.string());
        ASSERT_TRUE(setting.owned());
        int input[2], answer[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
        Fd input_read(input[0]), input_write(input[1]), answer_read(answer[0]), answer_write(answer[1]);
        process::Child child;
        child.program = std::string(VELMORA_BINARY_DIR) + "/platform/velmora-message-box";
        child.arguments = {"0", "1"};
        child.environment = {{"DISPLAY", display_}, {"HOME", "/root"}, {"USER", "root"}, {"PATH", "/usr/bin:/bin"}};
        if (row.authority) child.environment.emplace_back("XAUTHORITY", theirs.authority.string());
        child.kept_descriptors = {input_read.get(), answer_write.get()};
        auto box = process::Process::start(child);
        ASSERT_TRUE(box) << box.error().chain();
        input_read = Fd();
        answer_write = Fd();
        const std::string message = std::string("Velmora") + '\0' + "Allow support at the sign-in screen?";
        (void)!::write(input_write.get(), message.data(), message.size());
        input_write = Fd();
        char reply[16] = {};
        const ssize_t n = ::read(answer_read.get(), reply, sizeof reply - 1);
        EXPECT_EQ(std::string(reply, n > 0 ? static_cast<std::size_t>(n) : 0), row.answer);
        EXPECT_EQ(box->wait().value_or(99), row.exit_code);
        EXPECT_EQ(theirs.loaded_by(), row.loaded_by);
    }
}

}  // namespace
}  // namespace velmora::os
