// The page's pulls on the program's runtime: frames and sound long-polled through the queues'
// waiters, answered at once by a frame, a reset or a move, and the page's feedback figures.
// The io_context is only ever polled, never run for a while, so an answer seen after a poll
// came from a wake and not from a deadline; the deadlines are an hour unless a test waits for one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "desktop/session/pulls.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/json/codec.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The record key in viewer_sessions and the base of the window labels below, so a changed id
// carries through to "session-<id>" and "session-<id>-screen-1" without touching the tests.
constexpr const char* kId = "00112233445566778899aabbccddeeff";
const std::string kPopout = std::string("session-") + kId;
const std::string kScreen1 = kPopout + "-screen-1";
// With io.poll() as the driver, an hour means no deadline can fire, so a pull that ends was woken.
constexpr auto kLong = std::chrono::milliseconds(std::chrono::hours(1));

// Builds a 40-byte frame the queue takes as a key frame. The tag goes in the last byte, so two
// frames differ just there and a test can tell which one a pull was given.
Bytes key_frame(std::uint8_t tag) {
    Bytes f(40, 0);
    std::memcpy(f.data(), "KZ4H", 4);
    f[4] = 1;
    f[5] = 1;
    f[6] = 64;
    f[8] = 64;
    f.back() = tag;
    return f;
}

// Each test starts with one session record whose own stream belongs to "main" and whose screen 1
// belongs to kScreen1. The pulls run as coroutines on io, which moves forward when a test polls or
// runs it.
class Pulls : public ::testing::Test {
protected:
    void SetUp() override {
        ViewerSession s;
        s.popped[1] = kScreen1;
        (*rt.viewer_sessions.lock())[kId] = std::move(s);
    }
    // The lock is released when the expression ends while the reference lives on, so it holds as
    // long as the record keeps its queue. Do not use it after viewer_sessions has been cleared.
    FrameQueue& own() { return *rt.viewer_sessions.lock()->at(kId).video; }
    AudioQueue& sound() { return *rt.viewer_sessions.lock()->at(kId).audio; }
    // The tag doubles as the frame's number, and the false marks a frame that names no screen.
    void frame(FrameQueue& q, std::uint8_t tag) {
        video::queue_frame(q, QueuedFrame{key_frame(tag), {}, tag, false, 0}, std::nullopt);
    }

    // Starts a pull; its answer lands in the slot once it ends.
    std::shared_ptr<std::optional<Result<Bytes>>> pull_video(std::string window, std::optional<std::uint8_t> screen,
                                                             std::chrono::milliseconds wait = kLong) {
        // The coroutine holds its own copy of the pointer, so it can still write its answer after
        // this method has returned. An empty optional means no answer yet, which differs from an
        // answer that is an error.
        auto slot = std::make_shared<std::optional<Result<Bytes>>>();
        boost::asio::co_spawn(
            io,
            [this, slot, window, screen, wait]() -> boost::asio::awaitable<void> {
                *slot = co_await video::next_video(rt, window, kId, screen, wait);
            },
            boost::asio::detached);
        // Runs the coroutine up to its first suspension: on return the pull has either been
        // answered or is waiting on the queue.
        poll();
        return slot;
    }
    std::shared_ptr<std::optional<Result<Bytes>>> pull_audio(std::string window,
                                                             std::chrono::milliseconds wait = kLong) {
        auto slot = std::make_shared<std::optional<Result<Bytes>>>();
        boost::asio::co_spawn(
            io,
            [this, slot, window, wait]() -> boost::asio::awaitable<void> {
                *slot = co_await audio::next_audio(rt, clock, window, kId, wait);
            },
            boost::asio::detached);
        poll();
        return slot;
    }

    // Runs what is ready, never waiting for a timer.
    void poll() {
        // An io_context that has run out of work counts as stopped, and a further poll would
        // return at once without running new handlers. The restart lets one test poll many times.
        io.restart();
        io.poll();
    }

    // Before the session records: their waiters' timers go before the context does.
    boost::asio::io_context io;
    runtime::Runtime rt;
    // Gives the sound pulls their present time, against which a packet's age is measured.
    ManualClock clock;
};

// Folds the three states of a slot into one text, so a failed comparison shows whether the pull
// was still waiting, gave bytes or gave another error.
std::string error_of(const std::optional<Result<Bytes>>& r) {
    if (!r) return "(no answer)";
    return *r ? "(bytes)" : (*r).error().message();
}

TEST_F(Pulls, AQueuedFrameIsAnsweredAtOnce) {
    frame(own(), 1);
    auto got = pull_video("main", std::nullopt);
    // One star reaches the optional, the second the Result and the third the bytes. Each level has
    // to be checked before the next is read.
    ASSERT_TRUE(*got && **got);
    EXPECT_EQ(***got, key_frame(1));
}

TEST_F(Pulls, AWaitingPullIsAnsweredByTheNextFrame) {
    auto got = pull_video("main", std::nullopt);
    EXPECT_FALSE(*got);
    // Queueing wakes the waiter, but the coroutine resumes on io, so the slot stays empty until
    // the poll below.
    frame(own(), 7);
    poll();
    ASSERT_TRUE(*got && **got);
    EXPECT_EQ(***got, key_frame(7));
}

TEST_F(Pulls, AResetAnswersAWaitingPullAtOnce) {
    auto got = pull_video("main", std::nullopt);
    poll();
    EXPECT_FALSE(*got);
    // Moving the session changes which window shows the own stream, so the pull that "main" left
    // waiting is refused instead of sleeping on until its deadline.
    ASSERT_TRUE(popout::move_session_to_window(rt, kId, kPopout));
    poll();
    EXPECT_EQ(error_of(*got), "This session is shown in another window");
    // The new window's pull waits as before.
    auto next = pull_video(kPopout, std::nullopt);
    EXPECT_FALSE(*next);
}

TEST_F(Pulls, AScreenWindowsPullEndsWhenItsScreenIsDocked) {
    auto got = pull_video(kScreen1, 1);
    EXPECT_FALSE(*got);
    // Giving no window docks the screen. The pull was valid when it started, so this shows that
    // the right to the stream is checked again when the waiter wakes.
    screens::set_screen_window(rt.viewer_sessions.lock()->at(kId), 1, std::nullopt);
    poll();
    EXPECT_EQ(error_of(*got), "This session is shown in another window");
}

TEST_F(Pulls, EachFrameGoesToOnePull) {
    auto a = pull_video("main", std::nullopt);
    auto b = pull_video("main", std::nullopt);
    frame(own(), 1);
    poll();
    // Exactly one of the two has an answer: both answered would be a frame given twice, neither a
    // lost wake.
    EXPECT_NE(a->has_value(), b->has_value());
    frame(own(), 2);
    poll();
    ASSERT_TRUE(*a && *b);
    // The bytes differ by their tags 1 and 2, so the second pull was given the second frame and
    // not a copy of the first.
    EXPECT_NE(***a, ***b);
}

TEST_F(Pulls, FramesFromAnotherThreadReachThePullInOrderAndOnce) {
    constexpr int kFrames = 300;
    // Appends the number as two bytes, low byte first, which makes 42 bytes in all. For n = 299
    // these are 43 and 1, read back as 43 | (1 << 8) = 299.
    auto numbered = [](int n) {
        Bytes f = key_frame(0);
        f.push_back(static_cast<std::uint8_t>(n & 0xFF));
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        return f;
    };
    std::vector<int> seen;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Goes on until the last number has come through. That relies on the queue keeping its
            // newest frame even when it drops older ones.
            while (seen.empty() || seen.back() != kFrames - 1) {
                auto got = co_await video::next_video(rt, "main", kId, std::nullopt);
                if (!got) co_return;
                // An empty answer, given when a wait passes without a frame, fails the size test
                // and the loop simply pulls again.
                if (got->size() == 42) seen.push_back((*got)[40] | ((*got)[41] << 8));
            }
        },
        boost::asio::detached);
    // A share of the queue for the producer thread, so it touches neither the record nor the
    // viewer_sessions lock while the pulls run.
    std::shared_ptr<FrameQueue> queue = rt.viewer_sessions.lock()->at(kId).video;
    std::thread producer([&] {
        for (int n = 0; n < kFrames; ++n) {
            // Every frame here is a key frame, so a drop in between does not make the queue refuse
            // what follows.
            video::queue_frame(*queue, QueuedFrame{numbered(n), {}, static_cast<std::uint64_t>(n + 1), false, 0},
                               std::nullopt);
        }
    });
    io.restart();
    // Returns once the pulling coroutine has ended, since nothing else is left to do on io.
    io.run();
    producer.join();
    // Frames a pull was too slow for were dropped by the queue; none came twice or out of order.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kFrames - 1);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // In a sorted list equal numbers stand side by side, so finding no equal neighbours rules out
    // any duplicate.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST_F(Pulls, NothingWithinTheWaitIsAnEmptyBody) {
    auto got = pull_video("main", std::nullopt, 1ms);
    io.restart();
    // run() rather than poll(), because here the 1 ms deadline itself has to fire.
    io.run();
    ASSERT_TRUE(*got && **got);
    EXPECT_TRUE((***got).empty());
}

TEST_F(Pulls, PullsFromWindowsThatDoNotShowTheStream) {
    // Without a screen the pull is for the own stream, which "main" shows, so even a window of the
    // same session is refused.
    EXPECT_EQ(error_of(*pull_video(kScreen1, std::nullopt)), "This session is shown in another window");
    EXPECT_EQ(error_of(*pull_video("main", 1)), "This session is shown in another window");
    // Screen 2 was not popped out and SetUp lists no screens for the session; "main" is refused
    // for it too.
    EXPECT_EQ(error_of(*pull_video("main", 2)), "This session is shown in another window");
    EXPECT_EQ(error_of(*pull_video(kPopout, std::nullopt)), "This session is shown in another window");
    // With the record gone the answer changes: the session is over, whichever window asks.
    rt.viewer_sessions.lock()->clear();
    EXPECT_EQ(error_of(*pull_video("main", std::nullopt)), "Session has ended");
}

TEST_F(Pulls, SoundOlderThanItsLimitIsNotPlayed) {
    const auto now = clock.steady_now();
    // Of the three ages, 500 ms is past the limit, while 300 and 100 ms are still played.
    audio::queue_sound(sound(), QueuedSound{Bytes{1, 2, 3}, now - 500ms});
    audio::queue_sound(sound(), QueuedSound{Bytes(300, 4), now - 300ms});
    audio::queue_sound(sound(), QueuedSound{Bytes{5}, now - 100ms});
    auto got = pull_audio("main");
    ASSERT_TRUE(*got && **got);
    // Each packet is preceded by its length in two bytes, low byte first: 300 = 1 * 256 + 44 gives
    // 44, 1, and the one-byte packet gives 1, 0.
    Bytes expected = {44, 1};
    expected.insert(expected.end(), 300, 4);
    expected.insert(expected.end(), {1, 0, 5});
    EXPECT_EQ(***got, expected);
    // The packet that was too old has left the queue as well, not just the two that were handed
    // out.
    EXPECT_TRUE(sound().with_entries([](const std::deque<QueuedSound>& e) { return e.empty(); }));
}

TEST_F(Pulls, SoundArrivingLaterAnswersAWaitingPull) {
    auto got = pull_audio("main");
    EXPECT_FALSE(*got);
    // Arrived after the pull's own now: no age at all.
    audio::queue_sound(sound(), QueuedSound{Bytes{9}, clock.steady_now() + 5ms});
    poll();
    ASSERT_TRUE(*got && **got);
    EXPECT_EQ(***got, (Bytes{1, 0, 9}));
}

TEST_F(Pulls, OnlyTheSixteenNewestPacketsWait) {
    for (std::uint8_t n = 0; n < 20; ++n) audio::queue_sound(sound(), QueuedSound{Bytes{n}, clock.steady_now()});
    auto got = pull_audio("main");
    ASSERT_TRUE(*got && **got);
    Bytes expected;
    // Of packets 0 to 19 the four oldest are dropped, which leaves 4 to 19, in order.
    for (std::uint8_t n = 4; n < 20; ++n) expected.insert(expected.end(), {1, 0, n});
    EXPECT_EQ(***got, expected);
}

TEST_F(Pulls, SoundGoesOnlyToTheSessionsOwnWindow) {
    EXPECT_EQ(error_of(*pull_audio(kScreen1)), "This session is shown in another window");
    auto got = pull_audio("main");
    ASSERT_TRUE(popout::move_session_to_window(rt, kId, kPopout));
    // The sound arrives after the move, with the old window's pull still pending: that pull must
    // end with the refusal and not with the packet.
    audio::queue_sound(sound(), QueuedSound{Bytes{9}, clock.steady_now()});
    poll();
    EXPECT_EQ(error_of(*got), "This session is shown in another window");
    rt.viewer_sessions.lock()->clear();
    EXPECT_EQ(error_of(*pull_audio("main")), "Session has ended");
}

TEST_F(Pulls, FeedbackIsCappedAndSaturates) {
    auto report = [&](std::uint32_t r, std::uint32_t d, std::uint32_t q) {
        return video::apply_feedback(rt, "main", kId, std::nullopt, video::ViewStats{r, d, q}, false);
    };
    auto state = [&] { return own().with_state([](const FrameQueueState& s) { return s; }); };
    // The counts add up over reports, each capped at 100000 first: 100000 + 10 gives 100010. The
    // decode queue is a level and not a count, so the later 3 replaces the earlier figure.
    ASSERT_TRUE(report(250000, 7, 5000));
    ASSERT_TRUE(report(10, 0, 3));
    EXPECT_EQ(state().rendered, 100010u);
    EXPECT_EQ(state().dropped, 7u);
    EXPECT_EQ(state().decode_queue, 3u);
    EXPECT_TRUE(report(0, 0, 5000));
    EXPECT_EQ(state().decode_queue, 1000u);
    // Five below the largest 32-bit value: adding 100 has to stop at 4294967295, where plain
    // unsigned addition would wrap round to 94.
    own().with_state([](FrameQueueState& s) { s.rendered = s.dropped = 4294967290u; });
    ASSERT_TRUE(report(100, 100, 0));
    EXPECT_EQ(state().rendered, 4294967295u);
    EXPECT_EQ(state().dropped, 4294967295u);
}

TEST_F(Pulls, AFeedbackResetDropsTheFramesButKeepsTheGeneration) {
    Bytes layout(39, 0);
    std::memcpy(layout.data(), "KZ4H", 4);
    layout[4] = 1;
    layout[6] = layout[8] = 64;
    std::memcpy(layout.data() + 10, "KZ4LAYOU", 8);
    std::memcpy(layout.data() + 26, "KZ4LAYOUT", 9);
    // Queued ahead of the key frame. The reset keeps this message and discards the picture behind
    // it.
    video::queue_frame(own(), QueuedFrame{layout, {}, 1, false, 0}, std::nullopt);
    frame(own(), 2);
    own().with_state([](FrameQueueState& s) {
        s.rendered = 6;
        s.dropped = 2;
        s.decode_queue = 9;
    });
    auto waiting = pull_video(kScreen1, 1);  // a pull elsewhere is untouched
    // The last argument asks for the reset. The figures are zero, so rendered and dropped keep
    // their 6 and 2, while the decode queue falls from 9 to 0.
    ASSERT_TRUE(video::apply_feedback(rt, "main", kId, std::nullopt, video::ViewStats{}, true));
    own().with_state([&](const FrameQueueState& s) {
        ASSERT_EQ(s.pending.size(), 1u);
        EXPECT_EQ(s.pending[0].bytes, layout);
        EXPECT_TRUE(s.awaiting_key_frame);
        EXPECT_TRUE(s.key_frame_wanted);
        EXPECT_EQ(s.generation, 0u);
        EXPECT_EQ(s.rendered, 6u);
        EXPECT_EQ(s.dropped, 2u);
        EXPECT_EQ(s.decode_queue, 0u);
    });
    EXPECT_FALSE(*waiting);
}

TEST_F(Pulls, FeedbackFromAWindowThatDoesNotShowTheStream) {
    const video::ViewStats none{};
    EXPECT_EQ(video::apply_feedback(rt, kScreen1, kId, std::nullopt, none, false).error().message(),
              "This session is shown in another window");
    EXPECT_EQ(video::apply_feedback(rt, "main", kId, 1, none, false).error().message(),
              "This session is shown in another window");
    // The same window is accepted once it names the screen it shows.
    EXPECT_TRUE(video::apply_feedback(rt, kScreen1, kId, 1, none, false));
    EXPECT_EQ(video::apply_feedback(rt, "main", "ffffffffffffffffffffffffffffffff", std::nullopt, none, false)
                  .error()
                  .message(),
              "Session has ended");
}

TEST(ViewStatsReading, ObjectOrArrayOfThree) {
    // The parse result is dereferenced unchecked, so the texts given here must be valid JSON.
    auto read = [](const char* text) { return video::read_view_stats(*json::read<json::Value>(text)); };
    auto a = read("[5, 1, 2]");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rendered, 5u);
    EXPECT_EQ(a->dropped, 1u);
    EXPECT_EQ(a->decode_queue, 2u);
    // By name the order does not matter and an unknown member is passed over; an array has to hold
    // exactly rendered, dropped and decode queue, in that order.
    auto o = read(R"({"decodeQueue": 3, "rendered": 4, "dropped": 0, "other": true})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->decode_queue, 3u);
    EXPECT_FALSE(read("[5, 1]"));
    EXPECT_FALSE(read("[5, 1, 2, 3]"));
    EXPECT_FALSE(read(R"({"rendered": 4, "dropped": 0})"));
    EXPECT_FALSE(read("[-1, 0, 0]"));
}

}  // namespace
}  // namespace velmora::desktop
