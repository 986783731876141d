// The video pump's routing and the session ticker on a clock of the test's own: each tick is
// called with the time it is for, and the commands it offered are read from the channel.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "desktop/session/ticker.hpp"
#include "desktop/windows/routing.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace cmd = session::command;

constexpr const char* kId = "00112233445566778899aabbccddeeff";
// An hour past the clock's zero, so that it differs from a default SteadyTime and the tests can
// subtract from it without going below zero.
const SteadyTime t0 = SteadyTime{} + 1h;

// Key and delta frames differ in the sixth byte alone. Both are 40 bytes long, which the byte
// counts of the feedback test rely on.
Bytes coded_frame(bool key) {
    Bytes f(40, 0);
    std::memcpy(f.data(), "KZ4H", 4);
    f[4] = 1;
    f[5] = key ? 1 : 0;
    f[6] = 64;
    f[8] = 64;
    return f;
}

QueuedFrame screen_frame(std::uint64_t number, std::uint8_t screen, bool key = false) {
    return QueuedFrame{coded_frame(key), t0, number, true, screen};
}

// One session record under kId and a channel in place of the session task. The tests set the
// record's state, call tick() with a time they choose, and read what was offered from the
// channel's other end.
class Ticker : public ::testing::Test {
protected:
    void SetUp() override { (*rt.viewer_sessions.lock())[kId] = ViewerSession{}; }

    template <class F>
    void session(F&& f) {
        // The lock lasts until f has returned, so f should work on the record it is given and not
        // go back through own() or screen(), which lock again.
        std::forward<F>(f)(rt.viewer_sessions.lock()->at(kId));
    }
    // Hands out a share of the queue, so it can still be used after the record has been erased.
    std::shared_ptr<FrameQueue> own() { return rt.viewer_sessions.lock()->at(kId).video; }
    // Asking for a screen that has no queue yet makes one. That changes what the ticker and the
    // routing see, so a test calls this at the moment the queue should come into being.
    std::shared_ptr<FrameQueue> screen(std::uint8_t s) {
        auto sessions = rt.viewer_sessions.lock();
        return screens::screen_queue(sessions->at(kId), s);
    }
    void features(bool video2, bool screens2) {
        session([&](ViewerSession& s) {
            s.features.video2 = video2;
            s.features.screens2 = screens2;
        });
    }
    static void want_key_frame(FrameQueue& q) {
        q.with_state([](FrameQueueState& s) { s.key_frame_wanted = true; });
    }
    // Empties the channel without waiting, so each call gives just the commands offered since the
    // last one.
    std::vector<session::Command> offered() {
        std::vector<session::Command> out;
        while (auto c = ends.second.try_receive()) out.push_back(std::move(*c));
        return out;
    }
    // Replaces the channel before the ticker is built on it, because the room is fixed when a
    // channel is made. Commands put into the earlier channel are gone, so a test fills the channel
    // after this call.
    SessionTicker ticker(std::size_t room = 64) {
        ends = async::channel<session::Command>(room);
        return SessionTicker(rt, kId, own(), ends.first, t0);
    }

    runtime::Runtime rt;
    std::pair<async::Sender<session::Command>, async::Receiver<session::Command>> ends =
        async::channel<session::Command>(64);
};

// Picks the commands of one kind, in order, so a test can look at key frame requests without
// minding the feedback that came along with them.
template <class T>
std::vector<T> only(const std::vector<session::Command>& commands) {
    std::vector<T> out;
    for (const auto& c : commands)
        if (const T* v = std::get_if<T>(&c.variant())) out.push_back(*v);
    return out;
}

bool awaiting(FrameQueue& q) {
    return q.with_state([](FrameQueueState& s) { return s.awaiting_key_frame; });
}

TEST(ScreenFrameOrder, FirstFrameOfAnyNumberFollowsThenEachMustFollowTheLast) {
    struct Row {
        std::vector<std::uint64_t> numbers;
        std::vector<bool> follows;
    };
    // A number that does not follow still becomes the last one seen: in 3, 2, 3 the 2 is refused,
    // yet the 3 after it follows. A repeated number, as in 7, 7, counts as a break too.
    const std::vector<Row> rows = {
        {{5, 6, 8}, {true, true, false}},
        {{900}, {true}},
        {{3, 2, 3}, {true, false, true}},
        {{7, 7}, {true, false}},
    };
    for (const auto& row : rows) {
        // A new order for each row, since the first number it meets is accepted whatever it is.
        video::ScreenFrameOrder order;
        std::vector<bool> seen;
        for (auto n : row.numbers) seen.push_back(order.follows(n));
        EXPECT_EQ(seen, row.follows);
    }
}

TEST_F(Ticker, AScreenFrameGapSendsEveryScreenQueueBackToAKeyFrame) {
    video::ScreenFrameOrder order;
    auto quiet = screen(2);  // a screen that none of the frames names
    video::route_frame(rt, kId, own(), order, screen_frame(5, 0, true));
    video::route_frame(rt, kId, own(), order, screen_frame(6, 0));
    // A frame without a screen leaves the screen frames' numbering alone.
    video::route_frame(rt, kId, own(), order, QueuedFrame{coded_frame(true), t0, 77, false, 0});
    EXPECT_FALSE(awaiting(*screen(0)));
    EXPECT_FALSE(awaiting(*quiet));
    EXPECT_FALSE(awaiting(*own()));

    // Number 7 is missing between 6 and 8. The numbering runs across screens, so the lost frame
    // could have been any screen's, and each screen queue has to wait for a key frame; the own
    // queue is fed separately and is left alone.
    video::route_frame(rt, kId, own(), order, screen_frame(8, 1));
    EXPECT_TRUE(awaiting(*screen(0)));
    EXPECT_TRUE(awaiting(*screen(1)));
    EXPECT_TRUE(awaiting(*quiet));
    EXPECT_FALSE(awaiting(*own()));
    // Screen 1's queue was made for the frame, which it then dropped as a delta after a loss.
    screen(1)->with_state([](FrameQueueState& s) {
        EXPECT_TRUE(s.pending.empty());
        EXPECT_TRUE(s.key_frame_wanted);
        EXPECT_EQ(s.frames_dropped, 1u);
    });
    // The two frames queued before the gap stay, since they could be decoded without the lost one.
    screen(0)->with_state([](FrameQueueState& s) { EXPECT_EQ(s.pending.size(), 2u); });
}

TEST_F(Ticker, ScreenFramesOfASessionWithoutItsRecordAreDropped) {
    video::ScreenFrameOrder order;
    // Keeps the first session's queue alive, as a pump that outlives its record would.
    const auto kept_own = own();
    rt.viewer_sessions.lock()->erase(kId);
    video::route_frame(rt, kId, kept_own, order, screen_frame(1, 3, true));
    // A new session under the same id is not fed by the old one's pump.
    (*rt.viewer_sessions.lock())[kId] = ViewerSession{};
    // The id is found again, but the new record's video queue is not the one passed in, and the
    // frame is dropped without making a screen queue.
    video::route_frame(rt, kId, kept_own, order, screen_frame(2, 3, true));
    EXPECT_TRUE(rt.viewer_sessions.lock()->at(kId).screen_queues.empty());
}

TEST_F(Ticker, AHostWithoutVideo2IsAskedForNothing) {
    features(false, true);
    want_key_frame(*own());
    want_key_frame(*screen(1));
    session([](ViewerSession& s) { s.screens = {1}; });
    auto t = ticker();
    // Twenty-one ticks, long enough for several key frame requests and feedback passes had the
    // Host announced video2.
    for (int i = 0; i <= 20; ++i) t.tick(t0 + i * kTickInterval);
    EXPECT_TRUE(offered().empty());
    session([](ViewerSession& s) { EXPECT_FALSE(s.sent_screens.has_value()); });
}

TEST_F(Ticker, KeyFramesAreAskedForAtMostEvery500msWhileWanted) {
    features(true, false);
    want_key_frame(*own());
    want_key_frame(*screen(4));
    session([](ViewerSession& s) { s.screens = {4}; });
    auto t = ticker();
    std::vector<int> own_at, screen_at;
    for (int i = 0; i <= 12; ++i) {
        t.tick(t0 + i * kTickInterval);
        const auto got = offered();
        if (!only<cmd::RequestKeyframe>(got).empty()) own_at.push_back(i);
        for (const auto& k : only<cmd::ScreenKeyframe>(got)) {
            EXPECT_EQ(k.screen, 4);
            screen_at.push_back(i);
        }
        // Placed after the tick, so the own queue still asked at ticks 0 and 5 but has nothing
        // left to ask for at tick 10.
        if (i == 7) {
            // A key frame clears the wish for the own queue.
            video::queue_frame(*own(), QueuedFrame{coded_frame(true), t0, 1, false, 0}, std::nullopt);
        }
    }
    // Five ticks of 100 ms are the 500 ms between requests. The own queue and each screen queue
    // keep this time separately.
    EXPECT_EQ(own_at, (std::vector<int>{0, 5}));
    EXPECT_EQ(screen_at, (std::vector<int>{0, 5, 10}));
    // Without "screens2" the screen list is never sent.
    session([](ViewerSession& s) { EXPECT_FALSE(s.sent_screens.has_value()); });
}

TEST_F(Ticker, WithScreens2TheOwnQueueIsHandledOnlyUntilAScreenQueueExists) {
    features(true, true);
    want_key_frame(*own());
    session([](ViewerSession& s) { s.screens = {0}; });
    auto t = ticker();
    t.tick(t0);
    auto got = offered();
    EXPECT_EQ(only<cmd::RequestKeyframe>(got).size(), 1u);
    ASSERT_EQ(only<cmd::ViewScreens>(got).size(), 1u);
    EXPECT_EQ(only<cmd::ViewScreens>(got)[0].screens, (std::vector<std::uint8_t>{0}));

    // Makes the first screen queue. From here the own queue is passed over, although its wish for
    // a key frame is still set.
    want_key_frame(*screen(0));
    for (int i = 1; i <= 9; ++i) t.tick(t0 + i * kTickInterval);
    got = offered();
    EXPECT_TRUE(only<cmd::RequestKeyframe>(got).empty());
    EXPECT_EQ(only<cmd::ScreenKeyframe>(got).size(), 2u);  // at 100 and 600 ms
    EXPECT_TRUE(only<cmd::ViewScreens>(got).empty());      // the list has not changed
    // Feedback went for the screen queue only: its first pass at 300 ms counted, 600 and 900 reported.
    EXPECT_EQ(only<cmd::Feedback>(got).size(), 2u);
}

TEST_F(Ticker, FeedbackEveryThirdTickWithTheQueuesFiguresThenCountersStartAgain) {
    features(true, false);
    auto t = ticker();
    std::vector<std::pair<int, cmd::Feedback>> reports;
    for (int i = 0; i <= 9; ++i) {
        // The frames are stamped relative to tick 4, at 400 ms: number 11 arrived at 360 ms and
        // number 12 at 380 ms.
        const SteadyTime now = t0 + i * kTickInterval;
        if (i == 4) {
            video::queue_frame(*own(), QueuedFrame{coded_frame(true), now - 40ms, 11, false, 0}, std::nullopt);
            video::queue_frame(*own(), QueuedFrame{coded_frame(false), now - 20ms, 12, false, 0}, std::nullopt);
            own()->with_state([](FrameQueueState& s) {
                s.rendered = 3;
                s.dropped = 2;
                s.decode_queue = 5;
            });
        }
        t.tick(now);
        for (const auto& f : only<cmd::Feedback>(offered())) reports.emplace_back(i, f);
    }
    // Passes at 300 (the queue's first: nothing), 600 and 900 ms.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, 6);
    const cmd::Feedback& first = reports[0].second;
    EXPECT_EQ(first.frame, 12u);
    // Counted from the newest frame's arrival: 600 - 380 = 220 ms. At 900 ms, with no newer frame,
    // it has grown to 520.
    EXPECT_EQ(first.held_ms, 220u);
    EXPECT_EQ(first.frames, 2u);
    EXPECT_EQ(first.bytes, 80u);
    EXPECT_EQ(first.rendered, 3u);
    EXPECT_EQ(first.dropped, 2u);
    // The page's own figure of 5 plus the two frames still pending here. Nothing pulls them, so
    // the sum is the same in the next report.
    EXPECT_EQ(first.decode_queue, 5u + 2u);
    EXPECT_EQ(first.interval_ms, 300u);
    const cmd::Feedback& second = reports[1].second;
    EXPECT_EQ(reports[1].first, 9);
    EXPECT_EQ(second.frame, 12u);
    EXPECT_EQ(second.held_ms, 520u);
    // The counts start again after each report, whereas the frame number, the time held and the
    // queue length describe the present and stay.
    EXPECT_EQ(second.frames, 0u);
    EXPECT_EQ(second.bytes, 0u);
    EXPECT_EQ(second.rendered, 0u);
    EXPECT_EQ(second.dropped, 0u);
    EXPECT_EQ(second.decode_queue, 5u + 2u);  // the page's last figure stays
}

TEST(TakeFeedback, FiguresAreCappedAndTheDropSumSaturates) {
    FrameQueueState s;
    s.last_feedback = t0;
    // Uses up the pass before the figures below are set, so the report under test covers exactly
    // ten minutes.
    EXPECT_TRUE(video::take_feedback(s, t0 + 10min).has_value());  // the pass before
    s.last_number = 9;
    s.last_arrival = t0;
    s.frames_received = 250000;
    s.bytes_received = 5'000'000'000ull;
    s.rendered = 400000;
    s.frames_dropped = std::numeric_limits<std::uint32_t>::max();
    s.dropped = 7;
    s.decode_queue = 1000;
    s.pending.resize(9500);
    auto f = video::take_feedback(s, t0 + 20min);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->frame, 9u);
    // Twenty minutes have passed since the arrival, capped at one minute; the ten-minute interval
    // is capped the same way.
    EXPECT_EQ(f->held_ms, 60000u);
    EXPECT_EQ(f->frames, 100000u);
    EXPECT_EQ(f->bytes, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(f->rendered, 100000u);
    // The sum of both drop counts has to saturate before the cap is applied: wrapped round, the
    // largest 32-bit value plus 7 would come out as 6.
    EXPECT_EQ(f->dropped, 100000u);
    // 1000 from the page and 9500 pending make 10500, which is cut to 10000.
    EXPECT_EQ(f->decode_queue, 10000u);
    EXPECT_EQ(f->interval_ms, 60000u);

    FrameQueueState fresh;
    // The first pass of a new queue only notes the time, as there is no interval to report yet.
    EXPECT_FALSE(video::take_feedback(fresh, t0).has_value());
    auto none_yet = video::take_feedback(fresh, t0);  // the same instant again
    ASSERT_TRUE(none_yet.has_value());
    EXPECT_EQ(none_yet->frame, 0u);
    EXPECT_EQ(none_yet->held_ms, 0u);
    // No time has passed between the two calls, and the interval is raised to 1 so that it is not
    // zero.
    EXPECT_EQ(none_yet->interval_ms, 1u);
}

TEST_F(Ticker, AFullChannelLosesTheTicksCommandsAndALaterTickOffersThemAgain) {
    features(true, true);
    session([](ViewerSession& s) { s.screens = {2, 0}; });
    auto t = ticker(1);
    // Takes the channel's single place, so whatever the tick offers finds no room.
    ASSERT_EQ(ends.first.try_send(session::Command{cmd::End{}}), async::Offer::queued);
    t.tick(t0);
    // The list is noted as sent only when the channel took it. Noting it regardless would leave
    // the Host without the list, as an unchanged list is not offered again.
    session([](ViewerSession& s) { EXPECT_FALSE(s.sent_screens.has_value()); });
    ASSERT_EQ(offered().size(), 1u);  // only the command that filled it
    t.tick(t0 + kTickInterval);
    auto got = offered();
    ASSERT_EQ(only<cmd::ViewScreens>(got).size(), 1u);
    // Offered in ascending order although the record holds 2 before 0.
    EXPECT_EQ(only<cmd::ViewScreens>(got)[0].screens, (std::vector<std::uint8_t>{0, 2}));
    session([](ViewerSession& s) { EXPECT_EQ(s.sent_screens, (std::vector<std::uint8_t>{0, 2})); });
}

TEST_F(Ticker, ASessionWithoutItsRecordIsSkipped) {
    features(true, false);
    want_key_frame(*own());
    auto t = ticker();
    rt.viewer_sessions.lock()->erase(kId);
    // The ticker still holds the queue and its wish for a key frame, but without the record it
    // offers nothing.
    for (int i = 0; i <= 5; ++i) t.tick(t0 + i * kTickInterval);
    EXPECT_TRUE(offered().empty());
}

}  // namespace
}  // namespace velmora::desktop
