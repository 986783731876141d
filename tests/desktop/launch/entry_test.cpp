#include "desktop/launch/entry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/file_mode.hpp"
#include "engine/core/fd.hpp"

#include "desktop/app/startup_report.hpp"
#include "desktop/launch/instance.hpp"
#include "engine/paths/paths.hpp"
#include "platform/instance/session_lock.hpp"
#include "support/process.hpp"

namespace velmora::desktop::launch {
namespace {

using runtime::LaunchMode;

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";

// Job switches count as the first argument only, and exactly as written; the helper needs its
// process id. Everything else, an argument the program does not know included, starts the
// ordinary application.
TEST(StartPlan, OnlyTheProgramsOwnArgumentsChangeItsStart) {
    struct Case {
        std::vector<std::string> args;
        Role role;
    } cases[] = {
        {{"p", "--automatic-update", "--whatever"}, Role::automatic_update_job},
        {{"p", "--automatic-update-finished"}, Role::automatic_update_job},
        {{"p", "--register-automatic-updates"}, Role::automatic_update_job},
        {{"p", "--unregister-automatic-updates"}, Role::automatic_update_job},
        {{"p", "--automatic-update", "--help"}, Role::automatic_update_job},
        {{"p", "--launch", "x", "--automatic-update"}, Role::application},
        {{"p", "--pellwin", "--automatic-update"}, Role::application},
        {{"p", "--Automatic-Update"}, Role::application},
        {{"p", "--UNREGISTER-AUTOMATIC-UPDATES"}, Role::application},
        {{"p", "--keyboard-helper", "1234"}, Role::keyboard_helper},
        {{"p", "--keyboard-helper", "+7"}, Role::keyboard_helper},
        {{"p", "--keyboard-helper", "4294967295"}, Role::keyboard_helper},
        {{"p", "--keyboard-helper"}, Role::application},
        {{"p", "--keyboard-helper", "12x"}, Role::application},
        {{"p", "--keyboard-helper", "4294967296"}, Role::application},
        {{"p", "--keyboard-helper", "-1"}, Role::application},
        {{"p", "--keyboard-helper", "+"}, Role::application},
        {{"p", "--Keyboard-Helper", "1234"}, Role::application},
        {{"p", "--launch", "x", "--keyboard-helper", "1234"}, Role::application},
        // Not the program's: passed over.
        {{"p", "--help"}, Role::application},
        {{"p", "-h"}, Role::application},
        {{"p", "--bogus"}, Role::application},
        {{"p", "--status"}, Role::application},
        {{"p", "velmora://launch/abc"}, Role::application},
        {{"p", "--launch=velmora://x"}, Role::application},
        {{"p", "--Pellwin"}, Role::application},
        {{"p", "--installed-host", "--session-bar", "-x"}, Role::application},
        {{"p"}, Role::application},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(plan_start(c.args, LaunchMode::viewer).role, c.role) << shown;
    }
    EXPECT_EQ(plan_start(std::vector<std::string>{"p", "--keyboard-helper", "+7"}, LaunchMode::viewer).helper_process, 7u);
    // An argument passed over changes nothing of what the others ask for.
    const std::vector<std::string> mixed = {"p", "--bogus", "--launch", "velmora://x", "--help", "--embedded-status"};
    const StartPlan plan = plan_start(mixed, LaunchMode::viewer);
    EXPECT_EQ(plan.launch_link, "velmora://x");
    EXPECT_TRUE(plan.embedded_status);
}

TEST(StartPlan, LaunchLinksOnlyInViewerModeAndTheSessionBarOnlyForTheInstalledHost) {
    const std::vector<std::string> link = {"p", "--launch", "velmora://x", "--launch", "second"};
    EXPECT_EQ(plan_start(link, LaunchMode::viewer).launch_link, "velmora://x");
    EXPECT_FALSE(plan_start(link, LaunchMode::pellwin).launch_link);
    EXPECT_FALSE(plan_start(std::vector<std::string>{"p", "--launch"}, LaunchMode::viewer).launch_link);
    EXPECT_EQ(plan_start(std::vector<std::string>{"p", "--launch", ""}, LaunchMode::viewer).launch_link, "");
    const std::vector<std::string> bar = {"p", "--installed-host", "--session-bar", "--embedded-status"};
    EXPECT_TRUE(plan_start(bar, LaunchMode::installed_host).session_bar);
    EXPECT_TRUE(plan_start(bar, LaunchMode::installed_host).embedded_status);
    EXPECT_FALSE(plan_start(bar, LaunchMode::viewer).session_bar);
    EXPECT_EQ(session_bar_lock_name(false), "VelmoraHostSessionBar");
    EXPECT_EQ(session_bar_lock_name(true), "VelmoraEmbeddedSessionBar");
}

// The automation switch is the development build's alone: any other build passes it over as it
// does every argument it does not know, in every mode, and starts as if it were not there.
TEST(StartPlan, TheAutomationSwitchCountsOnlyInABuildThatHasIt) {
    struct Case {
        std::vector<std::string> args;
        LaunchMode mode;
        bool built;
        bool automation;
    } cases[] = {
        {{"p", "--development-automation"}, LaunchMode::viewer, true, true},
        {{"p", "--pellwin", "--development-automation"}, LaunchMode::pellwin, true, true},
        {{"p", "--installed-host", "--development-automation"}, LaunchMode::installed_host, true, true},
        {{"p", "--Development-Automation"}, LaunchMode::viewer, true, false},
        {{"p", "--development-automation"}, LaunchMode::viewer, false, false},
        {{"p", "--pellwin", "--development-automation"}, LaunchMode::pellwin, false, false},
        {{"p", "--installed-host", "--development-automation"}, LaunchMode::installed_host, false, false},
        {{"p"}, LaunchMode::viewer, true, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown + (c.built ? "(development build)" : "(other build)"));
        const StartPlan plan = plan_start(c.args, c.mode, c.built);
        EXPECT_EQ(plan.automation, c.automation);
        EXPECT_EQ(plan.role, Role::application);
    }
    // Passed over, it changes nothing of what the other arguments ask for.
    const std::vector<std::string> link = {"p", "--development-automation", "--launch", "velmora://x", "--embedded-status"};
    const StartPlan plan = plan_start(link, LaunchMode::viewer, false);
    EXPECT_EQ(plan.launch_link, "velmora://x");
    EXPECT_TRUE(plan.embedded_status);
    EXPECT_FALSE(plan.automation);
}

TEST(StartupFailure, TitlesByModeAndMessagesByKind) {
    EXPECT_EQ(startup_failure(LaunchMode::pellwin, "x").title, "Velmora Pellwin couldn't start");
    EXPECT_EQ(startup_failure(LaunchMode::installed_host, "x").title, "Velmora Host couldn't start");
    EXPECT_EQ(startup_failure(LaunchMode::host, "x").title, "Velmora Host couldn't start");
    EXPECT_EQ(startup_failure(LaunchMode::viewer, "x").title, "Velmora Viewer couldn't start");
    // The remedies are this platform's: WebKitGTK's Debian package, not a Windows runtime.
    EXPECT_EQ(startup_failure(LaunchMode::viewer, "COULD NOT FIND THE WEBVIEW RUNTIME here").message,
              "Velmora Viewer needs WebKitGTK (the Debian package libwebkit2gtk-4.1-0), which is not installed on "
              "this PC.\n\nInstall it with \"sudo apt-get install libwebkit2gtk-4.1-0\" and then open Velmora Viewer "
              "again.");
    EXPECT_EQ(startup_failure(LaunchMode::pellwin, "Failed To Create Window: no display").message,
              "Velmora Pellwin couldn't open its window because WebKitGTK couldn't start.\n\nClose any other Velmora "
              "window that is open (the Viewer, the Host or Pellwin), then try again. If it still doesn't open, "
              "restart the PC. If that doesn't help, reinstall WebKitGTK with \"sudo apt-get install --reinstall "
              "libwebkit2gtk-4.1-0\"\n\nDetails: Failed To Create Window: no display");
    EXPECT_TRUE(startup_failure(LaunchMode::viewer, "WebView2Error(WebView2NotInstalled)")
                    .message.starts_with("Velmora Viewer needs WebKitGTK"));
    EXPECT_TRUE(startup_failure(LaunchMode::viewer, "failed to create webview: GL")
                    .message.starts_with("Velmora Viewer couldn't open its window"));
    EXPECT_EQ(startup_failure(LaunchMode::viewer, "the main window is missing from the app configuration").message,
              "Velmora Viewer couldn't start.\n\nDetails: the main window is missing from the app configuration");
    // No display: the cause first, and no blame on WebKitGTK.
    EXPECT_EQ(startup_failure(LaunchMode::viewer, "Failed to create window: cannot open display: DISPLAY is not set").message,
              "Velmora Viewer needs a display to show its window on, and there is none: DISPLAY is not set.\n\nStart "
              "Velmora Viewer in a desktop session, or name an X display with DISPLAY=:N.\n\nDetails: Failed to create "
              "window: cannot open display: DISPLAY is not set");
    EXPECT_EQ(startup_failure(LaunchMode::pellwin, "Failed to create window: cannot open display :7").message,
              "Velmora Pellwin couldn't open its window on the display :7.\n\nCheck that the X server of that display "
              "runs and lets you in, or name another display with DISPLAY=:N.\n\nDetails: Failed to create window: "
              "cannot open display :7");
}

// A folder of the user's data for the test and the program it starts.
class Inbox : public ::testing::Test {
protected:
    Inbox() : roots_(paths::Roots{dir / "pd", dir / "pf", dir / "xdg" / "velmora", dir / "etc", dir / "system", dir / "menu", dir / "public", dir / "polkit"}) {
        std::filesystem::create_directories(dir / "xdg" / "velmora" / "launch-inbox");
    }
    std::filesystem::path inbox() const { return dir / "xdg" / "velmora" / "launch-inbox"; }
    // Holds the Viewer lock on a descriptor of the test's own, as a running Viewer does.
    bool hold_lock() {
        lock_ = Fd(::open((inbox() / "viewer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        return lock_ && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    // The inbox holds nothing but its lock file.
    bool inbox_empty() const {
        for (const auto& e : std::filesystem::directory_iterator(inbox())) {
            if (e.path().filename() != "viewer.lock") return false;
        }
        return true;
    }
    test::ProcessResult run_viewer(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "XDG_DATA_HOME=" + (dir / "xdg").string(), kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv);
    }
    test::TempDir dir;
    paths::ScopedRoots roots_;
    Fd lock_;
};

TEST_F(Inbox, ASecondViewerHandsItsLinkToTheRunningOneAndEnds) {
    ASSERT_TRUE(hold_lock());
    for (const std::string& link : {std::string("velmora://launch/abc"), std::string(2049, 'x')}) {
        std::vector<InboxEntry> taken;
        std::atomic<bool> stop{false};
        std::thread taker([&] {
            while (!stop && taken.empty()) {
                taken = take_inbox_entries(inbox());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto second = run_viewer({"--launch", link});
        stop = true;
        taker.join();
        EXPECT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(second.err, "");
        ASSERT_EQ(taken.size(), 1u);
        if (link.size() <= kMaxLaunchLink) {
            EXPECT_FALSE(taken[0].show_only);
            EXPECT_EQ(taken[0].link.view(), link);
        } else {
            EXPECT_TRUE(taken[0].show_only);  // too long to hand over: only show the running window
        }
        EXPECT_TRUE(inbox_empty());
    }
}

// A handed-over link may be a sign-in: no other account may read it.
TEST_F(Inbox, HandOffFoldersAndFilesAreOwnerOnly) {
    std::filesystem::remove_all(dir / "xdg");
    // Nobody holds the lock, so this start takes it and ends for want of a display.
    run_viewer({"--launch", "velmora://launch/abc"});
    for (const auto& folder : {dir / "xdg", dir / "xdg" / "velmora", inbox()}) EXPECT_EQ(test::mode_of(folder), 0700u) << folder;
    auto file = hand_over(inbox(), "velmora://signin?login=a&code=b");
    ASSERT_TRUE(file);
    EXPECT_EQ(test::mode_of(*file), 0600u);
    EXPECT_EQ(take_inbox_entries(inbox()).at(0).link.view(), "velmora://signin?login=a&code=b");
}

TEST_F(Inbox, HandOffFilesAreNamedByProcessAndTime) {
    auto file = hand_over(inbox(), "link");
    ASSERT_TRUE(file);
    const std::string name = file->filename().string();
    EXPECT_TRUE(name.starts_with(std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(name.ends_with(".launch"));
    EXPECT_EQ(test::read_text_file(*file), "link");
    auto show = hand_over(inbox(), std::nullopt);
    ASSERT_TRUE(show);
    EXPECT_TRUE(show->string().ends_with(".show"));
    EXPECT_EQ(test::read_text_file(*show), "");
    EXPECT_EQ(take_inbox_entries(inbox()).size(), 2u);
    EXPECT_TRUE(inbox_empty());
}

TEST_F(Inbox, AViewerThatDoesNotAnswerIsGivenUpAndTheFileTakenBack) {
    ASSERT_TRUE(hold_lock());
    const HandOffTiming quick{std::chrono::milliseconds(300), std::chrono::milliseconds(20),
                              std::chrono::milliseconds(200), std::chrono::milliseconds(50)};
    EXPECT_EQ(lock_viewer_instance(inbox()), LockResult::held_elsewhere);
    EXPECT_FALSE(hand_off_to_running_viewer(std::string("link"), quick));
    EXPECT_TRUE(inbox_empty());
}

// Sets a file's last write to `seconds` before now.
void age(const std::filesystem::path& file, int seconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, {now.tv_sec - seconds, now.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(Inbox, TakingTidiesStaleFilesAndConsumesUnreadableLinksWithoutEffect) {
    for (const char* ext : {"pending", "taken"}) {
        write_file(inbox() / (std::string("1-59.") + ext), "x");
        age(inbox() / (std::string("1-59.") + ext), 59);
        write_file(inbox() / (std::string("1-61.") + ext), "x");
        age(inbox() / (std::string("1-61.") + ext), 61);
        write_file(inbox() / (std::string("1-future.") + ext), "x");
        age(inbox() / (std::string("1-future.") + ext), -30);
    }
    write_file(inbox() / "2-long.launch", std::string(kMaxLaunchLink + 1, 'x'));
    write_file(inbox() / "2-bad.launch", "velmora://launch?tenant=\xFF");
    write_file(inbox() / "2-ok.launch", std::string(kMaxLaunchLink, 'y'));
    write_file(inbox() / ".launch", "a dot name has no extension");
    write_file(inbox() / "3-other.txt", "left alone");
    const auto taken = take_inbox_entries(inbox());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].link.view(), std::string(kMaxLaunchLink, 'y'));
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(inbox())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".launch", "1-59.pending", "1-59.taken", "1-future.pending", "1-future.taken",
                                           "3-other.txt"}));
}

TEST(LinkFiling, ConnectLinksReplaceEachOtherAndLaunchesQueueFourWhileSignInsAreHandedBack) {
    runtime::Runtime rt;
    const std::string connect = "velmora://connect?host=";
    EXPECT_FALSE(file_link(rt, connect + std::string(32, 'a')));
    EXPECT_FALSE(file_link(rt, connect + std::string(32, 'b')));
    EXPECT_EQ(*rt.connects.lock(), std::string(32, 'b'));
    EXPECT_TRUE(rt.launches.lock()->empty());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(file_link(rt, "not a link " + std::to_string(i)));
    EXPECT_EQ(rt.launches.lock()->size(), 4u);
    EXPECT_FALSE(queue_launch(rt.launches, std::string("fifth")));
    EXPECT_EQ(std::get<std::string>(rt.launches.lock()->back()), kInvalidLaunchLink);
    const auto sign_in = file_link(rt, "velmora://signin?login=" + std::string(64, '1') + "&server=https://a.test&code=" +
                                           std::string(64, '2'));
    ASSERT_TRUE(sign_in);
    EXPECT_EQ(sign_in->server, "https://a.test");
    EXPECT_EQ(rt.launches.lock()->size(), 4u);
}

// The session-bar lock held by the test, as a running session bar of the same login session holds it.
TEST(SessionBar, OnlyOneSessionBarPerLoginSession) {
    const std::string session = "velmora-test-" + std::to_string(::getpid());
    ::setenv("XDG_SESSION_ID", session.c_str(), 1);
    auto held = platform::SessionLock::try_acquire("VelmoraHostSessionBar");
    ASSERT_TRUE(held && *held);
    auto again = platform::SessionLock::try_acquire("VelmoraHostSessionBar");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "XDG_SESSION_ID=" + session, kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv);
    };
    const auto bar = run({"--installed-host", "--session-bar"});
    EXPECT_EQ(bar.exit_code, 0);
    EXPECT_EQ(bar.err, "");
    // A status window goes on (and, without a display here, reports that it cannot open).
    const auto status = run({"--installed-host"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_NE(status.err.find("Velmora Host couldn't start"), std::string::npos) << status.err;
    // The embedded Host's session bar has a lock of its own.
    const auto embedded = run({"--installed-host", "--session-bar", "--embedded-status"});
    EXPECT_EQ(embedded.exit_code, 1);
    EXPECT_NE(embedded.err.find("Velmora Host couldn't start"), std::string::npos) << embedded.err;
    held->reset();
    const auto free_again = run({"--installed-host", "--session-bar"});
    EXPECT_EQ(free_again.exit_code, 1) << "the lock is free once its holder lets go";
}

}  // namespace
}  // namespace velmora::desktop::launch
