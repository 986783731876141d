#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/video_state.hpp"
#include "poison_lock.hpp"

namespace velmora::session {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

desktop::Screen screen(std::int32_t w, std::int32_t h) { return {"Screen", 0, 0, w, h}; }

const char* quality_name(VideoQuality q) {
    switch (q) {
        case VideoQuality::Auto:
            return "auto";
        case VideoQuality::Smooth:
            return "smooth";
        case VideoQuality::Sharp:
            return "sharp";
    }
    return "?";
}

// Every field of the record that an operation may change, in one line, so
// that each step of a scenario states the whole state it leaves. A stream's
// `interval_frames` serves as a tag that tells reused streams from new ones.
std::string summary(const VideoState& v) {
    std::ostringstream o;
    o << "gen " << v.layout_generation << (v.layout_acks ? " acks" : "") << " seen " << v.primary_layout_seen;
    for (const auto& [s, l] : v.layouts_seen) o << " " << int(s) << ":" << l;
    if (v.multi_screen) o << " multi";
    if (v.screens_chosen) o << " chosen";
    if (v.no_screen_viewed) o << " none";
    if (v.quality) o << " " << quality_name(*v.quality) << "@" << v.max_fps;
    if (v.cursor) o << " cursor";
    if (v.paused) o << " paused";
    if (v.h264) o << " h264";
    if (v.format_chosen) o << " chosen-format";
    o << " shapes " << v.sent_cursor_shapes.size();
    for (const StreamState& s : v.streams) {
        o << " | s" << s.screen << " #" << s.interval_frames << (s.keyframe_needed ? " key" : "")
          << (s.frame_now ? " now" : "");
        if (s.pending_layout) o << " layout " << *s.pending_layout;
        if (s.last_cursor) o << " cursor";
        o << " " << s.rate.frame_width() << "x" << s.rate.frame_height() << " n" << s.rate.screen_count();
        if (s.rate.fast_frames()) o << " fast";
        if (s.rate.configured()) o << " " << quality_name(s.rate.quality()) << "@" << s.rate.max_fps();
    }
    return o.str();
}

// Tags the streams in list order, from `first`.
void tag_streams(VideoState& v, std::uint32_t first = 1) {
    for (StreamState& s : v.streams) s.interval_frames = first++;
}

void view(VideoState& v, std::vector<std::uint8_t> indexes) { v.view_screens(indexes, t0); }

struct Step {
    const char* what;
    std::function<void(VideoState&)> op;
    std::string want;
};

void run(VideoState& v, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        step.op(v);
        EXPECT_EQ(summary(v), step.want) << step.what;
    }
}

TEST(VideoState, Creation) {
    EXPECT_EQ(summary(VideoState({}, t0)), "gen 0 seen 0 shapes 0 | s0 #0 now 320x240 n1");
    EXPECT_EQ(summary(VideoState({screen(1, 1)}, t0)), "gen 0 seen 0 shapes 0 | s0 #0 now 2x2 n1");
    EXPECT_EQ(summary(VideoState({screen(-5, 3), screen(800, 600)}, t0)), "gen 0 seen 0 shapes 0 | s0 #0 now 2x3 n1");
    const VideoState v({screen(1920, 1080)}, t0);
    EXPECT_EQ(v.created_at, t0);
    const StreamState& s = v.streams.front();
    EXPECT_EQ(s.stats_since, t0);
    EXPECT_EQ(s.next_frame_at, t0);
    EXPECT_EQ(s.rate_check_at, t0);
    EXPECT_EQ(s.interval_bytes, 0u);
    ASSERT_NE(s.capture_slot, nullptr);
    EXPECT_TRUE(s.capture_slot->permit.try_acquire());
}

// The media pump asks for a stream's permit on the session's thread, where the
// writer that holds it must run to give it back: a refused ask answers at once.
// One that gives the processor away first (here to a thread spinning on the
// same processor) holds up that writer, and the frame with it.
TEST(VideoState, ARefusedCapturePermitKeepsTheProcessor) {
    cpu_set_t allowed;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::atomic<bool> running{false}, stop{false};
    std::thread spinner([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        running = true;
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    while (!running) std::this_thread::yield();

    CaptureSlot slot;
    ASSERT_TRUE(slot.permit.try_acquire());
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(slot.permit.try_acquire());
    getrusage(RUSAGE_THREAD, &after);
    stop = true;
    spinner.join();
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);

    EXPECT_LT((after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw), 5);
    slot.permit.release();
    EXPECT_TRUE(slot.permit.try_acquire());
}

TEST(VideoState, ViewScreens) {
    VideoState v({screen(1920, 1080), screen(1280, 1024)}, t0);
    tag_streams(v);
    run(v, {
               {"a screen that does not exist keeps the first stream", [](auto& v) { view(v, {7}); },
                "gen 0 seen 0 multi chosen none shapes 0 | s0 #1 now 1920x1080 n1"},
               {"the next choice reuses it and asks for a key frame, the earlier being empty",
                [](auto& v) { view(v, {0}); }, "gen 0 seen 0 multi chosen shapes 0 | s0 #1 key now 1920x1080 n1"},
               {"a second screen gets a new stream; both learn the count",
                [](auto& v) {
                    v.streams[0].keyframe_needed = v.streams[0].frame_now = false;
                    view(v, {1, 0});
                },
                "gen 0 seen 0 multi chosen shapes 0 | s1 #0 key now 1280x1024 n2 | s0 #1 1920x1080 n2"},
               {"dropping a screen keeps the other stream unchanged",
                [](auto& v) {
                    tag_streams(v, 10);
                    view(v, {0});
                },
                "gen 0 seen 0 multi chosen shapes 0 | s0 #11 1920x1080 n1"},
               {"an empty choice keeps the first stream", [](auto& v) { view(v, {}); },
                "gen 0 seen 0 multi chosen none shapes 0 | s0 #11 1920x1080 n1"},
           });
}

TEST(VideoState, FirstViewScreensReusesNothing) {
    VideoState v({screen(1920, 1080), screen(1280, 1024)}, t0);
    tag_streams(v);
    run(v, {
               {"screen 0 gets a new stream too",
                [](auto& v) {
                    view(v, {0, 1});
                },
                "gen 0 seen 0 multi chosen shapes 0 | s0 #0 key now 1920x1080 n2 | s1 #0 key now 1280x1024 n2"},
               {"a repeated index makes one stream",
                [](auto& v) {
                    tag_streams(v);
                    view(v, {1, 1});
                },
                "gen 0 seen 0 multi chosen shapes 0 | s1 #2 key now 1280x1024 n1"},
           });
    VideoState fresh({screen(1920, 1080), screen(1280, 1024)}, t0);
    view(fresh, {1, 1});
    EXPECT_EQ(summary(fresh), "gen 0 seen 0 multi chosen shapes 0 | s1 #0 key now 1280x1024 n1");
}

TEST(VideoState, NewStreamsTakeTheSessionsChoices) {
    VideoState v({screen(1920, 1080), screen(1280, 1024), screen(1, 1)}, t0);
    v.advance_layout();
    v.note_layout_seen(1, std::nullopt);
    v.set_h264(true);
    v.apply_video_config(VideoQuality::Sharp, 30, false, false);
    tag_streams(v);
    run(v, {
               {"new streams: fast frames, the configuration, the layout to announce",
                [](auto& v) {
                    view(v, {2, 0});
                },
                "gen 1 acks seen 1 multi chosen sharp@30 h264 chosen-format shapes 0 | s2 #0 key now layout 1 2x2 n2 "
                "fast sharp@30 | s0 #0 key now layout 1 1920x1080 n2 fast sharp@30"},
               {"reused after an empty choice: a key frame and the layout, which it did not have",
                [](auto& v) {
                    view(v, {9});
                    for (auto& s : v.streams) {
                        s.pending_layout.reset();
                        s.keyframe_needed = s.frame_now = false;
                    }
                    v.advance_layout();
                    view(v, {2});
                },
                "gen 2 acks seen 1 multi chosen sharp@30 h264 chosen-format shapes 0 | s2 #0 key layout 2 2x2 n1 fast "
                "sharp@30"},
               {"a pending layout is kept",
                [](auto& v) {
                    view(v, {});
                    v.advance_layout();
                    view(v, {2});
                },
                "gen 3 acks seen 1 multi chosen sharp@30 h264 chosen-format shapes 0 | s2 #0 key layout 2 2x2 n1 fast "
                "sharp@30"},
           });
}

TEST(VideoState, SelectScreen) {
    VideoState v({screen(1920, 1080), screen(1280, 1024)}, t0);
    tag_streams(v);
    const std::string start = "gen 0 seen 0 shapes 0 | s0 #1 now 1920x1080 n1";
    EXPECT_EQ(v.select_screen(2), std::nullopt);
    EXPECT_EQ(v.select_screen(0), std::nullopt);
    EXPECT_EQ(summary(v), start);

    EXPECT_EQ(v.select_screen(1), 1u);
    EXPECT_EQ(summary(v), "gen 1 seen 0 shapes 0 | s1 #1 key now 1280x1024 n1");
    EXPECT_EQ(v.streams[0].screen, 1u);

    v.note_layout_seen(1, std::nullopt);
    v.layout_generation = UINT32_MAX;
    EXPECT_EQ(v.select_screen(0), 1u);
    EXPECT_EQ(summary(v), "gen 1 acks seen 1 shapes 0 | s0 #1 key now layout 1 1920x1080 n1");

    view(v, {0});
    const std::string multi = summary(v);
    EXPECT_EQ(v.select_screen(1), std::nullopt);
    EXPECT_EQ(summary(v), multi);
}

TEST(VideoState, LayoutNumbersAndAcknowledgements) {
    VideoState v({screen(800, 600)}, t0);
    EXPECT_EQ(v.advance_layout(), 1u);
    v.layout_generation = UINT32_MAX - 1;
    EXPECT_EQ(v.advance_layout(), UINT32_MAX);
    EXPECT_EQ(v.advance_layout(), 1u);
    EXPECT_EQ(v.advance_layout(), 2u);

    run(v, {
               {"a future number only switches acknowledgements on",
                [](auto& v) { v.note_layout_seen(3, std::optional<std::uint8_t>(4)); },
                "gen 2 acks seen 0 shapes 0 | s0 #0 now 800x600 n1"},
               {"a screen's first acknowledgement", [](auto& v) { v.note_layout_seen(2, std::uint8_t{4}); },
                "gen 2 acks seen 0 4:2 shapes 0 | s0 #0 now 800x600 n1"},
               {"an older one lowers nothing", [](auto& v) { v.note_layout_seen(1, std::uint8_t{4}); },
                "gen 2 acks seen 0 4:2 shapes 0 | s0 #0 now 800x600 n1"},
               {"0 for a new screen", [](auto& v) { v.note_layout_seen(0, std::uint8_t{200}); },
                "gen 2 acks seen 0 4:2 200:0 shapes 0 | s0 #0 now 800x600 n1"},
               {"without a screen", [](auto& v) { v.note_layout_seen(1, std::nullopt); },
                "gen 2 acks seen 1 4:2 200:0 shapes 0 | s0 #0 now 800x600 n1"},
           });
}

TEST(VideoState, VideoConfigAndFormat) {
    VideoState v({screen(1920, 1080), screen(1280, 1024)}, t0);
    view(v, {0, 1});
    for (auto& s : v.streams) {
        s.keyframe_needed = s.frame_now = false;
        s.last_cursor = SentCursor{"arrow", 1, 2, true};
    }
    v.sent_cursor_shapes.insert("0123456789abcdef");
    run(v, {
               {"a configuration reaches every controller",
                [](auto& v) { v.apply_video_config(VideoQuality::Smooth, 24, false, true); },
                "gen 0 seen 0 multi chosen smooth@24 paused shapes 1 | s0 #0 cursor 1920x1080 n2 smooth@24 | s1 #0 "
                "cursor 1280x1024 n2 smooth@24"},
               {"the same settings again only reach the controllers",
                [](auto& v) { v.apply_video_config(VideoQuality::Sharp, 60, false, true); },
                "gen 0 seen 0 multi chosen sharp@60 paused shapes 1 | s0 #0 cursor 1920x1080 n2 sharp@60 | s1 #0 "
                "cursor 1280x1024 n2 sharp@60"},
               {"resuming asks for a key frame at once",
                [](auto& v) { v.apply_video_config(VideoQuality::Sharp, 60, false, false); },
                "gen 0 seen 0 multi chosen sharp@60 shapes 1 | s0 #0 key now cursor 1920x1080 n2 sharp@60 | s1 #0 key "
                "now cursor 1280x1024 n2 sharp@60"},
               {"switching the cursor on forgets what was sent",
                [](auto& v) { v.apply_video_config(VideoQuality::Sharp, 60, true, false); },
                "gen 0 seen 0 multi chosen sharp@60 cursor shapes 0 | s0 #0 key now 1920x1080 n2 sharp@60 | s1 #0 key "
                "now 1280x1024 n2 sharp@60"},
               {"switching it off drops nothing",
                [](auto& v) {
                    v.streams[0].last_cursor = SentCursor{};
                    v.sent_cursor_shapes.insert("k");
                    v.apply_video_config(VideoQuality::Sharp, 60, false, false);
                },
                "gen 0 seen 0 multi chosen sharp@60 shapes 1 | s0 #0 key now cursor 1920x1080 n2 sharp@60 | s1 #0 key "
                "now 1280x1024 n2 sharp@60"},
               {"the current format only marks the choice as made",
                [](auto& v) {
                    for (auto& s : v.streams) s.keyframe_needed = s.frame_now = false;
                    v.set_h264(false);
                },
                "gen 0 seen 0 multi chosen sharp@60 chosen-format shapes 1 | s0 #0 cursor 1920x1080 n2 sharp@60 | s1 "
                "#0 1280x1024 n2 sharp@60"},
               {"H.264 speeds every stream up and takes a frame at once", [](auto& v) { v.set_h264(true); },
                "gen 0 seen 0 multi chosen sharp@60 h264 chosen-format shapes 1 | s0 #0 now cursor 1920x1080 n2 fast "
                "sharp@60 | s1 #0 now 1280x1024 n2 fast sharp@60"},
           });
}

TEST(VideoState, SentPacketRing) {
    VideoState v({}, t0);
    for (std::uint64_t seq = 1; seq <= 300; ++seq) v.log_packet(kPrimaryLink, seq, false, 0, t0, 1000 + seq);
    ASSERT_EQ(v.sent_packets.size(), 256u);
    EXPECT_EQ(v.sent_packets.front().sequence, 45u);
    EXPECT_EQ(v.sent_packets.back().sequence, 300u);
    EXPECT_EQ(v.packets_logged, 300u);
    EXPECT_EQ(v.bytes_logged, 300u * 1000 + 300 * 301 / 2);
    EXPECT_EQ(v.packet_delay(kPrimaryLink, 44, 0, t0), std::nullopt);
    EXPECT_TRUE(v.packet_delay(kPrimaryLink, 45, 0, t0));
}

TEST(VideoState, PacketDelay) {
    VideoState v({}, t0);
    const LinkId watcher{7};
    v.log_packet(watcher, 5, true, 2, t0, 100);  // a watcher's frame 5, sent first
    v.log_packet(kPrimaryLink, 5, false, 0, t0 + 10ms, 100);
    v.log_packet(kPrimaryLink, 6, true, 3, t0 + 100ms, 100);
    v.log_packet(kPrimaryLink, 5, true, 9, t0 + 20ms, 100);  // a later entry with the same number

    const auto ms = [](std::int64_t n) {
        return std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(n));
    };
    struct Row {
        const char* what;
        LinkId link;
        std::uint64_t sequence;
        std::uint32_t held_ms;
        Instant now;
        std::optional<PacketDelay> want;
    };
    const std::vector<Row> rows = {
        {"unknown", kPrimaryLink, 4, 0, t0, std::nullopt},
        {"the primary's own frame, never the watcher's older one", kPrimaryLink, 5, 20, t0 + 60ms,
         PacketDelay{false, 0, ms(30)}},
        {"the watcher's frame for the watcher", watcher, 5, 0, t0 + 60ms, PacketDelay{true, 2, ms(60)}},
        {"another link has no such frame", LinkId{8}, 5, 0, t0, std::nullopt},
        {"held longer than it was on the way", kPrimaryLink, 6, 80, t0 + 150ms, PacketDelay{true, 3, std::nullopt}},
        {"held exactly as long", kPrimaryLink, 6, 50, t0 + 150ms, PacketDelay{true, 3, ms(0)}},
        {"a clock behind the send time", kPrimaryLink, 6, 0, t0, PacketDelay{true, 3, ms(0)}},
    };
    for (const Row& row : rows) {
        const auto got = v.packet_delay(row.link, row.sequence, row.held_ms, row.now);
        ASSERT_EQ(got.has_value(), row.want.has_value()) << row.what;
        if (!got) continue;
        EXPECT_EQ(got->has_screen, row.want->has_screen) << row.what;
        EXPECT_EQ(got->screen, row.want->screen) << row.what;
        EXPECT_EQ(got->delay, row.want->delay) << row.what;
    }
}

TEST(VideoState, PoisonedLock) {
    Guarded<VideoState> state(std::vector<desktop::Screen>{screen(800, 600)}, t0);
    {
        auto locked = lock_video_state(state);
        ASSERT_TRUE(locked);
        (*locked)->set_h264(true);
    }
    testing_support::poison(state);
    auto refused = lock_video_state(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Video state poisoned");
    // The refusal released the lock: taking it again does not block.
    EXPECT_FALSE(lock_video_state(state));
}

}  // namespace
}  // namespace velmora::session
