// The media pump on a scripted desktop and a virtual clock: the timer jumps
// the clock to each deadline once the runtime has nothing else to do.

#include "engine/session/host/media_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <string>
#include <vector>

#include "engine/capture/unavailable.hpp"
#include "engine/session/permissions.hpp"
#include "scripted_media.hpp"
#include "support/async.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {
namespace {

using test::Capture;
using test::ScriptedDesktop;
using test::VirtualTimer;

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

capture::CaptureMeta one_frame() {
    capture::CaptureMeta meta;
    meta.frames.push_back(capture::Frame(100, 7));
    meta.info = capture::CaptureInfo{"test", 1920, 1080, 500, 0, false, false};
    return meta;
}

std::string type_of(const Packet& packet) {
    const std::string text(packet.begin() + 1, packet.end());
    const auto at = text.find("\"type\":\"");
    return at == std::string::npos ? text : text.substr(at + 8, text.find('"', at + 8) - at - 8);
}

class MediaPump : public ::testing::Test {
protected:
    MediaPump() {
        std::tie(viewer_tx, viewer_rx) = async::channel<Packet>(kViewerQueue);
        std::tie(video_tx, video_rx) = async::channel<VideoItem>(kVideoQueue);
        desktop->answer = [](std::size_t) -> Result<capture::CaptureMeta> { return one_frame(); };
    }

    // The Viewer's writer: takes frames as they come and notes, in order, the
    // notices queued before each frame.
    asio::awaitable<Status> writer() {
        for (;;) {
            auto item = co_await video_rx.receive();
            while (auto p = viewer_rx.try_receive()) log.push_back(type_of(*p));
            if (!item) co_return Status{};
            const Instant taken = clock.steady_now() + hold_frames;
            while (clock.steady_now() < taken)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            log.push_back("frame");
            ++frames;
        }
    }
    asio::awaitable<Status> until(Instant limit) {
        while (clock.steady_now() < limit) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return Status{};
    }

    // Runs the pump (with the writer unless told otherwise) for `span` of virtual time, or to its error.
    Status run(std::chrono::milliseconds span, bool with_writer = true) {
        const Instant limit = clock.steady_now() + span;
        return runtime.run([&]() -> asio::awaitable<Status> {
            MediaPumpInputs in{desktop, &access, &clock, &video, viewer_tx, video_tx, &watchers, &timer, nullptr};
            auto pump = media_pump(std::move(in));
            auto stop = until(limit);
            if (with_writer) {
                auto writing = writer();
                auto first = co_await (std::move(pump) || std::move(stop) || std::move(writing));
                co_return std::visit([](Status& s) { return std::move(s); }, first);
            }
            auto first = co_await (std::move(pump) || std::move(stop));
            co_return std::visit([](Status& s) { return std::move(s); }, first);
        }());
    }
    // `span` of a stream asked for H.264 at 60 fps, 150 ms after the stream was made,
    // whose first capture takes 90 ms and every later one `each`, as busy as it takes.
    Status run_at_60_after_a_start(std::chrono::milliseconds each, std::chrono::milliseconds span) {
        {
            auto v = lock_video_state(video);
            (*v)->format_chosen = true;
            rate::RateController& rate = (*v)->streams.front().rate;
            rate.set_fast_frames(true);
            rate.set_video_config(VideoQuality::Auto, 60);
        }
        clock.advance(150ms);
        const auto busy = [each](std::size_t n) { return std::chrono::microseconds(n == 0 ? 90ms : each); };
        desktop->takes = busy;
        desktop->answer = [busy](std::size_t n) -> Result<capture::CaptureMeta> {
            capture::CaptureMeta meta = one_frame();
            meta.info->busy_us = static_cast<std::uint32_t>(busy(n).count());
            return meta;
        };
        return run(span);
    }
    std::vector<std::string> drain_notices() {
        while (auto p = viewer_rx.try_receive()) log.push_back(type_of(*p));
        return log;
    }

    testing::Runtime runtime;
    ManualClock clock;
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>(clock);
    SessionAccess access{1'700'000'000 + 3600, nullptr, kPermissionView, true, false};
    Guarded<VideoState> video{std::vector<desktop::Screen>{{"Screen 1", 0, 0, 1920, 1080}}, clock.steady_now()};
    Instant created = clock.steady_now();
    async::Sender<Packet> viewer_tx;
    async::Receiver<Packet> viewer_rx;
    async::Sender<VideoItem> video_tx;
    async::Receiver<VideoItem> video_rx;
    Watchers watchers;
    VirtualTimer timer{clock};
    std::vector<std::string> log;
    int frames = 0;
    std::chrono::milliseconds hold_frames{0};  // how long the writer takes over each frame
};

TEST_F(MediaPump, WithoutAVideoFormatTheFirstCaptureComesAfterTheFormatWait) {
    ASSERT_TRUE(run(700ms));
    ASSERT_FALSE(desktop->captures.empty());
    const auto first = desktop->captures.front().at - created;
    EXPECT_GE(first, 400ms);
    EXPECT_LT(first, 420ms);
    // Polled every 10 ms until then.
    ASSERT_GE(timer.deadlines.size(), 40u);
    EXPECT_EQ(timer.deadlines[1] - timer.deadlines[0], 10ms);
    // A Viewer without a video configuration: JPEG capped at 1600 wide, a start frame, no cursor.
    const capture::CaptureRequest& r = desktop->captures.front().request;
    EXPECT_EQ(r.codec, capture::Codec::jpeg);
    EXPECT_EQ(r.max_width, std::optional<std::uint32_t>(1600));
    EXPECT_TRUE(r.refresh);
    EXPECT_FALSE(r.cursor);
    EXPECT_EQ(r.wait_ms, 50u);
    EXPECT_TRUE(r.refine);
    EXPECT_EQ(capture::check_request(r), Status{});
    EXPECT_GT(frames, 0);
    // Frames follow at the step's interval after each capture's start.
    ASSERT_GE(desktop->captures.size(), 2u);
    const auto fps = desktop->captures[0].request.fps;
    EXPECT_GE(desktop->captures[1].at - desktop->captures[0].at,
              std::chrono::duration_cast<rate::Duration>(std::chrono::duration<double>(1.0 / fps)));
}

// A stream's first capture makes the encoder, converts every row and encodes a
// key frame: several frame intervals, once. Counted as the encoder's pace it
// capped the stream at 30 by itself, and a cap lifts only after 10 s of frames
// under 40% of the 30 fps interval, so frames of 14 ms, with room for 60 a
// second, stayed at 30 for good; fifteen seconds see past that lift. Frames of
// 16 ms leave no room, and the encoder's pace caps the stream at 30.
class MediaPumpAt60 : public MediaPump, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(MediaPumpAt60, AViewerAskingFor60GetsThemOnceTheEncoderHasStarted) {
    ASSERT_TRUE(run_at_60_after_a_start(GetParam(), 15s));
    EXPECT_GE(frames, 58 * 15);
    EXPECT_EQ(desktop->captures.back().request.fps, 60u);
}

INSTANTIATE_TEST_SUITE_P(FrameCosts, MediaPumpAt60, ::testing::Values(11ms, 14ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return std::to_string(info.param.count()) + "ms";
                         });

TEST_F(MediaPump, AnEncoderThatCannotKeepUpWith60CapsTheStreamAt30) {
    ASSERT_TRUE(run_at_60_after_a_start(16ms, 5s));
    EXPECT_LE(frames, 34 * 5);
    EXPECT_EQ(desktop->captures.back().request.fps, 30u);
}

TEST_F(MediaPump, PausedWithNoWatcherCapturesNothingAndPollsEvery100ms) {
    {
        auto v = lock_video_state(video);
        (*v)->format_chosen = true;
        (*v)->paused = true;
    }
    ASSERT_TRUE(run(1s));
    EXPECT_TRUE(desktop->captures.empty());
    ASSERT_GE(timer.deadlines.size(), 2u);
    EXPECT_EQ(timer.deadlines[1] - timer.deadlines[0], 100ms);
    EXPECT_TRUE(drain_notices().empty());
}

TEST_F(MediaPump, AnUnavailableDesktopIsToldOnceAndRetriedEvery100ms) {
    {
        auto v = lock_video_state(video);
        (*v)->format_chosen = true;
    }
    const Instant back = clock.steady_now() + 1s;
    desktop->answer = [&](std::size_t) -> Result<capture::CaptureMeta> {
        if (clock.steady_now() < back) return fail(capture::unavailable());
        return one_frame();
    };
    ASSERT_TRUE(run(1100ms));
    std::size_t failed = 0;
    for (const Capture& c : desktop->captures)
        if (c.at < back) ++failed;
    EXPECT_GE(failed, 9u);
    EXPECT_LE(failed, 11u);
    for (std::size_t i = 1; i < failed; ++i)
        EXPECT_GE(desktop->captures[i].at - desktop->captures[i - 1].at, 100ms);
    // Every retry asks for a fresh picture.
    EXPECT_TRUE(desktop->captures[failed - 1].request.refresh);
    const std::vector<std::string> notices = drain_notices();
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices[0], "desktopUnavailable");
    EXPECT_EQ(notices[1], "desktopAvailable");
    EXPECT_EQ(notices[2], "frame");
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "desktopUnavailable"), 1);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "desktopAvailable"), 1);
}

TEST_F(MediaPump, EndsOnAnyOtherCaptureErrorAndOnLostAccess) {
    {
        auto v = lock_video_state(video);
        (*v)->format_chosen = true;
    }
    desktop->answer = [](std::size_t) -> Result<capture::CaptureMeta> { return fail(std::string("Encoder broke")); };
    Status ended = run(1s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Encoder broke");

    access.permissions = 0;
    ended = run(1s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Permission denied");

    access.permissions = kPermissionView;
    access.active = false;
    ended = run(1s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Session inactive");
}

TEST_F(MediaPump, ACaptureWaitsForTheWriterAndReportsTheWait) {
    {
        auto v = lock_video_state(video);
        (*v)->format_chosen = true;
    }
    // The writer holds each frame for 200 ms: the next capture of the screen waits for it.
    hold_frames = 200ms;
    double start_rate = 0;
    {
        auto v = lock_video_state(video);
        start_rate = (*v)->streams.front().rate.target_bitrate();
    }
    ASSERT_TRUE(run(3s));
    ASSERT_GE(desktop->captures.size(), 3u);
    EXPECT_LE(desktop->captures.size(), 17u);
    EXPECT_GE(desktop->captures[2].at - desktop->captures[1].at, 150ms);
    auto v = lock_video_state(video);
    // Waiting that long for the writer counts as congestion: the controller backs off.
    EXPECT_LT((*v)->streams.front().rate.target_bitrate(), start_rate);
}

TEST_F(MediaPump, PausedWithAWatcherFeedsOnlyTheWatcherAndGivesThePermitBack) {
    auto [watcher_video, watcher_frames] = async::channel<session::VideoItem>(64);
    auto [watcher_messages, watcher_packets] = async::channel<Packet>(64);
    watchers.add(WatcherLink{LinkId{}, std::move(watcher_video), std::move(watcher_messages), nullptr, false, {}});
    {
        auto v = lock_video_state(video);
        (*v)->format_chosen = true;
        (*v)->paused = true;
        (*v)->cursor = true;
        (*v)->streams.front().rate.set_video_config(VideoQuality::Auto, 30);
    }
    desktop->answer = [](std::size_t n) -> Result<capture::CaptureMeta> {
        capture::CaptureMeta meta = one_frame();
        meta.cursor = capture::PointerUpdate{{100, 200, true, "abc"}, std::nullopt};
        if (n == 0) meta.screens = std::vector<desktop::Display>{{"Screen 1", 0, 0, 1280, 720}};
        return meta;
    };
    ASSERT_TRUE(run(300ms, false));
    EXPECT_GE(desktop->captures.size(), 3u);  // each permit was given back at once
    EXPECT_EQ(video_rx.size(), 0u);
    EXPECT_GE(watcher_frames.size(), 3u);
    // The watcher gets the cursor without "screen"; the Viewer only the screen list.
    ASSERT_EQ(watcher_packets.size(), 1u);
    EXPECT_EQ(type_of(*watcher_packets.try_receive()), "cursor");
    EXPECT_EQ(drain_notices(), std::vector<std::string>{"screens"});
}

TEST_F(MediaPump, ANewScreenListFallsBackToScreenZeroAndNoticesComeInOrder) {
    {
        auto v = lock_video_state(video);
        (*v)->screens.push_back({"Screen 2", 1920, 0, 1280, 1024});
        (*v)->streams.front().screen = 1;
        (*v)->format_chosen = true;
        (*v)->cursor = true;
        (*v)->streams.front().rate.set_video_config(VideoQuality::Auto, 30);
    }
    cursor::Shape arrow{8, 8, 1, 1, std::vector<std::uint8_t>(8 * 8 * 4, 255)};
    cursor::Shape too_wide{97, 8, 1, 1, std::vector<std::uint8_t>(97 * 8 * 4, 255)};
    desktop->answer = [&](std::size_t n) -> Result<capture::CaptureMeta> {
        capture::CaptureMeta meta = one_frame();
        if (n == 0) {
            meta.screens = std::vector<desktop::Display>{{"Screen 1", 0, 0, 1920, 1080}};
            meta.cursor = capture::PointerUpdate{{1, 2, true, cursor::shape_key(arrow)}, arrow};
        } else if (n == 1) {
            meta.cursor = capture::PointerUpdate{{1, 2, true, cursor::shape_key(arrow)}, arrow};  // unchanged
        } else {
            meta.cursor = capture::PointerUpdate{{5, 6, true, "wide"}, too_wide};
        }
        return meta;
    };
    ASSERT_TRUE(run(1100ms));
    const std::vector<std::string> told = drain_notices();
    ASSERT_GE(told.size(), 4u);
    // A capture's notices go before its frames.
    EXPECT_EQ(std::vector<std::string>(told.begin(), told.begin() + 4),
              (std::vector<std::string>{"screens", "cursorShape", "cursor", "frame"}));
    // The unchanged cursor is not told again; the too-wide picture gives a position only.
    EXPECT_EQ(std::count(told.begin(), told.end(), "cursor"), 2);
    EXPECT_EQ(std::count(told.begin(), told.end(), "cursorShape"), 1);
    EXPECT_EQ(std::count(told.begin(), told.end(), "videoStats"), 1);
    auto v = lock_video_state(video);
    EXPECT_EQ((*v)->streams.front().screen, 0u);
    EXPECT_EQ((*v)->layout_generation, 1u);
    EXPECT_EQ(desktop->captures[1].screen, 0u);
    EXPECT_TRUE(desktop->captures[0].request.cursor);
}

}  // namespace
}  // namespace velmora::session::host
