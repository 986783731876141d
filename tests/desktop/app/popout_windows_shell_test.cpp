// Pop-out and screen windows as real GTK windows on two monitors: built through the page's own
// commands, sized from main's monitor as GDK reports it, centred there or put back where they
// were saved. GDK leaves out RandR monitors without an output, and Xvfb has one output, so the
// two monitors are two outputs of Xorg with the dummy driver.

#include <gtest/gtest.h>

#include "tests/desktop/app/webview_fixture.hpp"

namespace velmora::desktop {
namespace {

constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// Monitor A, 1920 × 1080 at the left (the dummy driver's first output), and B, 1280 × 1024 beside it.
struct TwoMonitorScreen {
    static Result<testing::Daemon> start(const std::filesystem::path& dir, std::string& display) {
        auto x = testing::start_xorg_dummy(dir, display);
        if (!x) return x;
        if (auto second = testing::add_second_monitor(display, "1280x1024"); !second) return fail(second.error());
        return x;
    }
};

class PopoutWindowsShell : public WebviewShellOf<TwoMonitorScreen> {
protected:
    void SetUp() override {
        // Only a server that cannot start is a reason to skip; a second output it refuses fails.
        if (server_ == nullptr && !start_error_.starts_with("xrandr")) {
            GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << start_error_;
        }
        WebviewShellOf<TwoMonitorScreen>::SetUp();
        ViewerSession record;
        record.features.screens2 = true;
        (*app->runtime().viewer_sessions.lock())[kSession] = std::move(record);
        // main where the shell put it: on monitor A.
        shell->move_window("main", 0, 0);
        ASSERT_TRUE(shell->run_until([&] { return shell->outer_position("main") == std::pair{0, 0}; }, 10));
    }
    std::string popout() const { return std::string("session-") + kSession; }
    std::string pop_out(const std::string& placement) {
        return invoke("main", std::string("window.__VELMORA__.invoke('pop_out_session', {id: '") + kSession +
                                  "', details: {name: 'Ada'}, placement: " + placement + "})");
    }
    bool at(const std::string& label, std::pair<int, int> position) {
        return shell->run_until([&] { return shell->outer_position(label) == position; }, 10);
    }
};

TEST_F(PopoutWindowsShell, GdkReportsTheTwoMonitors) {
    const auto monitors = shell->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[1].x, 1920);
    EXPECT_EQ(monitors[1].width, 1280);
    EXPECT_EQ(monitors[1].scale, 1);
    // Without a window manager the work area is the whole monitor.
    EXPECT_EQ(monitors[1].work_height, 1024);
    EXPECT_EQ(shell->current_monitor("main")->width, 1920);
    EXPECT_EQ(shell->current_monitor("main")->height, 1080);
}

TEST_F(PopoutWindowsShell, APopOutFitsIntoMainsMonitorAndIsCentredThere) {
    EXPECT_EQ(pop_out("{width: 2560, height: 1600}"), R"({"ok":null})");
    ASSERT_TRUE(shell->has_window(popout()));
    EXPECT_EQ(*shell->window_uri(popout()), std::string(kAppOrigin) + "/index.html?popout=" + kSession);
    // 0.9 of 1920 × 1080 is 1728 × 972: the factor 0.6075 gives 1555.2 × 972, whole pixels for GTK.
    EXPECT_TRUE(shell->run_until([&] { return shell->window_size(popout()) == std::pair{1555, 972}; }, 10))
        << shell->window_size(popout())->first << "x" << shell->window_size(popout())->second;
    EXPECT_TRUE(at(popout(), {182, 54})) << shell->outer_position(popout())->first << "," << shell->outer_position(popout())->second;
    EXPECT_EQ(app->runtime().viewer_sessions.lock()->at(kSession).window, popout());
    // Popped out again: the same window, raised.
    EXPECT_EQ(pop_out("{width: 800, height: 600}"), R"({"ok":null})");
    EXPECT_EQ(shell->window_labels().size(), 2u);
    // Docked: the pop-out goes (its own page would get no answer, gone with it), and main shows
    // the session again.
    EXPECT_EQ(invoke("main", std::string("window.__VELMORA__.invoke('dock_session', {id: '") + kSession + "'})"),
              R"({"ok":null})");
    EXPECT_TRUE(shell->run_until([&] { return !shell->has_window(popout()); }, 10));
    EXPECT_EQ(app->runtime().viewer_sessions.lock()->at(kSession).window, "main");
}

TEST_F(PopoutWindowsShell, ASavedPlacementOnTheSecondMonitorIsRestoredAndOneOffItIsNot) {
    EXPECT_EQ(pop_out("{width: 800, height: 600, saved: {x: 2000, y: 100, width: 900, height: 700}}"), R"({"ok":null})");
    EXPECT_TRUE(at(popout(), {2000, 100}));
    EXPECT_TRUE(shell->run_until([&] { return shell->window_size(popout()) == std::pair{900, 700}; }, 10));
    EXPECT_TRUE(shell->run_until([&] { auto m = shell->current_monitor(popout()); return m && m->x == 1920; }, 10));
    shell->destroy_window(popout());
    // 119 pixels on monitor B and none on A: centred on main's monitor instead.
    EXPECT_EQ(pop_out("{width: 800, height: 600, saved: {x: 3081, y: 100, width: 900, height: 700}}"), R"({"ok":null})");
    EXPECT_TRUE(at(popout(), {560, 240})) << shell->outer_position(popout())->first;
}

TEST_F(PopoutWindowsShell, AScreenWindowIsBuiltWithItsPageAndRefusedFromAnotherSession) {
    const std::string call = std::string("window.__VELMORA__.invoke('pop_out_screen', {id: '") + kSession +
                             "', screen: 1, details: {name: 'Ada'}, placement: [800, 600]})";
    EXPECT_EQ(invoke("main", call), R"({"ok":null})");
    const std::string label = popout() + "-screen-1";
    ASSERT_TRUE(shell->has_window(label));
    EXPECT_EQ(*shell->window_uri(label), std::string(kAppOrigin) + "/index.html?popout=" + kSession + "&screen=1");
    ASSERT_TRUE(wait_loaded(label));
    EXPECT_EQ(invoke(label, std::string("window.__VELMORA__.invoke('screen_window_visible', {id: '") + kSession +
                                "', screen: 1, visible: false})"),
              R"({"ok":null})");
    EXPECT_TRUE(app->runtime().viewer_sessions.lock()->at(kSession).hidden.contains(1));
    EXPECT_EQ(invoke("main", std::string("window.__VELMORA__.invoke('dock_screen', {id: '") + kSession + "', screen: 1})"),
              R"({"ok":null})");
    EXPECT_TRUE(shell->run_until([&] { return !shell->has_window(label); }, 10));
    EXPECT_EQ(invoke("main", std::string("window.__VELMORA__.invoke('session_view', {id: 'ffffffffffffffffffffffffffffffff'})")),
              R"({"error":"Session has ended"})");
}

}  // namespace
}  // namespace velmora::desktop
