// Which window may act on a session and which window gets its frames, over a table of calling
// windows and routing states; moving a session between windows; the screen routing state; and
// the screens the Host is asked to stream.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/windows/routing.hpp"

namespace velmora::desktop {
namespace {

// Mixed case on purpose: labels and table keys are built from this exact text, and both cases must
// count as hex digits.
constexpr const char* kId = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kOther = "ffffffffffffffffffffffffffffffff";

// The labels are spelled out here and not taken from the code under test, so a change to the label
// format shows up as a failure.
std::string popout_of(const std::string& id) { return "session-" + id; }
std::string screen_of(const std::string& id, int n) { return popout_of(id) + "-screen-" + std::to_string(n); }

// Turns success and failure alike into one string, so a table cell can hold either and a mismatch
// prints the real message. The overload for queues drops the queue itself; tests that need it ask
// again.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }
std::string outcome(const Result<RoutedQueue>& r) { return r ? "ok" : r.error().message(); }

constexpr const char* kOk = "ok";
// The exact wording is compared, so rewording the message in the code means changing it here as
// well.
constexpr const char* kOtherWindow = "This session is shown in another window";
constexpr const char* kEnded = "Session has ended";

TEST(SessionIds, ExactlyThirtyTwoHexDigits) {
    EXPECT_TRUE(chat::is_session_id(kId));
    EXPECT_TRUE(chat::is_session_id("ABCDEF0123456789ABCDEF0123456789"));
    // One digit short, then one too many, then the right length with a last letter just past f.
    EXPECT_FALSE(chat::is_session_id(std::string(kId).substr(1)));
    EXPECT_FALSE(chat::is_session_id(std::string(kId) + "0"));
    EXPECT_FALSE(chat::is_session_id("0123456789abcdef0123456789abcdeg"));
    EXPECT_FALSE(chat::is_session_id(""));
}

// Each calling window against two routing states of one session: shown in main with screen 1
// in its own window, and popped out with no screen windows.
TEST(SessionRouting, TheChecksOverWindowsAndRoutes) {
    struct Row {
        std::string label;
        // Whether the label alone ties the window to this session: main, the session's own
        // pop-out, or any of its screen windows. It can be true while each check refuses the
        // window, as for screen 2.
        bool serves;
        const char* check_in_main;
        // Differs from the check for a window showing a single screen: it may act on the session,
        // but the session's own frames go only to the window that shows the session.
        const char* queue_in_main;
        const char* check_popped;
        const char* queue_popped;
    };
    const std::vector<Row> rows = {
        {"main", true, kOk, kOk, kOtherWindow, kOtherWindow},
        {popout_of(kId), true, kOtherWindow, kOtherWindow, kOk, kOk},
        {screen_of(kId, 1), true, kOk, kOtherWindow, kOtherWindow, kOtherWindow},
        {screen_of(kId, 2), true, kOtherWindow, kOtherWindow, kOtherWindow, kOtherWindow},
        {popout_of(kOther), false, kOtherWindow, kOtherWindow, kOtherWindow, kOtherWindow},
        {screen_of(kOther, 1), false, kOtherWindow, kOtherWindow, kOtherWindow, kOtherWindow},
        {std::string("chat-") + kId, false, kOtherWindow, kOtherWindow, kOtherWindow, kOtherWindow},
    };
    runtime::Runtime rt;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Takes no runtime, so the answer can rest only on the label and the id. That is why it is
        // asked again after the table is cleared and must not change.
        EXPECT_EQ(popout::window_serves_session(row.label, kId), row.serves);
        {
            // The window is left at its default, which is main.
            ViewerSession s;
            s.popped[1] = screen_of(kId, 1);
            (*rt.viewer_sessions.lock())[kId] = std::move(s);
        }
        EXPECT_EQ(outcome(popout::check_session_window(rt, row.label, kId)), row.check_in_main);
        EXPECT_EQ(outcome(popout::session_queue_for_window(rt, row.label, kId)), row.queue_in_main);
        {
            // A fresh record replaces the whole entry, so the screen window from the first state
            // is gone and its label is refused below.
            ViewerSession s;
            s.window = popout_of(kId);
            (*rt.viewer_sessions.lock())[kId] = std::move(s);
        }
        EXPECT_EQ(outcome(popout::check_session_window(rt, row.label, kId)), row.check_popped);
        EXPECT_EQ(outcome(popout::session_queue_for_window(rt, row.label, kId)), row.queue_popped);
        // Without a record every check says it ended; serving looks at no record.
        rt.viewer_sessions.lock()->clear();
        // A missing record is reported before any window mismatch: even a label of another session
        // gets the ended message here.
        EXPECT_EQ(outcome(popout::check_session_window(rt, row.label, kId)), kEnded);
        EXPECT_EQ(outcome(popout::session_queue_for_window(rt, row.label, kId)), kEnded);
        EXPECT_EQ(popout::window_serves_session(row.label, kId), row.serves);
    }
}

// The generation starts at 0 and goes up by one when a queue is started afresh, so a test can tell
// a reset queue from one left alone.
std::uint64_t generation_of(FrameQueue& q) {
    return q.with_state([](const FrameQueueState& s) { return s.generation; });
}

TEST(SessionRouting, AMoveResetsTheQueuesThatMoveWithIt) {
    runtime::Runtime rt;
    std::shared_ptr<FrameQueue> own, shown, popped;
    {
        // The braces end the lock on the session table before the calls below, which reach the
        // same table through the runtime.
        auto sessions = rt.viewer_sessions.lock();
        ViewerSession& s = (*sessions)[kId];
        s.window = popout_of(kId);
        s.screens = {0};
        // Three queues are kept to compare later: the session's own video, screen 0 shown inside
        // the session's window, and screen 1, which gets a window of its own and so does not
        // travel with the session.
        own = s.video;
        shown = screens::screen_queue(s, 0);
        popped = screens::screen_queue(s, 1);
        s.popped[1] = screen_of(kId, 1);
    }
    EXPECT_EQ(outcome(popout::session_queue_for_window(rt, popout_of(kId), kId)), kOk);
    EXPECT_EQ(popout::session_queue_for_window(rt, popout_of(kId), kId)->queue, own);
    // Moving to the window that already shows the session is no move: it returns false and must
    // not reset a running stream.
    EXPECT_FALSE(popout::move_session_to_window(rt, kId, popout_of(kId)));
    EXPECT_EQ(generation_of(*own), 0u);
    EXPECT_TRUE(popout::move_session_to_window(rt, kId, "main"));
    EXPECT_EQ(rt.viewer_sessions.lock()->at(kId).window, "main");
    EXPECT_EQ(generation_of(*own), 1u);
    EXPECT_EQ(generation_of(*shown), 1u);
    // Screen 1 stays in its own window, so resetting its queue would interrupt a picture that did
    // not move.
    EXPECT_EQ(generation_of(*popped), 0u);
    // The routed result carries the generation along with the queue, and after the move it is the
    // new one.
    EXPECT_EQ(popout::session_queue_for_window(rt, "main", kId)->generation, 1u);
    // An unknown session also gives false; no record is expected to appear for it.
    EXPECT_FALSE(popout::move_session_to_window(rt, kOther, "main"));
}

// The number must be written exactly as the builder writes it, from 0 to 15. Accepting 00 or +1
// would let two labels name the same screen.
TEST(ScreenRouting, LabelsBuiltAndRead) {
    EXPECT_EQ(screens::screen_window_label(kId, 2), popout_of(kId) + "-screen-2");
    struct Case {
        std::string label;
        int screen;  // -1: nothing
    } cases[] = {
        {screen_of(kId, 0), 0},
        {screen_of(kId, 15), 15},
        {popout_of(kId) + "-screen-16", -1},
        {popout_of(kId) + "-screen-00", -1},
        {popout_of(kId) + "-screen-+1", -1},
        {popout_of(kId) + "-screen-", -1},
        {"session-0123-screen-1", -1},
        {"main", -1},
        {popout_of(kId), -1},
        // Split at the last marker: the id part is then no session id.
        {screen_of(kId, 1) + "-screen-2", -1},
    };
    for (const Case& c : cases) {
        auto parsed = screens::parse_screen_label(c.label);
        // Asserts that presence matches, so the comparisons below run only for labels expected to
        // parse.
        ASSERT_EQ(parsed.has_value(), c.screen >= 0) << c.label;
        if (parsed) {
            EXPECT_EQ(parsed->session_id, kId);
            EXPECT_EQ(parsed->screen, c.screen);
        }
    }
}

// The Host's list joins the screens shown in the session's window with the popped ones, without
// the hidden, sorted and without repeats. It holds at most four: of 6, 5, 4, 3, 2 the last is left
// out. The count includes hidden screens and has no such cut. For 9, 5, 1 with 5 and 7 popped and
// 5 hidden, the list is 1, 7, 9 but the count is 4.
TEST(ScreenRouting, TheListForTheHostAndTheCount) {
    struct Row {
        std::vector<std::uint8_t> screens;
        std::vector<std::uint8_t> popped;
        std::vector<std::uint8_t> hidden;
        std::vector<std::uint8_t> view;
        std::size_t count;
    };
    const std::vector<Row> rows = {
        {{2, 0}, {1}, {}, {0, 1, 2}, 3},
        {{2, 0}, {1}, {1}, {0, 2}, 3},
        {{9, 5, 1}, {5, 7}, {5}, {1, 7, 9}, 4},
        {{}, {3, 4}, {3, 4}, {}, 2},
        {{6, 5, 4, 3, 2}, {}, {}, {3, 4, 5, 6}, 5},
        {{1}, {1}, {}, {1}, 1},
    };
    for (const Row& row : rows) {
        ViewerSession s;
        s.screens = row.screens;
        for (std::uint8_t p : row.popped) s.popped[p] = screen_of(kId, p);
        s.hidden.insert(row.hidden.begin(), row.hidden.end());
        EXPECT_EQ(screens::view_list(s), row.view);
        EXPECT_EQ(screens::count_screens(s, row.screens), row.count);
    }
    ViewerSession s;
    s.popped[1] = screen_of(kId, 1);
    // The last argument names a screen to leave out. Screen 1 is both listed and popped, yet it
    // goes entirely, leaving 0 and 2.
    EXPECT_EQ(screens::count_screens(s, {0, 1, 2}, 1), 2u);
}

TEST(ScreenRouting, WhichWindowShowsAScreen) {
    ViewerSession s;
    s.window = popout_of(kId);
    s.screens = {0, 2};
    s.popped[2] = screen_of(kId, 2);
    s.popped[3] = screen_of(kId, 3);
    s.hidden = {3};
    EXPECT_EQ(screens::window_for_screen(s, 0, s.window), popout_of(kId));
    // Screen 2 is both listed and popped; its own window wins, so the same frames do not go to two
    // places.
    EXPECT_EQ(screens::window_for_screen(s, 2, s.window), screen_of(kId, 2));
    // Hiding does not change the route: screen 3 still belongs to its own window, ready to be
    // shown again.
    EXPECT_EQ(screens::window_for_screen(s, 3, s.window), screen_of(kId, 3));
    // Neither listed nor popped, so no window shows it.
    EXPECT_EQ(screens::window_for_screen(s, 1, s.window), std::nullopt);
    EXPECT_TRUE(screens::labels_contain(s, screen_of(kId, 3)));
    // Only windows of popped screens are looked up; screen 0 is shown in the session's window and
    // has no label of its own.
    EXPECT_FALSE(screens::labels_contain(s, screen_of(kId, 0)));
    EXPECT_EQ(screens::popped_screens(s), (std::vector<std::uint8_t>{2, 3}));

    runtime::Runtime rt;
    (*rt.viewer_sessions.lock())[kId] = s;
    EXPECT_EQ(outcome(screens::screen_queue_for_window(rt, screen_of(kId, 2), kId, 2)), kOk);
    // The pop-out shows the session but not screen 2, so being the session's window is not enough
    // to get that queue.
    EXPECT_EQ(outcome(screens::screen_queue_for_window(rt, popout_of(kId), kId, 2)), kOtherWindow);
    EXPECT_EQ(outcome(screens::screen_queue_for_window(rt, popout_of(kId), kId, 0)), kOk);
    EXPECT_EQ(outcome(screens::screen_queue_for_window(rt, "main", kId, 0)), kOtherWindow);
    // No window shows screen 1, so even the session's own window is refused.
    EXPECT_EQ(outcome(screens::screen_queue_for_window(rt, popout_of(kId), kId, 1)), kOtherWindow);
    EXPECT_EQ(outcome(screens::screen_queue_for_window(rt, popout_of(kId), kOther, 0)), kEnded);
    // The same queue every time, made on the first.
    EXPECT_EQ(screens::screen_queue_for_window(rt, popout_of(kId), kId, 0)->queue,
              screens::screen_queue_for_window(rt, popout_of(kId), kId, 0)->queue);
}

// Passing no window docks a screen: its popped and hidden entries go, it joins the sorted list if
// there is room, and its queue starts afresh. Passing a label gives the screen that window
// instead.
TEST(ScreenRouting, SettingAScreensWindow) {
    ViewerSession s;
    s.screens = {3, 0, 1};
    s.popped[2] = screen_of(kId, 2);
    s.hidden = {2};
    screens::set_screen_window(s, 2, std::nullopt);
    EXPECT_EQ(s.screens, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_TRUE(s.popped.empty());
    EXPECT_TRUE(s.hidden.empty());
    // The queue did not exist before; docking makes it and resets it, hence 1 and not 0.
    EXPECT_EQ(generation_of(*s.screen_queues.at(2)), 1u);
    // Docked again while already listed: the list stays.
    screens::set_screen_window(s, 2, std::nullopt);
    EXPECT_EQ(s.screens, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // The list does not change the second time, but the queue is reset again.
    EXPECT_EQ(generation_of(*s.screen_queues.at(2)), 2u);
    // A docked screen does not come back into a full list.
    ViewerSession full;
    full.screens = {0, 1, 2, 3};
    full.popped[5] = screen_of(kId, 5);
    screens::set_screen_window(full, 5, std::nullopt);
    // Four is the most the list can hold, so screen 5 stays out and no shown screen is pushed
    // aside for it.
    EXPECT_EQ(full.screens, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // Given a window, a hidden screen is visible again.
    full.popped[1] = "x";
    full.hidden = {1};
    screens::set_screen_window(full, 1, screen_of(kId, 1));
    // The old label is replaced, not kept beside the new one.
    EXPECT_EQ(full.popped.at(1), screen_of(kId, 1));
    EXPECT_TRUE(full.hidden.empty());
}

// Runs the real list handling against a scripted command channel. Setting `answer` decides how the
// channel replies, and `sent` holds only the lists it accepted.
class ViewScreens : public ::testing::Test {
protected:
    void SetUp() override {
        ViewerSession s;
        // Without this feature on the record, no list is sent to the Host at all, and most tests
        // here would have nothing to look at.
        s.features.screens2 = true;
        (*rt.viewer_sessions.lock())[kId] = std::move(s);
    }
    Status choose(std::vector<std::uint8_t> list, const std::string& window = "main") {
        return screens::view_screens(rt, offer, window, kId, list);
    }
    // Returns a copy, and the lock is gone when the statement ends, so an expectation can read it
    // while later calls change the table. The frame queues are shared with the real record.
    ViewerSession record() { return rt.viewer_sessions.lock()->at(kId); }

    runtime::Runtime rt;
    async::Offer answer = async::Offer::queued;
    std::vector<std::vector<std::uint8_t>> sent;
    // Captures the fixture and reads `answer` at each call, so a test can switch the reply halfway
    // through.
    CommandOffer offer = [this](const std::string& id, session::Command c) {
        EXPECT_EQ(id, kId);
        // Any command other than a screen list makes std::get throw, which fails the test.
        if (answer == async::Offer::queued) sent.push_back(std::get<session::command::ViewScreens>(c).screens);
        return answer;
    };
};

TEST_F(ViewScreens, TheSameListIsSentOnce) {
    EXPECT_TRUE(choose({2, 0}));
    // The same set in another order: lists are sorted before they are compared with the last one
    // sent, so nothing goes out.
    EXPECT_TRUE(choose({0, 2}));
    EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{0, 2}}));
    EXPECT_EQ(record().screens, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_EQ(record().sent_screens, (std::vector<std::uint8_t>{0, 2}));
}

TEST_F(ViewScreens, AFullChannelLeavesTheListToBeOfferedAgain) {
    answer = async::Offer::full;
    // The choice succeeds although the channel is full. The record keeps the wanted list, and the
    // unset sent list marks that the Host has not been told.
    EXPECT_TRUE(choose({1}));
    EXPECT_EQ(record().sent_screens, std::nullopt);
    answer = async::Offer::queued;
    screens::sync_view_screens(rt, offer, kId);
    EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{1}}));
    // Now the sent list equals the wanted one, so another sync sends nothing.
    screens::sync_view_screens(rt, offer, kId);
    EXPECT_EQ(sent.size(), 1u);
    answer = async::Offer::closed;
    EXPECT_TRUE(choose({}));
    // A closed channel does not fail the choice either, but the sent list stays at what was last
    // accepted.
    EXPECT_EQ(record().sent_screens, (std::vector<std::uint8_t>{1}));
}

TEST_F(ViewScreens, TheFirstListIsSentEvenWhenEmpty) {
    screens::sync_view_screens(rt, offer, kId);
    // A list never sent is not the same as an empty list sent: the first is nullopt, so an empty
    // list still goes out once.
    EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{}}));
}

TEST_F(ViewScreens, AHostOfOneScreenAtATimeIsNeverTold) {
    rt.viewer_sessions.lock()->at(kId).features.screens2 = false;
    EXPECT_TRUE(choose({0, 1}));
    // The choice is still recorded, since the windows need it whether or not the Host can be told.
    EXPECT_EQ(record().screens, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(ViewScreens, RefusedListsChangeNothing) {
    // Two popped screens use up half of the limit of four, so 2 and 3 still fit.
    rt.viewer_sessions.lock()->at(kId).popped = {{0, screen_of(kId, 0)}, {1, screen_of(kId, 1)}};
    EXPECT_TRUE(choose({2, 3}));
    // Screen 0 is popped already and is counted once, so the total stays at four.
    EXPECT_TRUE(choose({0, 2, 3}));
    // Emptied so that the check below sees only what the refused calls might have sent.
    sent.clear();
    // Together with popped 0 and 1 this would make five.
    EXPECT_EQ(outcome(choose({2, 3, 4})), "Show at most 4 screens at once");
    EXPECT_EQ(outcome(choose({1, 1})), "Invalid screens");
    EXPECT_EQ(outcome(choose({16})), "Invalid screens");
    // A window showing one screen passes the general session check, yet it may not choose the
    // list; only the window showing the session may.
    EXPECT_EQ(outcome(choose({0}, screen_of(kId, 0))), kOtherWindow);
    EXPECT_EQ(outcome(choose({0}, popout_of(kId))), kOtherWindow);
    EXPECT_EQ(outcome(screens::view_screens(rt, offer, "main", kOther, {0})), kEnded);
    EXPECT_EQ(record().screens, (std::vector<std::uint8_t>{0, 2, 3}));
    EXPECT_TRUE(sent.empty());
    // An empty list is a valid choice: it stops showing screens and is not treated as bad input.
    EXPECT_TRUE(choose({}));
    EXPECT_TRUE(record().screens.empty());
}

TEST_F(ViewScreens, OnlyANewlyShownScreenStartsAfresh) {
    EXPECT_TRUE(choose({0}));
    // Holds the shared queue itself, so later checks look at the same object and not at a copy.
    auto zero = rt.viewer_sessions.lock()->at(kId).screen_queues.at(0);
    EXPECT_EQ(generation_of(*zero), 1u);
    EXPECT_TRUE(choose({0, 1}));
    // Screen 0 was shown before and after, so its stream goes on; a reset here would make the
    // picture start over each time a screen is added.
    EXPECT_EQ(generation_of(*zero), 1u);
    EXPECT_EQ(generation_of(*rt.viewer_sessions.lock()->at(kId).screen_queues.at(1)), 1u);
}

}  // namespace
}  // namespace velmora::desktop
