/*
 * Drives a RateController through simulated time and checks the bitrate, frame rate step, encoding
 * cap and JPEG quality it arrives at. The fixture's `now` is the only clock: its helpers move it
 * forward and then call update, so nothing here sleeps. Feedback reports, frame counts and send
 * waits have to be handed in before the update that is to judge them. The expected values are
 * written out as numbers, so a changed tuning constant in the controller shows up here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/rate/rate_controller.hpp"

namespace velmora::rate {
namespace {

using namespace std::chrono_literals;

class RateTest : public ::testing::Test {
protected:
    // At 1000 s the clock can be set back by 10 s, as one test does, and stay positive.
    Instant now{std::chrono::seconds(1000)};

    // A configured 1080p H.264 stream at up to 60 frames per second.
    RateController configured_stream() {
        RateController rc(1920, 1080, now);
        rc.set_fast_frames(true);
        rc.set_video_config(VideoQuality::Auto, 60);
        return rc;
    }
    // An update after `dt` in which the pump waited for the connection all along.
    bool congested_update(RateController& rc, Duration dt) {
        now += dt;
        // The wait equals the whole step, so the pump was blocked for 100% of the interval. It
        // must be added before update, which judges the interval ending at `now`.
        rc.add_send_wait(dt);
        return rc.update(now);
    }
    // The result is true when the step changes. It is not a sign that the update ran: the
    // struggling viewer test gets false after a full 500 ms.
    bool quiet_update(RateController& rc, Duration dt) {
        now += dt;
        return rc.update(now);
    }
};

TEST_F(RateTest, DerivedValuesOfAConfiguredStream) {
    RateController rc = configured_stream();
    EXPECT_EQ(rc.frame_rate_limit(), 60u);
    // 1920 × 1080 is 2,073,600 pixels. Times 60 frames, that gives 14,929,920 with a factor of
    // 0.12 and 8,087,040 with 0.065. The target already equals the start although no update has
    // run.
    EXPECT_DOUBLE_EQ(rc.rate_ceiling(), 14'929'920);
    EXPECT_DOUBLE_EQ(rc.start_bitrate(), 8'087'040);
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 8'087'040);
    EXPECT_EQ(rc.current_step(), (Step{60, 100}));
    EXPECT_EQ(rc.request_bitrate(), 8'087'040u);
}

TEST_F(RateTest, BeforeAnyConfiguration) {
    RateController rc(1920, 1080, now);
    EXPECT_EQ(rc.frame_rate_limit(), 10u);
    // The factor 0.12 at 10 frames gives 2,488,320. For the start, 0.065 would give only
    // 1,347,840, so 1,500,000 acts as a floor.
    EXPECT_DOUBLE_EQ(rc.rate_ceiling(), 2'488'320);
    EXPECT_DOUBLE_EQ(rc.start_bitrate(), 1'500'000);
    EXPECT_EQ(rc.ladder(), (std::vector<Step>{{10, 100}}));
    EXPECT_EQ(rc.jpeg_quality(), 75);

    rc.set_fast_frames(true);
    EXPECT_EQ(rc.ladder(), (std::vector<Step>{{30, 100}, {20, 100}, {15, 100}, {10, 100}}));
    rc.set_video_config(VideoQuality::Smooth, 60);
    EXPECT_EQ(rc.ladder(), (std::vector<Step>{{60, 100}, {60, 75}, {60, 50}, {30, 50}, {15, 50}}));
    rc.set_video_config(VideoQuality::Sharp, 15);
    EXPECT_EQ(rc.ladder(), (std::vector<Step>{{15, 100}, {15, 75}, {10, 50}}));
}

TEST_F(RateTest, SettersClampTheirInputs) {
    RateController rc(1920, 1080, now);
    rc.set_video_config(VideoQuality::Auto, 2);
    EXPECT_EQ(rc.max_fps(), 5u);
    rc.set_video_config(VideoQuality::Auto, 120);
    EXPECT_EQ(rc.max_fps(), 60u);

    // The count is clamped to 4 here, so asking for 4 afterwards must count as no change and leave
    // the target alone.
    rc.set_screen_count(7);
    EXPECT_EQ(rc.screen_count(), 4u);
    const double target = rc.target_bitrate();
    rc.set_screen_count(4);  // unchanged: nothing happens
    EXPECT_EQ(rc.target_bitrate(), target);
    rc.set_screen_count(0);
    EXPECT_EQ(rc.screen_count(), 1u);
    // Tiny sides count as 2.
    RateController tiny(1, 0, now);
    EXPECT_DOUBLE_EQ(tiny.start_bitrate(), 1'500'000);
}

TEST_F(RateTest, CongestedUpdatesCutFromFiveMillion) {
    for (bool with_report : {false, true}) {
        // Unconfigured 1080p with fast frames on two screens: the ceiling is 10,000,000 / 2.
        RateController rc(1920, 1080, now);
        rc.set_fast_frames(true);
        rc.set_screen_count(2);
        ASSERT_DOUBLE_EQ(rc.rate_ceiling(), 5'000'000);
        // The cuts below are fractions of 5,000,000, so the target has to climb to the ceiling
        // first.
        for (int i = 0; i < 10; ++i) quiet_update(rc, 500ms);
        ASSERT_DOUBLE_EQ(rc.target_bitrate(), 5'000'000);

        if (with_report) rc.feedback().record({std::nullopt, 30, 375'000, 30, 0, 0, 1000}, now);  // 3,000,000 bit/s
        // The lower of two figures wins: 0.8 × the target, here 4,000,000, or 0.9 × the rate the
        // viewer reported, here 2,700,000.
        congested_update(rc, 500ms);
        EXPECT_DOUBLE_EQ(rc.target_bitrate(), with_report ? 2'700'000 : 4'000'000);
        const double cut = rc.target_bitrate();
        congested_update(rc, 300ms);  // within 0.4 s of the cut: kept
        EXPECT_DOUBLE_EQ(rc.target_bitrate(), cut);
        // The second cut is a plain 0.8 in both rounds. With the report, 2,700,000 becomes
        // 2,160,000, already below nine tenths of the reported rate.
        congested_update(rc, 200ms);  // 0.5 s after the cut
        EXPECT_DOUBLE_EQ(rc.target_bitrate(), 0.8 * cut);
    }
}

TEST_F(RateTest, RisesAfterOneSecondUpToTheCeiling) {
    RateController rc(1920, 1080, now);
    rc.set_fast_frames(true);
    rc.set_screen_count(2);
    for (int i = 0; i < 10; ++i) quiet_update(rc, 500ms);
    congested_update(rc, 500ms);
    ASSERT_DOUBLE_EQ(rc.target_bitrate(), 4'000'000);
    quiet_update(rc, 600ms);  // less than 1 s after the cut
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 4'000'000);
    // Now 1.1 s after the cut, the target rises by 8% plus 100,000: 4,000,000 × 1.08 + 100,000 =
    // 4,420,000, then 4,873,600. A third rise would give 5,363,488 and is held at the ceiling.
    quiet_update(rc, 500ms);
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 4'420'000);
    quiet_update(rc, 500ms);
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 4'873'600);
    quiet_update(rc, 500ms);
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 5'000'000);  // never above the ceiling
}

TEST_F(RateTest, AnUnderusedConfiguredStreamRisesOnlyToTheStart) {
    RateController rc = configured_stream();
    for (int i = 0; i < 3; ++i) congested_update(rc, 500ms);
    const double low = rc.target_bitrate();
    ASSERT_LT(low, rc.start_bitrate());
    // Starting near 4.14 million (three cuts of 0.8), about 15 rises of 8% plus 100,000 would
    // reach the ceiling of 14,929,920. Twenty rounds are therefore enough to show that the target
    // stops at the start for another reason than lack of time.
    for (int i = 0; i < 20; ++i) {
        rc.add_frames(5, 1000, 0);  // far below half the target
        quiet_update(rc, 500ms);
    }
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), rc.start_bitrate());
}

TEST_F(RateTest, UpdatesRunOnlyOnTheirInterval) {
    RateController rc = configured_stream();
    EXPECT_FALSE(quiet_update(rc, 400ms));
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 8'087'040);  // nothing ran
    // A clock that went back counts as no time.
    now -= 10s;
    // This is 9.6 s before the controller was made, so a plain time difference would be negative.
    EXPECT_FALSE(rc.update(now));
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 8'087'040);
}

TEST_F(RateTest, DelayCongestion) {
    RateController rc = configured_stream();
    for (int i = 0; i < 3; ++i) rc.feedback().record({100ms, 0, 0, 0, 0, 0, 0}, now);
    EXPECT_DOUBLE_EQ(*rc.feedback().smoothed_delay_ms(), 100);
    quiet_update(rc, 500ms);
    const double before = rc.target_bitrate();

    rc.feedback().record({150ms, 0, 0, 0, 0, 0, 0}, now);  // 150 is not above 100 + max(50, 40)
    rc.add_frames(30, 1'000'000, 0);
    quiet_update(rc, 250ms);  // an early update runs only under congestion
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), before);

    // Congestion goes by the newest delay: 190 is above the limit of 150, while the smoothed value
    // is only 0.3 × 190 + 0.7 × 115 = 137.5. The reports carry no bytes, so no received rate
    // lowers the cut below 0.8.
    rc.feedback().record({190ms, 0, 0, 0, 0, 0, 0}, now);
    EXPECT_DOUBLE_EQ(*rc.feedback().smoothed_delay_ms(), 0.3 * 190 + 0.7 * (0.3 * 150 + 0.7 * 100));
    rc.add_frames(30, 1'000'000, 0);  // not underused
    rc.update(now);                   // 0.25 s since the last run, congested: runs
    EXPECT_DOUBLE_EQ(rc.target_bitrate(), 0.8 * before);
}

TEST_F(RateTest, TheMinimumDelayIsRenewedEveryTenSeconds) {
    FeedbackTracker fb;
    // The first sample opens a 10 s window. At 9 s the 300 cannot replace the lower 100; at 10 s
    // the window is over and the minimum restarts at 300, although that is higher. A lower sample,
    // like the 200, is taken at once.
    fb.record({100ms, 0, 0, 0, 0, 0, 0}, now);
    fb.record({300ms, 0, 0, 0, 0, 0, 0}, now + 9s);
    EXPECT_DOUBLE_EQ(*fb.min_delay_ms(), 100);
    fb.record({300ms, 0, 0, 0, 0, 0, 0}, now + 10s);
    EXPECT_DOUBLE_EQ(*fb.min_delay_ms(), 300);
    fb.record({200ms, 0, 0, 0, 0, 0, 0}, now + 11s);
    EXPECT_DOUBLE_EQ(*fb.min_delay_ms(), 200);
}

TEST_F(RateTest, EncodingCapAndItsRelease) {
    for (std::uint32_t fps : {30u, 60u}) {
        RateController rc(1920, 1080, now);
        rc.set_fast_frames(true);
        rc.set_video_config(VideoQuality::Smooth, fps);
        ASSERT_EQ(rc.current_step().fps, fps);
        // The cap is half the current rate in both rounds. At 60 it becomes 30 and not 15, even
        // though 36 ms does not fit the 33.3 ms of a frame at 30 either.
        rc.add_frames(10, 1'000'000, 36'000);  // 36 ms a frame
        quiet_update(rc, 500ms);
        EXPECT_EQ(rc.encoding_cap(), fps == 30 ? 15u : 30u);
        EXPECT_EQ(rc.frame_rate_limit(), fps == 30 ? 15u : 30u);

        // Fast encoding for ten seconds releases the cap.
        for (int i = 0; i < 20; ++i) {
            rc.add_frames(10, 1'000'000, 1'000);
            quiet_update(rc, 500ms);
        }
        // The cap survives 20 fast updates and goes with the 21st. That fits a span counted from
        // the first fast update: 9.5 s at the 20th, 10 s at the 21st.
        EXPECT_TRUE(rc.encoding_cap().has_value());
        rc.add_frames(10, 1'000'000, 1'000);
        quiet_update(rc, 500ms);
        EXPECT_FALSE(rc.encoding_cap().has_value());
    }
    // Four frames or fewer do not count.
    RateController rc = configured_stream();
    rc.add_frames(4, 1'000'000, 100'000);
    quiet_update(rc, 500ms);
    EXPECT_FALSE(rc.encoding_cap().has_value());
}

TEST_F(RateTest, JpegQualityFollowsCongestion) {
    RateController rc(1920, 1080, now);
    quiet_update(rc, 500ms);
    EXPECT_EQ(rc.jpeg_quality(), 75);  // at most 75 without a configuration
    // With Auto configured the limit moves from 75 to 85, and the quality climbs by 5 per quiet
    // update until it gets there.
    rc.set_video_config(VideoQuality::Auto, 30);
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i) {
        quiet_update(rc, 500ms);
        seen.push_back(rc.jpeg_quality());
    }
    EXPECT_EQ(seen, (std::vector<int>{80, 85, 85}));
    // Six updates take off 45, at least 7.5 each on average, so the quality falls faster than it
    // rises.
    for (int i = 0; i < 6; ++i) congested_update(rc, 500ms);
    EXPECT_EQ(rc.jpeg_quality(), 40);
    // With fast frames the quality is left alone.
    rc.set_fast_frames(true);
    quiet_update(rc, 500ms);
    EXPECT_EQ(rc.jpeg_quality(), 40);
}

TEST_F(RateTest, AStrugglingViewerDropsTheFrameRate) {
    RateController rc = configured_stream();
    // The drop count, the fifth value, is 0 here, so the other figures alone make this viewer
    // count as struggling.
    rc.feedback().record({std::nullopt, 30, 500'000, 20, 0, 4, 500}, now);
    rc.add_frames(30, 1'000'000, 0);
    EXPECT_TRUE(quiet_update(rc, 500ms));
    EXPECT_EQ(rc.current_step(), (Step{30, 100}));
    // Dropping 3 of 11 frames (4 × 3 > 11) counts too.
    rc.feedback().record({std::nullopt, 11, 500'000, 8, 3, 0, 500}, now);
    EXPECT_TRUE(quiet_update(rc, 500ms));
    EXPECT_EQ(rc.current_step(), (Step{20, 100}));
    // 3 of 12 does not.
    rc.feedback().record({std::nullopt, 12, 500'000, 9, 3, 0, 500}, now);
    EXPECT_FALSE(quiet_update(rc, 500ms));
}

TEST_F(RateTest, StepUpHoldDoublesAfterAQuickStepDownAndResets) {
    RateController rc = configured_stream();
    std::vector<double> holds;
    for (int cycle = 0; cycle < 6; ++cycle) {
        // Congest until the stream steps down to 30 fps.
        for (int i = 0; i < 40 && rc.current_step().fps == 60; ++i) congested_update(rc, 500ms);
        ASSERT_EQ(rc.current_step().fps, 30u);
        // The first step down follows no step up and leaves the hold at 3 s. Each later one comes
        // soon after a step up and doubles it, until 96 is limited to 60.
        holds.push_back(std::chrono::duration<double>(rc.step_up_hold()).count());
        // Recover until it steps up again.
        int waited = 0;
        while (rc.current_step().fps != 60 && waited < 400) {
            quiet_update(rc, 500ms);
            ++waited;
        }
        ASSERT_EQ(rc.current_step().fps, 60u);
    }
    EXPECT_EQ(holds, (std::vector<double>{3, 6, 12, 24, 48, 60}));
    // 121 updates are 60.5 s without a step down, after which the hold is back at its first value.
    for (int i = 0; i < 121; ++i) quiet_update(rc, 500ms);
    EXPECT_EQ(rc.step_up_hold(), 3s);
}

}  // namespace
}  // namespace velmora::rate
