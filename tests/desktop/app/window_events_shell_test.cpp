// Window events in real WebKitGTK windows: close requests kept from closing, destroyed windows
// reported, and the events reaching the pages.

#include <gtest/gtest.h>

#include "tests/desktop/app/webview_fixture.hpp"

namespace velmora::desktop {
namespace {

constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// The helpers work on one session: open_popout() registers it and opens its window, listen()
// starts a log in a page, and seen() waits for that log. A test has to call listen() before the
// action whose event it expects, since earlier events are not recorded.
class WindowEventsShell : public WebviewShell {
protected:
    std::string popout() const { return std::string("session-") + kSession; }
    // The session record names the pop-out's label before the window opens, so the program's state
    // and the window agree from the start. The tests later watch this same field change to "main".
    void open_popout() {
        ViewerSession record;
        record.window = popout();
        (*app->runtime().viewer_sessions.lock())[kSession] = std::move(record);
        ASSERT_TRUE(app->open_window(popout(), std::string("popout=") + kSession, "Session"));
        ASSERT_TRUE(wait_loaded(popout()));
    }
    // Starts keeping the payloads of `event` in the page's `window.seen`.
    void listen(const std::string& label, const std::string& event) {
        // Several calls for one page share a single log, so events of different names stay in
        // order of arrival. The name is pasted into the script as it is and must not contain a
        // quote.
        ASSERT_TRUE(page(label, "window.seen = window.seen || []; window.__VELMORA__.listen('" + event +
                                    "', e => window.seen.push(e.event + ' ' + JSON.stringify(e.payload))); return 1;"));
    }
    // Compares the whole log, so an unexpected extra event fails it just like a missing one. The
    // expected text is turned into a JSON string first, because page() answers in JSON.
    bool seen(const std::string& label, const std::string& expected) {
        return shell->run_until(
            [&] {
                auto r = page(label, "return window.seen.join('|');");
                return r && *r == json::to_text(json::Value(expected));
            },
            10);
    }
};

TEST_F(WindowEventsShell, APopOutAskedToCloseStaysAndItsPageIsAskedAndItIsDockedAfterAWhile) {
    open_popout();
    listen(popout(), "popout-close-requested");
    listen("main", "session-view");
    // This only asks. The page gets the event and the window stays until the program docks the
    // session, where destroy_window() in the next test removes it outright.
    shell->request_close(popout());
    EXPECT_TRUE(seen(popout(), std::string("popout-close-requested {\"sessionId\":\"") + kSession + "\"}"));
    EXPECT_TRUE(shell->has_window(popout()));
    // Nobody docks it from the page: the program does, a moment later.
    EXPECT_TRUE(shell->run_until([&] { return !shell->has_window(popout()); }, 20));
    // Docking after a close request raises main, so focus is true; after a plain destruction it is
    // false.
    EXPECT_TRUE(seen("main", std::string("session-view {\"focus\":true,\"sessionId\":\"") + kSession + "\",\"window\":\"main\"}"));
    // at() throws for a missing key, so this also proves that the session outlived its window.
    EXPECT_EQ(app->runtime().viewer_sessions.lock()->at(kSession).window, "main");
}

TEST_F(WindowEventsShell, ADestroyedPopOutIsReportedAndItsSessionComesBackToMain) {
    open_popout();
    listen("main", "session-view");
    shell->destroy_window(popout());
    EXPECT_FALSE(shell->has_window(popout()));
    EXPECT_TRUE(seen("main", std::string("session-view {\"focus\":false,\"sessionId\":\"") + kSession + "\",\"window\":\"main\"}"));
    EXPECT_EQ(app->runtime().viewer_sessions.lock()->at(kSession).window, "main");
}

TEST_F(WindowEventsShell, AnEndedSessionsScreenWindowsCloseAndItsPopOutIsDocked) {
    open_popout();
    // A screen window's label is the pop-out's label with a suffix, here "session-<id>-screen-1".
    const std::string screen = popout() + "-screen-1";
    ASSERT_TRUE(app->open_window(screen, std::string("popout=") + kSession + "&screen=1", "Screen"));
    ASSERT_TRUE(wait_loaded(screen));
    listen("main", "session-view");
    // The session is taken out of the state before its windows are closed, so the closing has to
    // work without its record.
    app->runtime().viewer_sessions.lock()->clear();
    WindowServices services{app->runtime(), app->closing_windows(), app->window_actions(), {}};
    popout::close_session_windows(services, kSession);
    EXPECT_TRUE(shell->run_until([&] { return !shell->has_window(popout()) && !shell->has_window(screen); }, 10));
    // Whether main was raised follows the pop-out's focus, which only a window manager gives.
    EXPECT_TRUE(shell->run_until(
        [&] {
            // Only events that name main as the window are counted, and exactly one is expected,
            // whatever its focus value.
            auto r = page("main", "return window.seen.filter(s => s.includes('\"window\":\"main\"')).length;");
            return r && *r == "1";
        },
        10));
}

TEST_F(WindowEventsShell, ClosingMainWithSessionsOpenAsksTheMainPage) {
    (*app->runtime().viewer_sessions.lock())["s1"];
    (*app->runtime().viewer_sessions.lock())["s2"];
    // The two sessions above are default records made by operator[]; their number is what the
    // event reports.
    listen("main", "quit-requested");
    shell->request_close("main");
    EXPECT_TRUE(seen("main", R"(quit-requested {"sessions":2})"));
    EXPECT_TRUE(shell->has_window("main"));
}

TEST_F(WindowEventsShell, TheSessionBoxIsTheMainWindowReshapedAndBack) {
    // A resize takes effect while the loop runs, so the size is polled for up to ten seconds.
    auto size_is = [&](int w, int h) {
        return shell->run_until([&] { return shell->window_size("main") == std::pair{w, h}; }, 10);
    };
    // The returned state holds the size from before the reshaping, and restore_main_window() needs
    // it to bring the window back.
    const runtime::SavedWindowState saved = app->services().compact_main_window();
    EXPECT_EQ(saved.size, (std::pair{1360, 860}));
    // The box opens in its expanded form.
    EXPECT_TRUE(size_is(400, 600)) << shell->window_size("main")->first << "x" << shell->window_size("main")->second;
    app->services().restore_main_window(saved);
    EXPECT_TRUE(size_is(1360, 860));
}

TEST_F(WindowEventsShell, ClosingMainWithoutSessionsEndsTheProgramWithZero) {
    // With no session open, the request is carried out without asking the page, unlike the test
    // with two sessions.
    shell->request_close("main");
    EXPECT_TRUE(shell->run_until([&] { return !shell->has_window("main"); }, 10));
    // The quit came before the loop ran: the loop ends at once.
    EXPECT_EQ(shell->run(), 0);
}

class SessionBarStart : public WindowEventsShell {
protected:
    // Runs inside SetUp before the App is built, so the window opens as the box from the start.
    // The lock function simply answers true, so the start does not depend on another process.
    void configure(AppOptions& options) override {
        options.mode = runtime::LaunchMode::installed_host;
        options.session_bar_requested = true;
        options.session_bar_lock = [] { return true; };
    }
};

TEST_F(SessionBarStart, TheMainWindowStartsAsTheBoxAndClosingItKeepsIt) {
    EXPECT_TRUE(runtime::session_bar_shown(app->runtime()));
    EXPECT_TRUE(shell->run_until([&] { return shell->window_size("main") == std::pair{400, 600}; }, 10));
    (*app->runtime().viewer_sessions.lock())["s1"];
    // One session is open, so a main window in its usual form would ask the page about quitting
    // here; the empty log below shows that the box does not.
    listen("main", "quit-requested");
    shell->request_close("main");
    // The test expects nothing to happen, so it gives the loop a fixed half second instead of
    // waiting for a condition.
    shell->run_until([] { return false; }, 0.5);
    EXPECT_TRUE(shell->has_window("main"));
    // Only minimised: the page is not asked about quitting.
    EXPECT_EQ(*page("main", "return window.seen.length;"), "0");
}

}  // namespace
}  // namespace velmora::desktop
