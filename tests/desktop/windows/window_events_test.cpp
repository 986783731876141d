// The window-event handler against a scripted window backend: what each window's events do to
// the page, the windows and the program, with the docking waits run by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "desktop/windows/window_events.hpp"
#include "tests/desktop/windows/scripted_windows.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {
namespace {

using platform::webview::WindowEvent;
using namespace std::chrono_literals;

using scripted::ScriptedWindows;
using scripted::Sent;

// Thirty-two hexadecimal digits, the only id shape the label parser takes: in
// OnlyTheScreenWindowForm, one digit more or an x in place of a digit is refused.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// gtest builds a new fixture for each test, so drops, closing marks and scripted calls never carry
// over from one test to the next. Tests call the handler through send and drop, then read the
// effects from rt, closing, windows and dropped.
class WindowEvents : public ::testing::Test {
protected:
    // The result is the handler's own: true when it deals with the close itself and the window
    // stays for now, false when the event is left to the shell. The time is read from now at the
    // call, so a test moves time by changing that member first.
    bool send(const std::string& window, WindowEvent::Kind kind) {
        return handle_window_event(context, window, WindowEvent{kind, {}, 0, 0}, now);
    }
    // The default position matters to one test: ARefusedDropKeepsTheEarlierApproval expects y to
    // come back as 20.0.
    bool drop(const std::string& window, std::vector<std::filesystem::path> paths, double x = 10, double y = 20) {
        return handle_window_event(context, window, WindowEvent{WindowEvent::Kind::files_dropped, std::move(paths), x, y}, now);
    }
    std::string popout() const { return std::string("session-") + kSession; }
    // A screen label is the pop-out's label with a suffix, so every screen label also starts like
    // a pop-out label. A handler that tested only the session- prefix would take one for the
    // other.
    std::string screen(int n) const { return popout() + "-screen-" + std::to_string(n); }
    // The session shown in its pop-out, with screen windows for these screens.
    void pop_out(std::set<int> screens = {}) {
        // The record is written straight into the runtime and no window is opened through the
        // backend, so a test still starts with nothing sent, destroyed or waiting.
        ViewerSession record;
        record.window = popout();
        for (int n : screens) record.popped[static_cast<std::uint8_t>(n)] = screen(n);
        (*rt.viewer_sessions.lock())[kSession] = std::move(record);
    }
    // Using at() makes a missing session throw and fail the test, where operator[] would quietly
    // add an empty record. The string is copied out before the temporary lock ends.
    std::string where() { return rt.viewer_sessions.lock()->at(kSession).window; }

    runtime::Runtime rt;
    ClosingWindows closing;
    ScriptedWindows windows;
    DroppedFiles dropped;
    // Built from rt, closing, windows and dropped, so it must stay declared after them: members
    // are initialised in the order of declaration.
    WindowEventContext context{WindowServices{rt, closing, windows, {}}, dropped, runtime::LaunchMode::viewer};
    // A fixed start instead of the real clock. Expiry depends only on what a test adds to it, so
    // the two-minute limits can be checked to the second without waiting.
    std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
};

TEST_F(WindowEvents, AnAcceptedDropIsRecordedAndAnnouncedWithItsToken) {
    // The three paths are an ordinary file, one with a trailing slash and one whose name holds the
    // lone byte E9, which is not valid UTF-8. Even an accepted drop returns false.
    EXPECT_FALSE(drop("main", {"/home/t/report.pdf", "/home/t/photos/", "/tmp/caf\xe9.txt"}, 12.5, 40));
    ASSERT_EQ(windows.sent.size(), 1u);
    const Sent& s = windows.sent[0];
    EXPECT_EQ(s.window, "main");
    EXPECT_EQ(s.event, "files-dropped");
    const std::string token = *s.payload.find("token")->as_string();
    EXPECT_EQ(token.size(), 44u);
    // Names are made fit for JSON: the trailing slash goes, and the invalid byte becomes U+FFFD,
    // written EF BF BD. The stored path is not rewritten in this way, as the check on the second
    // path shows by finding its slash still there.
    EXPECT_EQ(json::to_text(*s.payload.find("names")), "[\"report.pdf\",\"photos\",\"caf\xEF\xBF\xBD.txt\"]");
    EXPECT_EQ(json::to_text(*s.payload.find("x")), "12.5");
    EXPECT_EQ(json::to_text(*s.payload.find("window")), R"("main")");
    // One second inside the two-minute limit; the limit itself, 120 s, is already too late.
    auto paths = approved_drop(dropped, "main", token, now + 119s);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->size(), 3u);
    EXPECT_EQ((*paths)[1], "/home/t/photos/");
    // Taken once: the same token again finds nothing.
    EXPECT_EQ(approved_drop(dropped, "main", token, now).error().message(), "Drop these files again to send them");
}

TEST_F(WindowEvents, OnlyTheWindowThatTookADropMaySendIt) {
    drop(popout(), {"/a/one"});
    const std::string token = *windows.sent.at(0).payload.find("token")->as_string();
    // Main, a screen window of the very same session and another session's pop-out are all
    // refused, so the label has to match exactly and sharing the session is not enough.
    for (const std::string& other : {std::string("main"), screen(0), std::string("session-") + std::string(32, 'b')})
        EXPECT_EQ(approved_drop(dropped, other, token, now).error().message(), "Drop these files again to send them")
            << other;
    // The three refusals above did not use up the drop: its own window can still take it.
    auto paths = approved_drop(dropped, popout(), token, now);
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, std::vector<std::filesystem::path>{"/a/one"});
}

TEST_F(WindowEvents, ARefusedDropKeepsTheEarlierApproval) {
    drop("main", {"/a/one"});
    const std::string token = *windows.sent.at(0).payload.find("token")->as_string();
    // One more than the limit of 32. The two drops after it cover the other refusals: an empty
    // list, and a list where one path, the root, has no file name. That single bad path refuses
    // the whole drop, although /a/two alone would pass.
    std::vector<std::filesystem::path> many(33, "/a/f");
    drop("main", many);
    drop("main", {});
    drop("main", {"/a/two", "/"});
    ASSERT_EQ(windows.sent.size(), 4u);
    // Index 0 is the accepted drop. The page learns of a refusal through the same event, with an
    // error in place of the token.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(windows.sent[i].payload.find("token"), nullptr);
    EXPECT_EQ(*windows.sent[1].payload.find("error")->as_string(), "Drop between 1 and 32 files");
    EXPECT_EQ(*windows.sent[2].payload.find("error")->as_string(), "Drop between 1 and 32 files");
    EXPECT_EQ(*windows.sent[3].payload.find("error")->as_string(), "Invalid file");
    // A refusal carries the position too. A whole number is written with a fraction, so 20 becomes
    // 20.0.
    EXPECT_EQ(json::to_text(*windows.sent[3].payload.find("y")), "20.0");
    auto paths = approved_drop(dropped, "main", token, now);
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, std::vector<std::filesystem::path>{"/a/one"});
    // 32 files are still one drop.
    drop("main", std::vector<std::filesystem::path>(32, "/a/f"));
    EXPECT_NE(windows.sent.back().payload.find("token"), nullptr);
}

TEST_F(WindowEvents, OnlyTheLatestTokenAndOnlyForTwoMinutes) {
    // With no drop pending, the message differs from the one for a wrong or late token, which
    // speaks of an expired approval.
    EXPECT_EQ(approved_drop(dropped, "main", "x", now).error().message(), "Drop these files again to send them");
    drop("main", {"/a/one"});
    const std::string first = *windows.sent.at(0).payload.find("token")->as_string();
    // The second drop comes five seconds later and its two minutes count from there: taking it at
    // now + 119s is 124 s after the first drop.
    now += 5s;
    drop(popout(), {"/a/two"});
    const std::string second = *windows.sent.at(1).payload.find("token")->as_string();
    EXPECT_NE(first, second);
    const std::string expired = "Dropped-file approval expired; drop the files again";
    // An outdated token gets the same message as a late one, even though the asking window has a
    // newer drop pending.
    EXPECT_EQ(approved_drop(dropped, popout(), first, now).error().message(), expired);
    // Refusals leave the drop pending, so the right token in time still takes it.
    EXPECT_EQ(approved_drop(dropped, popout(), second, now + 120s).error().message(), expired);
    EXPECT_TRUE(approved_drop(dropped, popout(), second, now + 119s));
}

TEST_F(WindowEvents, DropsCountOnlyOnViewerWindowsOfAViewer) {
    // A screen window is a session window for drops too.
    drop(screen(3), {"/a/one"});
    ASSERT_EQ(windows.sent.size(), 1u);
    EXPECT_EQ(windows.sent[0].window, screen(3));
    EXPECT_NE(windows.sent[0].payload.find("token"), nullptr);
    // The label carries the same session id, but its chat- prefix keeps it out: the drop is
    // neither approved nor answered with an error.
    drop("chat-" + std::string(kSession), {"/a/one"});
    EXPECT_EQ(windows.sent.size(), 1u);
    // In the other launch modes even main and the pop-out ignore drops, so the count of sent
    // events stays at one.
    for (auto mode : {runtime::LaunchMode::pellwin, runtime::LaunchMode::host, runtime::LaunchMode::installed_host}) {
        context.mode = mode;
        drop("main", {"/a/two"});
        drop(popout(), {"/a/two"});
    }
    EXPECT_EQ(windows.sent.size(), 1u);
    EXPECT_TRUE(windows.destroyed.empty());
}

TEST_F(WindowEvents, ANotFiniteDropPositionIsSentAsNull) {
    // JSON has no infinity or NaN. The drop itself still goes through, with null for each
    // coordinate that cannot be written.
    drop("main", {"/a/one"}, std::numeric_limits<double>::infinity(), std::nan(""));
    EXPECT_TRUE(windows.sent.at(0).payload.find("x")->is_null());
    EXPECT_TRUE(windows.sent.at(0).payload.find("y")->is_null());
}

TEST_F(WindowEvents, AClosingPopOutIsDockedOnceWhenThePageDoesNot) {
    pop_out();
    // True keeps the window open while the page is asked to dock it. The second close asks the
    // page again, but the mark in closing.popouts is already set, so no second wait is started.
    EXPECT_TRUE(send(popout(), WindowEvent::Kind::close_requested));
    EXPECT_TRUE(send(popout(), WindowEvent::Kind::close_requested));
    // events_to gives the event's name, a space and the payload as JSON text, with the keys in
    // alphabetical order; the expected strings depend on that order.
    const std::string asked = std::string("popout-close-requested {\"sessionId\":\"") + kSession + "\"}";
    EXPECT_EQ(windows.events_to(popout()), (std::vector<std::string>{asked, asked}));
    ASSERT_EQ(windows.waits.size(), 1u);
    EXPECT_EQ(windows.waits[0].first, 500ms);
    EXPECT_TRUE(windows.destroyed.empty());

    // Nothing has docked the session by now, so the fallback does it: the pop-out is destroyed,
    // main gets the focus and the session's window becomes main.
    windows.run_waits();
    EXPECT_EQ(windows.destroyed, std::vector<std::string>{popout()});
    EXPECT_EQ(windows.focused, std::vector<std::string>{"main"});
    EXPECT_EQ(where(), "main");
    EXPECT_EQ(windows.events_to("*"),
              std::vector<std::string>{std::string("session-view {\"focus\":true,\"sessionId\":\"") + kSession +
                                       "\",\"window\":\"main\"}"});
    // The mark must go with the dock; left in place, it would keep a later close of this label
    // from starting its wait.
    EXPECT_TRUE(closing.popouts.lock()->empty());
    // The window's destruction then changes nothing more.
    send(popout(), WindowEvent::Kind::destroyed);
    EXPECT_EQ(windows.events_to("*").size(), 1u);
}

TEST_F(WindowEvents, APopOutDockedByThePageLeavesItsFallbackNothingToDo) {
    pop_out();
    send(popout(), WindowEvent::Kind::close_requested);
    // Stands for the page docking in time. The last argument is the focus flag: with false, main
    // is not raised. The dock also clears the closing mark, which is how the fallback knows there
    // is nothing left to do.
    popout::dock_into_main(context.services, kSession, false);
    EXPECT_TRUE(closing.popouts.lock()->empty());
    windows.run_waits();
    // The one destruction is the page's dock; the fallback adds none.
    EXPECT_EQ(windows.destroyed.size(), 1u);
    EXPECT_TRUE(windows.focused.empty());
    // A close after the dock marks and waits afresh.
    send(popout(), WindowEvent::Kind::close_requested);
    // run_waits took the earlier wait out of the list, so this one belongs to the new close.
    EXPECT_EQ(windows.waits.size(), 1u);
}

TEST_F(WindowEvents, ADestroyedPopOutSendsItsSessionBackToMain) {
    pop_out();
    // Here the window is already gone, so there is nothing to ask or destroy. The session just
    // returns to main, with focus false, unlike the fallback after a close request.
    EXPECT_FALSE(send(popout(), WindowEvent::Kind::destroyed));
    EXPECT_EQ(where(), "main");
    EXPECT_EQ(windows.events_to("*"),
              std::vector<std::string>{std::string("session-view {\"focus\":false,\"sessionId\":\"") + kSession +
                                       "\",\"window\":\"main\"}"});
    // A pop-out of a session that has ended tells nobody.
    EXPECT_FALSE(send("session-ended", WindowEvent::Kind::destroyed));
    EXPECT_EQ(windows.sent.size(), 1u);
}

TEST_F(WindowEvents, AScreenWindowClosedTwiceWaitsTwiceAndDocksOnce) {
    pop_out({2, 3});
    // Screen windows differ from pop-outs here: each close starts its own wait, of 1500 ms instead
    // of 500 ms. The first wait to run docks the screen and the second finds it done, so the
    // window is destroyed once.
    EXPECT_TRUE(send(screen(2), WindowEvent::Kind::close_requested));
    EXPECT_TRUE(send(screen(2), WindowEvent::Kind::close_requested));
    const std::string asked = std::string("popout-close-requested {\"screen\":2,\"sessionId\":\"") + kSession + "\"}";
    EXPECT_EQ(windows.events_to(screen(2)), (std::vector<std::string>{asked, asked}));
    ASSERT_EQ(windows.waits.size(), 2u);
    EXPECT_EQ(windows.waits[0].first, 1500ms);
    windows.run_waits();
    EXPECT_EQ(windows.destroyed, std::vector<std::string>{screen(2)});
    // Only the closed screen moves: 2 is now shown in the main view, while 3 stays popped in its
    // own window.
    EXPECT_EQ(windows.events_to("*"),
              std::vector<std::string>{std::string("session-screens {\"popped\":[3],\"sessionId\":\"") + kSession +
                                       "\",\"shown\":[2]}"});
    EXPECT_TRUE(closing.screens.lock()->empty());
    // Its destruction after the dock: the session no longer counts it.
    send(screen(2), WindowEvent::Kind::destroyed);
    EXPECT_EQ(windows.destroyed.size(), 1u);
}

TEST_F(WindowEvents, ADestroyedScreenWindowIsDockedWhenItsSessionStillHasIt) {
    pop_out({5});
    // No close request came first, so the destruction itself takes screen 5 out of the session's
    // record and announces the change.
    EXPECT_FALSE(send(screen(5), WindowEvent::Kind::destroyed));
    EXPECT_EQ(windows.events_to("*").size(), 1u);
    EXPECT_TRUE(rt.viewer_sessions.lock()->at(kSession).popped.empty());
    // Not a screen label (leading zero): a pop-out of a session of that name.
    EXPECT_FALSE(send(popout() + "-screen-05", WindowEvent::Kind::destroyed));
    EXPECT_EQ(windows.events_to("*").size(), 1u);
}

TEST_F(WindowEvents, ADockedScreenIsAskedOfTheHostWithTheOthers) {
    pop_out({2, 3});
    rt.viewer_sessions.lock()->at(kSession).features.screens2 = true;
    std::vector<std::string> offered;
    // The fixture leaves offer_command empty. This one records the session id and the serialised
    // command, and answers as if the command had been queued.
    context.services.offer_command = [&](const std::string& id, session::Command c) {
        offered.push_back(id + " " + *session::serialize_command(c));
        return async::Offer::queued;
    };
    // Docking 2 must not drop 3 from the request: the host is asked for the docked screen together
    // with those still in windows, giving [2,3]. The same list is kept in sent_screens.
    screens::dock_screen_window(context.services, kSession, 2);
    EXPECT_EQ(offered, std::vector<std::string>{std::string(kSession) + R"( {"type":"viewScreens","screens":[2,3]})"});
    EXPECT_EQ(rt.viewer_sessions.lock()->at(kSession).sent_screens, (std::vector<std::uint8_t>{2, 3}));
    // A session that ended still has its left-over screen window closed and announced empty.
    rt.viewer_sessions.lock()->clear();
    // Clears the first dock's announcement, so the check below sees only the second one.
    windows.sent.clear();
    screens::dock_screen_window(context.services, kSession, 3);
    EXPECT_EQ(windows.destroyed.back(), screen(3));
    EXPECT_EQ(windows.events_to("*"),
              std::vector<std::string>{std::string("session-screens {\"popped\":[],\"sessionId\":\"") + kSession +
                                       "\",\"shown\":[]}"});
    // Without a session there is no host to ask, so no second command is offered.
    EXPECT_EQ(offered.size(), 1u);
}

TEST_F(WindowEvents, AnEndedSessionsWindowsAreClosedByTheirLabels) {
    pop_out({1});
    const std::string stranger = "session-ffffffffffffffffffffffffffffffff-screen-1";
    // Screen 3 is open but not in the session's record, which holds only screen 1. It is closed
    // all the same, because the open windows' labels decide. The chat window with the same id and
    // the other session's screen window stay.
    windows.open = {"chat-" + std::string(kSession), "main", popout(), screen(1), screen(3), stranger};
    windows.focus_on = popout();
    popout::close_session_windows(context.services, kSession);
    // The screen windows go before the pop-out, whatever their place in the open list.
    EXPECT_EQ(windows.destroyed, (std::vector<std::string>{screen(1), screen(3), popout()}));
    // Main is raised because the pop-out that was destroyed had the focus.
    EXPECT_EQ(windows.focused, std::vector<std::string>{"main"});
    EXPECT_EQ(where(), "main");
    EXPECT_EQ(windows.events_to("*"),
              std::vector<std::string>{std::string("session-view {\"focus\":true,\"sessionId\":\"") + kSession +
                                       "\",\"window\":\"main\"}"});
}

TEST_F(WindowEvents, APopOutWithoutTheFocusIsDockedWithoutRaisingMain) {
    windows.open = {"main", popout()};
    // With the focus already on main there is nothing to hand over, so the event says false. No
    // session record exists in this test, yet the open pop-out is still closed and the event sent.
    windows.focus_on = "main";
    popout::close_session_windows(context.services, kSession);
    EXPECT_EQ(windows.destroyed, std::vector<std::string>{popout()});
    EXPECT_TRUE(windows.focused.empty());
    EXPECT_EQ(windows.events_to("*"),
              std::vector<std::string>{std::string("session-view {\"focus\":false,\"sessionId\":\"") + kSession +
                                       "\",\"window\":\"main\"}"});
}

TEST_F(WindowEvents, WithoutAPopOutOnlyTheScreenWindowsGo) {
    windows.open = {"main", screen(2)};
    popout::close_session_windows(context.services, kSession);
    EXPECT_EQ(windows.destroyed, std::vector<std::string>{screen(2)});
    // With no pop-out open there is no change of view to tell, and closing the screen windows this
    // way announces nothing either.
    EXPECT_TRUE(windows.sent.empty());
}

TEST_F(WindowEvents, ClosingMainAsksFirstWhileSessionsRun) {
    (*rt.viewer_sessions.lock())["s1"];
    (*rt.viewer_sessions.lock())["s2"];
    auto control = std::make_shared<SessionControl>();
    rt.session_controls.lock()->insert("s2", control);
    EXPECT_TRUE(send("main", WindowEvent::Kind::close_requested));
    // The number comes from viewer_sessions, not from the controls: two sessions are counted
    // although only s2 has a control. Asking changes nothing, so that control stays uncancelled
    // until the user answers.
    EXPECT_EQ(windows.events_to("main"), std::vector<std::string>{R"(quit-requested {"sessions":2})"});
    EXPECT_TRUE(windows.exits.empty());
    EXPECT_FALSE(control->cancel.is_cancelled());
}

TEST_F(WindowEvents, ClosingMainWithoutSessionsEndsTheProgram) {
    // The test keeps its own token because the runtime's slot is emptied on the way out. Copies
    // share their state, so this one still shows that the host was told to stop.
    const async::CancellationToken host_stop;
    *rt.host_cancel.lock() = host_stop;
    auto consent = rt.expect_consent("c1");
    // False lets the close go ahead, since the program is ending with exit code 0 and nobody has
    // to be asked.
    EXPECT_FALSE(send("main", WindowEvent::Kind::close_requested));
    EXPECT_EQ(windows.exits, std::vector<int>{0});
    EXPECT_TRUE(windows.sent.empty());
    EXPECT_FALSE(rt.host_cancel.lock()->has_value());
    EXPECT_TRUE(host_stop.is_cancelled());
    EXPECT_TRUE(rt.pending_consents.lock()->empty());
}

TEST_F(WindowEvents, TheSessionBarOnlyMinimises) {
    *rt.session_bar_state.lock() = runtime::SavedWindowState{};
    (*rt.viewer_sessions.lock())["s1"];
    // A saved bar state decides before the running session does: s1 would otherwise bring the quit
    // question, but the window is only minimised and stays.
    EXPECT_TRUE(send("main", WindowEvent::Kind::close_requested));
    EXPECT_EQ(windows.minimised_labels, std::vector<std::string>{"main"});
    EXPECT_TRUE(windows.sent.empty());
    EXPECT_TRUE(windows.exits.empty());
}

TEST_F(WindowEvents, OtherWindowsAndEventsAreLeftToTheShell) {
    EXPECT_FALSE(send("chat-" + std::string(kSession), WindowEvent::Kind::close_requested));
    // Ending the program hangs on main's close request, not on its destruction, which does nothing
    // here.
    EXPECT_FALSE(send("main", WindowEvent::Kind::destroyed));
    EXPECT_TRUE(windows.sent.empty());
    EXPECT_TRUE(windows.waits.empty());
    EXPECT_TRUE(windows.exits.empty());
}

TEST(EndAllSessions, CancelsEverySessionAndTakesThemOut) {
    runtime::Runtime rt;
    auto a = std::make_shared<SessionControl>();
    auto b = std::make_shared<SessionControl>();
    // insert returns the record it replaced, so a new id gives null.
    EXPECT_EQ(rt.session_controls.lock()->insert("a", a), nullptr);
    rt.session_controls.lock()->insert("b", b);
    runtime::end_all_sessions(rt);
    // The test's own pointers keep both controls alive after the runtime has let them go, so their
    // tokens can still be read.
    EXPECT_TRUE(a->cancel.is_cancelled());
    EXPECT_TRUE(b->cancel.is_cancelled());
    EXPECT_TRUE(rt.session_controls.lock()->empty());
}

TEST(SessionControls, ASecondConnectionsRecordIsLeftByTheFirstOnesEnd) {
    runtime::Runtime rt;
    auto first = std::make_shared<SessionControl>();
    auto second = std::make_shared<SessionControl>();
    rt.session_controls.lock()->insert("a", first);
    // The replaced record comes back, so its task can be cancelled; it is not cancelled here.
    EXPECT_EQ(rt.session_controls.lock()->insert("a", second), first);
    EXPECT_FALSE(first->cancel.is_cancelled());
    // The first connection may end after the second has taken its id. Comparing the address, not
    // just the id, keeps that late end from removing the live record.
    EXPECT_FALSE(rt.session_controls.lock()->erase_if_same("a", first.get()));
    EXPECT_EQ(rt.session_controls.lock()->find("a"), second);
    EXPECT_TRUE(rt.session_controls.lock()->erase_if_same("a", second.get()));
    EXPECT_TRUE(rt.session_controls.lock()->empty());
    // Taking an id that is not there gives null and is no error.
    EXPECT_EQ(rt.session_controls.lock()->take("a"), nullptr);
}

TEST(ScreenLabels, OnlyTheScreenWindowForm) {
    const std::string id = kSession;
    // Screens run from 0 to 15 in plain decimal: 16 is one too many, and a leading zero, a sign or
    // an empty number is refused. The id must be exactly 32 hexadecimal digits, so the table tries
    // one of 33 and one of the right length that ends in x.
    struct Case {
        std::string label;
        int screen;  // -1: not a screen label
    } cases[] = {
        {"session-" + id + "-screen-0", 0},   {"session-" + id + "-screen-15", 15},
        {"session-" + id + "-screen-9", 9},   {"session-" + id + "-screen-16", -1},
        {"session-" + id + "-screen-01", -1}, {"session-" + id + "-screen--1", -1},
        {"session-" + id + "-screen-+1", -1}, {"session-" + id + "-screen-", -1},
        {"session-" + id, -1},                {"session-" + id.substr(1) + "x-screen-1", -1},
        {"session-" + id + "0-screen-1", -1}, {"main-screen-1", -1},
    };
    for (const Case& c : cases) {
        auto parsed = screens::parse_screen_label(c.label);
        if (c.screen < 0) {
            EXPECT_FALSE(parsed) << c.label;
        } else {
            // ASSERT ends the test here, because the next lines would otherwise read an empty
            // result.
            ASSERT_TRUE(parsed) << c.label;
            EXPECT_EQ(parsed->session_id, id);
            EXPECT_EQ(parsed->screen, c.screen);
        }
    }
}

TEST(DroppedFileNames, TheLastComponentOrNothing) {
    EXPECT_EQ(dropped_files::file_name_of("/a/b.txt"), "b.txt");
    // The standard filename() would give an empty name here and a dot for the next path; this
    // function goes back to the last real component.
    EXPECT_EQ(dropped_files::file_name_of("/a/b/"), "b");
    EXPECT_EQ(dropped_files::file_name_of("/a/b/."), "b");
    EXPECT_EQ(dropped_files::file_name_of("rel"), "rel");
    // A path without a usable name gives nothing instead of an empty string. One such path is what
    // refuses a whole drop as an invalid file.
    EXPECT_FALSE(dropped_files::file_name_of("/"));
    EXPECT_FALSE(dropped_files::file_name_of(""));
    EXPECT_FALSE(dropped_files::file_name_of("/a/.."));
}

}  // namespace
}  // namespace velmora::desktop
