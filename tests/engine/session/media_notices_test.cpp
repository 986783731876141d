#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/media_notices.hpp"

namespace velmora::session {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1000s;

const std::vector<desktop::Screen> kTwoScreens = {{"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1280, 1024}};
constexpr std::string_view kTwoScreensText =
    R"([{"height":1080,"name":"A","width":1920,"x":0,"y":0},{"height":1024,"name":"B","width":1280,"x":1920,"y":0}])";

std::string screens_text(std::string_view before, std::string_view after) {
    return std::string(before) + std::string(kTwoScreensText) + std::string(after);
}

TEST(MediaNotices, ScreensForms) {
    EXPECT_EQ(json::to_text(screens_notice(kTwoScreens, 1)),
              screens_text(R"({"screens":)", R"(,"selected":1,"type":"screens"})"));
    EXPECT_EQ(json::to_text(screens_notice(kTwoScreens, 0, 7)),
              screens_text(R"({"layout":7,"screens":)", R"(,"selected":0,"type":"screens"})"));
    const std::vector<std::size_t> viewing = {1, 0};
    EXPECT_EQ(json::to_text(multi_screens_notice(kTwoScreens, 1, viewing, 3)),
              screens_text(R"({"layout":3,"screens":)", R"(,"selected":1,"type":"screens","viewing":[1,0]})"));
}

TEST(MediaNotices, ScreensAfterASelection) {
    VideoState state(kTwoScreens, kStart);
    // Only while the Viewer acknowledges layouts.
    EXPECT_EQ(send_screens_message(state, 1, state.select_screen(1)), std::nullopt);
    state.note_layout_seen(1, std::nullopt);
    ASSERT_TRUE(state.layout_acks);
    const auto changed = state.select_screen(0);
    ASSERT_EQ(changed, 2u);
    EXPECT_EQ(json::to_text(*send_screens_message(state, 0, changed)),
              screens_text(R"({"layout":2,"screens":)", R"(,"selected":0,"type":"screens"})"));
    // The screen already shown changes nothing: the current number again.
    const auto same = state.select_screen(0);
    EXPECT_EQ(same, std::nullopt);
    EXPECT_EQ(json::to_text(*send_screens_message(state, 0, same)),
              screens_text(R"({"layout":2,"screens":)", R"(,"selected":0,"type":"screens"})"));
}

TEST(MediaNotices, RenewedScreenList) {
    VideoState state(kTwoScreens, kStart);
    state.select_screen(1);
    state.advance_layout();
    // The streamed screen went away: the primary stream falls back to screen 0 and its size.
    state.screens = {{"Tiny", 0, 0, 1, 600}};
    EXPECT_EQ(json::to_text(renewed_screens_notice(state)),
              R"({"layout":2,"screens":[{"height":600,"name":"Tiny","width":1,"x":0,"y":0}],"selected":0,)"
              R"("type":"screens"})");
    EXPECT_EQ(state.streams.front().screen, 0u);
    EXPECT_EQ(state.streams.front().rate.frame_width(), 2u);
    EXPECT_EQ(state.streams.front().rate.frame_height(), 600u);

    VideoState multi(kTwoScreens, kStart);
    const std::vector<std::uint8_t> both = {1, 0};
    multi.view_screens(both, kStart);
    EXPECT_EQ(json::to_text(renewed_screens_notice(multi)),
              screens_text(R"({"layout":0,"screens":)", R"(,"selected":1,"type":"screens","viewing":[1,0]})"));
    // No screen chosen: selected 0 and nothing viewed, although one stream stays.
    multi.view_screens({}, kStart);
    ASSERT_FALSE(multi.streams.empty());
    EXPECT_EQ(json::to_text(renewed_screens_notice(multi)),
              screens_text(R"({"layout":0,"screens":)", R"(,"selected":0,"type":"screens","viewing":[]})"));
}

TEST(MediaNotices, CursorShapeChecks) {
    const std::vector<std::uint8_t> red = {255, 0, 0, 255};
    EXPECT_EQ(json::to_text(cursor_shape_notice("7ee74e518a453583", {1, 1, 0, 0, red})),
              R"({"height":1,"hotspotX":0,"hotspotY":0,"id":"7ee74e518a453583","rgba":"/wAA/w==",)"
              R"("type":"cursorShape","width":1})");

    VideoState state({}, kStart);
    const auto first = due_cursor_shape_notice(state, {1, 1, 0, 0, red});
    ASSERT_TRUE(first);
    EXPECT_EQ(json::to_text(*first), json::to_text(cursor_shape_notice("7ee74e518a453583", {1, 1, 0, 0, red})));
    EXPECT_EQ(due_cursor_shape_notice(state, {1, 1, 0, 0, red}), std::nullopt);  // sent already
    const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto second = due_cursor_shape_notice(state, {2, 1, 1, 0, eight});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->find("id")->as_string(), "070b7b2faa014077");
    EXPECT_EQ(*second->find("rgba")->as_string(), "AQIDBAUGBwg=");

    struct Row {
        std::uint32_t width, height, hotspot_x, hotspot_y;
        std::size_t bytes;
        bool sendable;
    };
    const std::vector<Row> rows = {
        {96, 96, 95, 95, 36864, true},  {97, 10, 0, 0, 97 * 10 * 4, false}, {10, 97, 0, 0, 10 * 97 * 4, false},
        {10, 10, 10, 0, 400, false},    {10, 10, 0, 10, 400, false},        {10, 10, 9, 9, 399, false},
        {10, 10, 9, 9, 401, false},     {0, 10, 0, 0, 0, false},            {1, 1, 0, 0, 4, true},
    };
    for (const Row& row : rows) {
        const cursor::Shape image{row.width, row.height, row.hotspot_x, row.hotspot_y,
                                  std::vector<std::uint8_t>(row.bytes, 0x80)};
        EXPECT_EQ(is_sendable_cursor(image), row.sendable) << row.width << "x" << row.height;
        VideoState fresh({}, kStart);
        EXPECT_EQ(due_cursor_shape_notice(fresh, image).has_value(), row.sendable) << row.width << "x" << row.height;
    }
}

TEST(MediaNotices, SixtyFifthShapeEmptiesTheSentSet) {
    VideoState state({}, kStart);
    std::vector<std::vector<std::uint8_t>> shapes;
    for (std::uint8_t i = 0; i < 65; ++i) shapes.push_back({i, 0, 0, 255});
    const auto offer = [&](std::size_t i) { return due_cursor_shape_notice(state, {1, 1, 0, 0, shapes[i]}); };
    for (std::size_t i = 0; i < 64; ++i) ASSERT_TRUE(offer(i)) << i;
    EXPECT_EQ(state.sent_cursor_shapes.size(), 64u);
    EXPECT_FALSE(offer(0));
    ASSERT_TRUE(offer(64));
    EXPECT_EQ(state.sent_cursor_shapes.size(), 1u);
    EXPECT_TRUE(offer(0));  // a shape sent earlier goes again
    EXPECT_FALSE(offer(64));
}

TEST(MediaNotices, CursorOnChange) {
    EXPECT_EQ(json::to_text(cursor_notice({"arrow", -1, 300, true})),
              R"({"shape":"arrow","type":"cursor","visible":true,"x":65535,"y":300})");
    EXPECT_EQ(json::to_text(cursor_notice({"ibeam", 0, 0, false}, 3)),
              R"({"screen":3,"shape":"ibeam","type":"cursor","visible":false,"x":0,"y":0})");

    VideoState state(kTwoScreens, kStart);
    const SentCursor arrow{"arrow", 10, 20, true};
    EXPECT_TRUE(due_cursor_notice(state, 0, arrow));
    EXPECT_EQ(state.streams.front().last_cursor, arrow);
    EXPECT_FALSE(due_cursor_notice(state, 0, arrow));
    for (const SentCursor& changed : {SentCursor{"arrow", 11, 20, true}, SentCursor{"arrow", 11, 21, true},
                                      SentCursor{"arrow", 11, 21, false}, SentCursor{"hand", 11, 21, false}}) {
        const auto notice = due_cursor_notice(state, 0, changed);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->find("screen"), nullptr);
    }
    EXPECT_FALSE(due_cursor_notice(state, 5, arrow));  // no such stream

    const std::vector<std::uint8_t> second = {1};
    state.view_screens(second, kStart);
    const auto multi = due_cursor_notice(state, 0, arrow);
    ASSERT_TRUE(multi);
    EXPECT_EQ(json::to_text(*multi), R"({"screen":1,"shape":"arrow","type":"cursor","visible":true,"x":10,"y":20})");
}

TEST(MediaNotices, VideoStatsValues) {
    const EncoderInfo x264{"x264", 1280, 720, false, false};
    VideoStatsSample sample{.interval = 2s,
                            .frames = 60,
                            .bytes = 250000,
                            .target_bitrate = 2500999,
                            .max_fps = 30,
                            .scale = 100,
                            .round_trip_ms = 12.7,
                            .h264 = true,
                            .encoder = &x264};
    EXPECT_EQ(json::to_text(video_stats_notice(sample)),
              R"({"codec":"h264","encoder":"x264","fps":30.0,"gpu":false,"hardware":false,"height":720,)"
              R"("kbps":1000.0,"maxFps":30,"rttMs":12,"scale":100,"targetKbps":2500,"type":"videoStats",)"
              R"("width":1280})");

    // No encoder yet, no estimate, no frames, and the screen while several screens are viewed.
    sample = VideoStatsSample{.interval = 1500ms, .target_bitrate = -5, .max_fps = 10, .scale = 50, .screen = 2};
    EXPECT_EQ(json::to_text(video_stats_notice(sample)),
              R"({"codec":"jpeg","encoder":"","fps":0.0,"gpu":false,"hardware":false,"height":0,"kbps":0.0,)"
              R"("maxFps":10,"rttMs":null,"scale":50,"screen":2,"targetKbps":0,"type":"videoStats","width":0})");

    const auto member = [](const VideoStatsSample& s, std::string_view name) {
        return json::to_text(*video_stats_notice(s).find(name));
    };
    struct Rate {
        std::chrono::nanoseconds interval;
        std::uint32_t frames;
        std::uint64_t bytes;
        std::string fps, kbps;
    };
    for (const Rate& r : std::vector<Rate>{{1s, 29, 3187, "29.0", "25.0"},
                                           {3s, 100, 1000, "33.0", "3.0"},
                                           {1s, 1, 62, "1.0", "0.0"},
                                           {1s, 1, 63, "1.0", "1.0"},
                                           {0s, 5, 5, "null", "null"},
                                           {0s, 0, 0, "null", "null"}}) {
        const VideoStatsSample s{.interval = r.interval, .frames = r.frames, .bytes = r.bytes};
        EXPECT_EQ(member(s, "fps"), r.fps) << r.frames;
        EXPECT_EQ(member(s, "kbps"), r.kbps) << r.bytes;
    }

    struct Target {
        double bits;
        std::string kbps;
    };
    for (const Target& t : std::vector<Target>{{2500999, "2500"},
                                               {999.9, "0"},
                                               {-1, "0"},
                                               {std::nan(""), "0"},
                                               {1e12, "4294967"},
                                               {std::numeric_limits<double>::infinity(), "4294967"}}) {
        EXPECT_EQ(member(VideoStatsSample{.interval = 1s, .target_bitrate = t.bits}, "targetKbps"), t.kbps) << t.bits;
    }

    struct Rtt {
        std::optional<double> ms;
        std::string want;
    };
    for (const Rtt& r : std::vector<Rtt>{{std::nullopt, "null"},
                                         {0.0, "0"},
                                         {1234.5678, "1234"},
                                         {999.9999999999, "1000"},  // to the nearest nanosecond first
                                         {-0.5, "null"},
                                         {std::nan(""), "null"},
                                         {std::numeric_limits<double>::infinity(), "null"},
                                         {1e30, "null"}}) {
        EXPECT_EQ(member(VideoStatsSample{.interval = 1s, .round_trip_ms = r.ms}, "rttMs"), r.want);
    }
}

TEST(MediaNotices, VideoStatsOncePerSecondOfAStream) {
    VideoState state(kTwoScreens, kStart);
    StreamState& stream = state.streams.front();
    stream.interval_frames = 15;
    stream.interval_bytes = 125000;
    EXPECT_EQ(due_video_stats_notice(state, 0, kStart + 500ms), std::nullopt);
    EXPECT_EQ(stream.interval_frames, 15u);

    const auto notice = due_video_stats_notice(state, 0, kStart + 1s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(json::to_text(*notice->find("fps")), "15.0");
    EXPECT_EQ(json::to_text(*notice->find("kbps")), "1000.0");
    EXPECT_EQ(*notice->find("codec")->as_string(), "jpeg");
    EXPECT_EQ(notice->find("screen"), nullptr);
    const rate::Step step = stream.rate.current_step();
    EXPECT_EQ(notice->find("maxFps")->as_u64(), step.fps);
    EXPECT_EQ(notice->find("scale")->as_u64(), step.scale);
    EXPECT_EQ(notice->find("targetKbps")->as_u64(),
              static_cast<std::uint64_t>(static_cast<std::uint32_t>(stream.rate.target_bitrate()) / 1000));
    // A new interval starts now, empty.
    EXPECT_EQ(stream.interval_frames, 0u);
    EXPECT_EQ(stream.interval_bytes, 0u);
    EXPECT_EQ(stream.stats_since, kStart + 1s);
    EXPECT_EQ(due_video_stats_notice(state, 0, kStart + 1900ms), std::nullopt);
    EXPECT_EQ(due_video_stats_notice(state, 3, kStart + 10s), std::nullopt);  // no such stream
}

class ScriptedSessions : public SessionObserver {
public:
    Result<std::vector<SessionObservation>> observe_sessions() override {
        ++asked;
        return next;
    }
    Result<std::vector<SessionObservation>> next = std::vector<SessionObservation>{};
    int asked = 0;
};

TEST(MediaNotices, DesktopAvailabilityToldOncePerChange) {
    EXPECT_EQ(json::to_text(desktop_available_notice()), R"({"type":"desktopAvailable"})");
    EXPECT_EQ(json::to_text(desktop_unavailable_notice(desktop_reason::kLocked)),
              R"({"message":"This PC is locked. Ask the person at the PC to unlock it.","reason":"locked",)"
              R"("type":"desktopUnavailable"})");

    ScriptedSessions sessions;
    sessions.next = std::vector<SessionObservation>{
        {.remote = false, .active = true, .has_user = true, .console = true, .lock_state = LockState::locked}};
    DesktopAvailability pump;
    EXPECT_EQ(pump.capture_works(), std::nullopt);  // nothing was told yet

    const auto lost = pump.capture_unavailable(sessions);
    ASSERT_TRUE(lost);
    EXPECT_EQ(json::to_text(*lost), json::to_text(desktop_unavailable_notice(desktop_reason::kLocked)));
    EXPECT_TRUE(pump.unavailable());
    EXPECT_EQ(pump.capture_unavailable(sessions), std::nullopt);
    EXPECT_EQ(sessions.asked, 1);

    const auto back = pump.capture_works();
    ASSERT_TRUE(back);
    EXPECT_EQ(json::to_text(*back), R"({"type":"desktopAvailable"})");
    EXPECT_EQ(pump.capture_works(), std::nullopt);

    // A listing that fails still tells the technician something.
    sessions.next = fail("logind unreachable");
    const auto again = pump.capture_unavailable(sessions);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->find("reason")->as_string(), "unknown");
}

}  // namespace
}  // namespace velmora::session
