// Pop-out session windows, screen windows and the session snapshot, against the scripted window
// backend: what each command does to the routing, the windows, the Host's screen list and the
// events, with the waits run by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/windows/session_windows.hpp"
#include "desktop/windows/window_events.hpp"
#include "engine/json/json.hpp"
#include "engine/session/command.hpp"
#include "tests/desktop/windows/scripted_windows.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using scripted::ScriptedWindows;
using platform::webview::WindowEvent;

// Mixed case, so a label or an event that changed the case of the id would not match.
constexpr const char* kSession = "0123456789abcdef0123456789ABCDEF";
// Well formed but without a record, which separates "Session has ended" from "Invalid session".
constexpr const char* kOther = "ffffffffffffffffffffffffffffffff";

// The result is dereferenced unchecked, so the text passed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::read<json::Value>(text); }

// The generation goes up when a queue is reset, so tests compare it before and after a call to see
// whether a reset took place.
std::uint64_t generation(FrameQueue& q) {
    return q.with_state([](const FrameQueueState& s) { return s.generation; });
}

// The commands reach the records, the pending closes and the backend through `services`, and a
// test reads the same objects to see what a command did. `services` is built from the three
// members above it, so it has to be declared after them.
class SessionWindows : public ::testing::Test {
protected:
    void SetUp() override {
        (*rt.viewer_sessions.lock())[kSession];
        // main on a 3840 × 2160 monitor at scale 2, right of a 1920 × 1080 one.
        windows.monitor_list = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}, {{1920, 0, 3840, 2160}, {1920, 0, 3840, 2100}, 2}};
        // Index 1 in the monitor list: main is on the scale 2 monitor, so logical sizes are half
        // the pixel sizes there.
        windows.add("main").monitor = 1;
        // The outer size in pixels that a new window reports: about 1555.2 x 972 logical at scale
        // 2.
        windows.new_outer = std::pair{3110, 1944};
        // Stands in for the way to the Host: it keeps the session id and the command as text, and
        // answers `queued` so that the caller takes the command as accepted.
        services.offer_command = [this](const std::string& id, session::Command c) {
            offered.push_back(id + " " + *session::serialize_command(c));
            return async::Offer::queued;
        };
    }
    // The lock is let go on return, so the reference holds only as long as the entry stays in the
    // map. After a test clears the sessions, `at` throws.
    ViewerSession& record() { return rt.viewer_sessions.lock()->at(kSession); }
    std::string popout() const { return std::string("session-") + kSession; }
    std::string screen(int n) const { return popout() + "-screen-" + std::to_string(n); }
    // The defaults are a pop-out asked for by main with a placement larger than the monitor can
    // take; tests override only what they are about.
    Status pop_out(const std::string& window = "main", std::string_view placement = R"({"width":2560,"height":1600})") {
        return popout::pop_out_session(services, window, kSession, parse(R"({"name":"Ada","reason":"printer"})"),
                                       parse(placement));
    }
    // Events are compared as whole text, so the keys stand here in the alphabetical order in which
    // they are written out.
    std::string view_event(const std::string& window, bool focus) const {
        return std::string("session-view {\"focus\":") + (focus ? "true" : "false") + ",\"sessionId\":\"" + kSession +
               "\",\"window\":\"" + window + "\"}";
    }

    runtime::Runtime rt;
    ClosingWindows closing;
    ScriptedWindows windows;
    WindowServices services{rt, closing, windows, {}};
    std::vector<std::string> offered;
};

TEST_F(SessionWindows, APopOutIsRoutedBuiltSizedCentredAndRaised) {
    const std::uint64_t before = generation(*record().video);
    ASSERT_TRUE(pop_out());
    EXPECT_EQ(record().window, popout());
    // Moving the session to another window resets its video queue exactly once.
    EXPECT_EQ(generation(*record().video), before + 1);
    EXPECT_EQ(record().details->name, "Ada");
    const scripted::ScriptedWindow& w = windows.windows.at(popout());
    EXPECT_EQ(w.query, std::string("popout=") + kSession);
    EXPECT_EQ(w.title, "Ada \u2013 Velmora");
    // Main's monitor is 1920 x 1080 logical. The height is held to 0.9 x 1080 = 972, and 2560:1600
    // is kept, so the width is 972 x 1.6 = 1555.2. The result is a floating-point product, hence
    // the tolerance.
    EXPECT_NEAR(w.size.width, 1555.2, 1e-9);
    EXPECT_NEAR(w.size.height, 972, 1e-9);
    EXPECT_EQ(w.min_size, (popout::LogicalSize{560, 400}));
    // Centred on main's monitor from the outer size the new window reports.
    EXPECT_EQ(windows.done_to(popout()), (std::vector<std::string>{"position 2285,108", "unminimise", "show"}));
    EXPECT_EQ(windows.focused, std::vector<std::string>{popout()});
    EXPECT_EQ(windows.events_to("*"), std::vector<std::string>{view_event(popout(), false)});
}

TEST_F(SessionWindows, ASavedPlacementOnAMonitorIsRestoredAndMaximised) {
    // The array form is width, height and the saved placement. At x -680 an 800-wide window still
    // has 120 pixels on the left monitor, which is just enough.
    ASSERT_TRUE(pop_out("main", R"([400,300,{"x":-680,"y":-20,"width":800,"height":600,"maximized":true}])"));
    const scripted::ScriptedWindow& w = windows.windows.at(popout());
    // The window is built at the minimum, as 400x300 is below it; the saved 800x600 is applied
    // afterwards.
    EXPECT_EQ(w.size, (popout::LogicalSize{560, 400}));
    EXPECT_EQ(windows.done_to(popout()),
              (std::vector<std::string>{"position -680,-20", "size 800x600", "maximise", "unminimise", "show"}));
}

TEST_F(SessionWindows, ASavedPlacementOffEveryMonitorIsCentredInstead) {
    // One pixel further left leaves 119 visible, and the saved placement is dropped as a whole.
    ASSERT_TRUE(pop_out("main", R"([400,300,{"x":-681,"y":0,"width":800,"height":600}])"));
    EXPECT_EQ(windows.done_to(popout()).front(), "position 2285,108");
    // Without a main window: 1152 × 720 at most, and the shell's own position.
    windows.destroy(popout());
    windows.destroy("main");
    windows.operations.clear();
    ASSERT_TRUE(pop_out("main", R"({"width":1280,"height":800})"));
    EXPECT_EQ(windows.windows.at(popout()).size, (popout::LogicalSize{1152, 720}));
    // No "position" step: without main there is no monitor to centre on.
    EXPECT_EQ(windows.done_to(popout()), (std::vector<std::string>{"unminimise", "show"}));
}

TEST_F(SessionWindows, PopOutRefusals) {
    // A pop-out cannot pop out again, even for its own session.
    EXPECT_EQ(pop_out(popout()).error().message(), "Pop out sessions from the main window");
    EXPECT_EQ(popout::pop_out_session(services, "main", "abc", parse(R"({"name":"x"})"), parse("[1,2]")).error().message(),
              "Invalid session");
    EXPECT_EQ(popout::pop_out_session(services, "main", kOther, parse(R"({"name":"x"})"), parse("[1,2]")).error().message(),
              "Session has ended");
    // The session is good and the placement is not. The checks after this show that a refused call
    // leaves no details, no event and no window.
    EXPECT_FALSE(popout::pop_out_session(services, "main", kSession, parse(R"({"name":"x"})"), parse("[1]")));
    EXPECT_FALSE(record().details);
    EXPECT_TRUE(windows.sent.empty());
    EXPECT_FALSE(windows.has_window(popout()));
}

TEST_F(SessionWindows, AWindowThatCannotBeBuiltLeavesTheSessionInMain) {
    windows.open_fails = "Failed to create window";
    EXPECT_EQ(pop_out().error().message(), "Failed to create window");
    // The session must be routed back to main, or its frames would go to a window that does not
    // exist. The single event names main, so the pop-out was never announced.
    EXPECT_EQ(record().window, "main");
    EXPECT_EQ(windows.events_to("*"), std::vector<std::string>{view_event("main", false)});
}

TEST_F(SessionWindows, PoppingOutAgainRaisesTheWindowAndForgetsAPendingClose) {
    ASSERT_TRUE(pop_out());
    DroppedFiles dropped;
    WindowEventContext events{services, dropped, runtime::LaunchMode::viewer};
    // The request is held back and a 500 ms wait is queued, which gives the page time to dock the
    // session itself.
    EXPECT_TRUE(handle_window_event(events, popout(), WindowEvent{WindowEvent::Kind::close_requested, {}, 0, 0}));
    ASSERT_EQ(windows.waits.size(), 1u);
    EXPECT_EQ(windows.waits[0].first, 500ms);
    windows.sent.clear();
    windows.focused.clear();
    ASSERT_TRUE(pop_out());
    EXPECT_EQ(windows.windows.size(), 2u);  // main and the one pop-out
    EXPECT_EQ(windows.focused, std::vector<std::string>{popout()});
    EXPECT_EQ(windows.events_to("*"), std::vector<std::string>{view_event(popout(), false)});
    // The wait from the close request must now find nothing to do; otherwise it would destroy the
    // window that was just raised.
    windows.run_waits();
    EXPECT_TRUE(windows.destroyed.empty());
    EXPECT_EQ(record().window, popout());
}

TEST_F(SessionWindows, APopOutWhosePageDoesNotAnswerIsDockedHalfASecondAfterTheRequest) {
    ASSERT_TRUE(pop_out());
    DroppedFiles dropped;
    WindowEventContext events{services, dropped, runtime::LaunchMode::viewer};
    windows.sent.clear();
    windows.focused.clear();
    EXPECT_TRUE(handle_window_event(events, popout(), WindowEvent{WindowEvent::Kind::close_requested, {}, 0, 0}));
    // A second request while the first is pending must not queue another wait, or the session
    // would be docked twice.
    EXPECT_TRUE(handle_window_event(events, popout(), WindowEvent{WindowEvent::Kind::close_requested, {}, 0, 0}));
    ASSERT_EQ(windows.waits.size(), 1u);
    EXPECT_EQ(windows.waits[0].first, popout::kCloseFallback);
    EXPECT_EQ(popout::kCloseFallback, 500ms);
    windows.run_waits();
    // With no answer from the page the fallback does the whole job: it destroys the window, routes
    // the session to main and focuses main.
    EXPECT_EQ(windows.destroyed, std::vector<std::string>{popout()});
    EXPECT_EQ(windows.focused, std::vector<std::string>{"main"});
    EXPECT_EQ(record().window, "main");
    EXPECT_EQ(windows.events_to("*").back(), view_event("main", true));
}

TEST_F(SessionWindows, DockingChecksTheWindowAndFocusesMainOnlyFromAnother) {
    ASSERT_TRUE(pop_out());
    windows.sent.clear();
    windows.focused.clear();
    // The label must belong to this session: another session's pop-out is refused, and so is a
    // label with this id behind the wrong prefix.
    EXPECT_EQ(popout::dock_session(services, std::string("session-") + kOther, kSession).error().message(),
              "Session belongs to a different window");
    EXPECT_EQ(popout::dock_session(services, std::string("chat-") + kSession, kSession).error().message(),
              "Session belongs to a different window");
    ASSERT_TRUE(popout::dock_session(services, "main", kSession));
    // Main asked for this itself, so taking the focus is not needed.
    EXPECT_TRUE(windows.focused.empty());
    EXPECT_EQ(record().window, "main");
    ASSERT_TRUE(pop_out());
    windows.sent.clear();
    // Screen 3 was never popped out, yet its label is accepted because it carries this session's
    // id. The request comes from another window, so main gets the focus.
    ASSERT_TRUE(popout::dock_session(services, screen(3), kSession));
    EXPECT_EQ(windows.focused.back(), "main");
    EXPECT_EQ(windows.events_to("*"), std::vector<std::string>{view_event("main", true)});
    // An ended session is docked too: nothing is left behind.
    rt.viewer_sessions.lock()->clear();
    EXPECT_TRUE(popout::dock_session(services, "main", kSession));
}

// The states of one screen of a Host that shows several, and what each operation makes of them.
TEST_F(SessionWindows, TheScreenWindowStatesUnderEachOperation) {
    // Screen 2 is in the session's window when `screens` lists it, in its own window when `popped`
    // has it, and hidden when it is also in `hidden`. The Host's list is `screens` and `popped`
    // together, less `hidden`.
    enum class State { not_shown, in_session_window, in_screen_window, hidden };
    enum class Op { pop_out, dock, show, hide };
    // The lists are what the record must hold after the operation. An empty `host` means no
    // command was sent, which is right whenever the Host's list stays the same: popping out a
    // screen already shown in the session's window changes only where it is drawn.
    struct Row {
        State from;
        Op op;
        std::vector<std::uint8_t> screens, popped, hidden;
        std::vector<std::string> host;  // viewScreens sent
        bool event;                      // session-screens
    } rows[] = {
        {State::not_shown, Op::pop_out, {0}, {0, 2}, {}, {"[0,2]"}, true},
        {State::in_session_window, Op::pop_out, {0, 2}, {0, 2}, {}, {}, true},
        {State::in_screen_window, Op::pop_out, {0}, {0, 2}, {}, {}, false},
        {State::hidden, Op::pop_out, {0}, {0, 2}, {2}, {}, false},
        // A screen without a window: its queue is reset and the event still goes out.
        {State::not_shown, Op::dock, {0}, {0}, {}, {}, true},
        {State::in_session_window, Op::dock, {0, 2}, {0}, {}, {}, true},
        {State::in_screen_window, Op::dock, {0, 2}, {0}, {}, {}, true},
        {State::hidden, Op::dock, {0, 2}, {0}, {}, {"[0,2]"}, true},
        // A screen inside the session's window is never hidden.
        {State::in_session_window, Op::hide, {0, 2}, {0}, {}, {}, false},
        {State::in_screen_window, Op::hide, {0}, {0, 2}, {2}, {"[0]"}, false},
        {State::hidden, Op::show, {0}, {0, 2}, {}, {"[0,2]"}, false},
        {State::in_screen_window, Op::show, {0}, {0, 2}, {}, {}, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        // Names the row by its index in a failure message, as the assertions below are shared by
        // all rows.
        SCOPED_TRACE(n++);
        // A new record for each row, so queues, details and hidden screens from the row before
        // cannot leak in.
        ViewerSession fresh;
        fresh.features.screens2 = true;
        fresh.window = "main";
        // Screen 0 has a window of its own throughout; screen 2 is the one under test.
        fresh.popped[0] = screen(0);
        fresh.screens = {0};
        if (r.from == State::in_session_window) fresh.screens = {0, 2};
        if (r.from == State::in_screen_window || r.from == State::hidden) {
            fresh.popped[2] = screen(2);
            // The window must exist for a popped screen, so that popping out again raises it and
            // does not build one.
            windows.add(screen(2));
        }
        if (r.from == State::hidden) fresh.hidden = {2};
        // Sets the list last sent to the Host to that of the starting state, so a command in
        // `offered` can only come from a change the operation made.
        fresh.sent_screens = screens::view_list(fresh);
        (*rt.viewer_sessions.lock())[kSession] = std::move(fresh);
        offered.clear();
        windows.sent.clear();
        Status done;
        switch (r.op) {
            case Op::pop_out:
                done = screens::pop_out_screen(services, "main", kSession, 2, parse(R"({"name":"Ada"})"), parse("[800,600]"));
                break;
            case Op::dock: done = screens::dock_screen(services, "main", kSession, 2); break;
            case Op::show: done = screens::screen_window_visible(services, screen(2), kSession, 2, true); break;
            // Each call comes from the window that shows the screen, as the window check would
            // refuse another.
            case Op::hide:
                done = screens::screen_window_visible(services, r.from == State::in_session_window ? "main" : screen(2),
                                                      kSession, 2, false);
                break;
        }
        ASSERT_TRUE(done) << done.error().message();
        const ViewerSession& s = record();
        EXPECT_EQ(s.screens, r.screens);
        EXPECT_EQ(screens::popped_screens(s), r.popped);
        EXPECT_EQ(std::vector<std::uint8_t>(s.hidden.begin(), s.hidden.end()), r.hidden);
        std::vector<std::string> host;
        // Cuts the list out of the command's text: 10 is the length of `"screens":` with its
        // quotes and colon, and the 11th character taken off is the closing brace. So
        // `"screens":[0,2]}` gives `[0,2]`. It relies on `screens` being the last key.
        for (const std::string& o : offered) host.push_back(o.substr(o.find("\"screens\":") + 10, o.size() - o.find("\"screens\":") - 11));
        EXPECT_EQ(host, r.host);
        EXPECT_EQ(!windows.events_to("*").empty(), r.event);
        // An operation may have built this window, and the next row decides for itself whether
        // there is one.
        windows.destroy(screen(2));
    }
}

TEST_F(SessionWindows, PoppingOutAScreenBuildsItsWindowOnce) {
    record().features.screens2 = true;
    ASSERT_TRUE(screens::pop_out_screen(services, "main", kSession, 3, parse(R"({"name":"Ada"})"), parse("[800,600]")));
    const scripted::ScriptedWindow& w = windows.windows.at(screen(3));
    // The query counts screens from 0, the title from 1: screen 3 is shown as "Screen 4".
    EXPECT_EQ(w.query, std::string("popout=") + kSession + "&screen=3");
    EXPECT_EQ(w.title, "Ada \u2013 Screen 4 \u2013 Velmora");
    EXPECT_EQ(record().details->name, "Ada");
    EXPECT_EQ(windows.events_to("*"), std::vector<std::string>{std::string("session-screens {\"popped\":[3],\"sessionId\":\"") +
                                                               kSession + "\",\"shown\":[]}"});
    // The first details stay; the window's own calls pass the window check.
    ASSERT_TRUE(screens::pop_out_screen(services, screen(3), kSession, 3, parse(R"({"name":"Bob"})"), parse("[800,600]")));
    EXPECT_EQ(record().details->name, "Ada");
    // The second call only raises the window. Nothing in the lists changed, so there is no second
    // event.
    EXPECT_EQ(windows.events_to("*").size(), 1u);
    EXPECT_EQ(windows.focused.back(), screen(3));
    // An empty name is kept as it is.
    ASSERT_TRUE(screens::pop_out_screen(services, "main", kSession, 4, parse(R"({"name":""})"), parse("[800,600]")));
    EXPECT_EQ(windows.windows.at(screen(4)).title, " \u2013 Screen 5 \u2013 Velmora");
}

TEST_F(SessionWindows, ScreenWindowRefusals) {
    // Turns the result into text, so that successes and refusals can be compared the same way.
    auto pop = [&](const std::string& window, int s) {
        auto r = screens::pop_out_screen(services, window, kSession, static_cast<std::uint8_t>(s), parse(R"({"name":"A"})"),
                                         parse("[800,600]"));
        return r ? std::string("ok") : r.error().message();
    };
    EXPECT_EQ(pop("main", 1), "This Host shows one screen at a time; update the Host");
    record().features.screens2 = true;
    // A screen number out of range gets the same message, even from a Host that shows several.
    EXPECT_EQ(pop("main", 16), "This Host shows one screen at a time; update the Host");
    EXPECT_EQ(pop(popout(), 1), "This session is shown in another window");
    record().screens = {0, 1, 2, 3};
    // Screen 3 is already among the four shown, so its own window adds none. Screen 4 would be the
    // fifth and is refused.
    EXPECT_EQ(pop("main", 3), "ok");
    EXPECT_EQ(pop("main", 4), "Show at most 4 screens at once");
    EXPECT_EQ(screens::dock_screen(services, std::string("chat-") + kSession, kSession, 3).error().message(),
              "Session belongs to a different window");
    // Screen 3 now has its own window, and only that window may report it hidden or visible.
    EXPECT_EQ(screens::screen_window_visible(services, "main", kSession, 3, false).error().message(),
              "This session is shown in another window");
    EXPECT_EQ(screens::screen_window_visible(services, screen(3), kOther, 3, false).error().message(), "Session has ended");
    windows.open_fails = "Failed to create window";
    const auto before = record().popped;
    EXPECT_EQ(pop("main", 0), "Failed to create window");
    // The entry made for the new window must be taken back, or the record would name a window that
    // was never built.
    EXPECT_EQ(record().popped, before);
    rt.viewer_sessions.lock()->clear();
    EXPECT_EQ(pop("main", 1), "Session has ended");
}

TEST_F(SessionWindows, AScreenMadeVisibleAgainStartsFromItsLayout) {
    record().features.screens2 = true;
    ASSERT_TRUE(screens::pop_out_screen(services, "main", kSession, 1, parse(R"({"name":"A"})"), parse("[800,600]")));
    // The queue is fetched once and kept, so the checks below also show that hiding and showing
    // resets this queue and does not replace it.
    auto queue = screens::screen_queue(record(), 1);
    const std::uint64_t g = generation(*queue);
    ASSERT_TRUE(screens::screen_window_visible(services, screen(1), kSession, 1, true));
    EXPECT_EQ(generation(*queue), g);  // never hidden: no reset
    ASSERT_TRUE(screens::screen_window_visible(services, screen(1), kSession, 1, false));
    ASSERT_TRUE(screens::screen_window_visible(services, screen(1), kSession, 1, true));
    // One reset for the whole hide and show, so the viewer starts from the layout and not from
    // frames queued before.
    EXPECT_EQ(generation(*queue), g + 1);
}

TEST_F(SessionWindows, TheSessionViewIsOneSnapshot) {
    {
        // The record is filled under one lock, which is let go at the closing brace, before the
        // view is asked for.
        auto sessions = rt.viewer_sessions.lock();
        ViewerSession& s = sessions->at(kSession);
        // Too large for 32 bits, so it would come out changed if it were narrowed on the way.
        s.started = 1766900000123;
        s.last_cursor = parse(R"({"type":"cursor","x":1})");
        // Stored as b then a, and before `last_ready`, so the order in the snapshot cannot be that
        // of the assignments.
        s.cursor_shapes["b"] = parse(R"({"type":"cursorShape","id":"b"})");
        s.cursor_shapes["a"] = parse(R"({"type":"cursorShape","id":"a"})");
        s.last_screens = parse(R"({"type":"screens"})");
        s.last_ready = parse(R"({"type":"ready"})");
        s.screens = {1};
        s.popped[3] = screen(3);
    }
    auto view = popout::session_view(rt, "main", kSession);
    ASSERT_TRUE(view);
    // The events are in replay order: ready, the screens, the cursor shapes by id, and last the
    // cursor. Without details the name and reason are empty strings, while a missing `hostId` is
    // null.
    EXPECT_EQ(json::to_text(*view),
              R"({"events":[{"type":"ready"},{"type":"screens"},{"id":"a","type":"cursorShape"},{"id":"b","type":"cursorShape"},{"type":"cursor","x":1}],"hostId":null,"name":"","popped":[3],"reason":"","screens":[1],"started":1766900000123,"view":"main"})");
    // Any screen label of the session may ask, popped or not; the answer is the same.
    EXPECT_EQ(*popout::session_view(rt, screen(9), kSession), *view);
    EXPECT_EQ(popout::session_view(rt, std::string("chat-") + kSession, kSession).error().message(),
              "Session belongs to a different window");
    EXPECT_EQ(popout::session_view(rt, std::string("session-") + kOther, kSession).error().message(),
              "Session belongs to a different window");
    ASSERT_TRUE(pop_out());
    // The same caller asks again: `view` names the window the session is routed to and not the one
    // asking, and the name and reason come from the pop-out's details.
    auto after = popout::session_view(rt, "main", kSession);
    EXPECT_EQ(*after->find("view")->as_string(), popout());
    EXPECT_EQ(*after->find("name")->as_string(), "Ada");
    EXPECT_EQ(*after->find("reason")->as_string(), "printer");
    EXPECT_EQ(popout::session_view(rt, "main", kOther).error().message(), "Session has ended");
}

}  // namespace
}  // namespace velmora::desktop
