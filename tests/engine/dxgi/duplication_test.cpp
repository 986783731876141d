// The duplication source against a scripted duplication: output matching,
// the retry without video support, frame acquisition and its checks, and
// the changed rows from move and dirty rectangles.

#include <gtest/gtest.h>

#include "engine/dxgi/duplication.hpp"
#include "tests/engine/capture/fake_backend.hpp"

namespace velmora::dxgi {
namespace {

using testing::FakeBackend;
using testing::ScriptedFrame;

// Every test gets a fresh clock and backend. The clock is declared first because the backend is
// constructed from it.
class DuplicationSource : public ::testing::Test {
protected:
    ManualClock clock;
    FakeBackend backend{clock, 1920, 1080};

    // Takes the initial whole picture off the duplication, so the next acquire in a test sees the
    // frame that the test queued and its changed rows.
    Source source() {
        auto s = set_up(backend, 0, 0);
        EXPECT_TRUE(s) << s.error().chain();
        auto first = acquire(*s, 0);  // the whole picture every duplication starts with
        EXPECT_TRUE(first && first->picture);
        return std::move(*s);
    }
    // The nonzero present time is what makes a frame count as a new picture; a default
    // ScriptedFrame has none. One accumulated frame means that nothing was folded in before it.
    ScriptedFrame picture_frame() {
        ScriptedFrame f;
        f.info.last_present_time = 5;
        f.info.accumulated_frames = 1;
        return f;
    }
};

TEST_F(DuplicationSource, TheOutputIsFoundByItsTopLeftCorner) {
    backend.output_list = {
        {"A", {0, 0, 1920, 1080}, true, kRotationIdentity},
        {"B", {1920, 0, 1920 + 1280, 720}, false, kRotationIdentity},  // detached: never matched
        {"C", {1920, 0, 1920 + 1280, 1024}, true, kRotation90},
    };
    auto s = set_up(backend, 1920, 0);
    ASSERT_TRUE(s) << s.error().chain();
    // B has the same corner as C but is detached, so the search passes index 1 and settles on
    // index 2.
    EXPECT_EQ(backend.device_requests.back().first, 2u);
    EXPECT_EQ(s->desktop_width, 1280u);  // from the duplication, whatever the target's size
    EXPECT_EQ(s->desktop_height, 1024u);
    EXPECT_EQ(s->rotation, 1);
    // A quarter turn swaps the sides: 1280 by 1024 becomes 1024 by 1280.
    EXPECT_EQ(s->turned_size(), (std::pair{1024u, 1280u}));

    // The point (100, 0) lies inside output A but is not its corner. Containing the point does not
    // make a match.
    auto none = set_up(backend, 100, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No DXGI output for this display");
}

TEST_F(DuplicationSource, DuplicationIsRetriedWithoutVideoSupport) {
    backend.video = true;
    // One refusal is scripted: the first attempt, with video, fails and the second, without it,
    // goes through.
    backend.fail_duplicate_with_video = 1;
    auto s = set_up(backend, 0, 0);
    ASSERT_TRUE(s) << s.error().chain();
    // Both attempts name output 0, and the order matters: video is tried first and given up only
    // after the refusal.
    EXPECT_EQ(backend.device_requests, (std::vector<std::pair<std::size_t, bool>>{{0, true}, {0, false}}));
    EXPECT_FALSE(s->devices.video);

    backend.fail_set_up = true;
    auto failed = set_up(backend, 0, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Desktop Duplication unavailable");
    // The outer message is the general one; the backend's own reason must survive as its cause.
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_EQ(failed.error().cause()->message(), "Scripted duplication refusal");
}

TEST_F(DuplicationSource, ChangedRowsFromRectangles) {
    struct Case {
        const char* what;
        std::vector<Rect> dirty;
        std::vector<MoveRect> moves;
        // First changed row and the row after the last one; nullopt means that the rows must be
        // reported as unknown.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
    };
    // The result is one range from the smallest top to the largest bottom, so rows 10 to 20 and
    // 500 to 510 give 10 to 510, gap included. Edges are clamped to the 1080 rows: -5 becomes 0
    // and 1200 becomes 1080. Rectangles wholly below the picture or without height (7 to 7) are
    // skipped, and if none remains the rows are unknown. For a move the destination counts, not
    // the point it came from.
    const Case cases[] = {
        {"two rectangles", {{0, 10, 100, 20}, {0, 500, 50, 510}}, {}, std::pair<std::uint64_t, std::uint64_t>{10, 510}},
        {"top above the picture", {{0, -5, 10, 3}}, {}, std::pair<std::uint64_t, std::uint64_t>{0, 3}},
        {"one below the picture", {{0, 2000, 10, 2010}, {0, 4, 10, 6}}, {}, std::pair<std::uint64_t, std::uint64_t>{4, 6}},
        {"only skipped ones", {{0, 2000, 10, 2010}, {0, 7, 10, 7}}, {}, std::nullopt},
        {"bottom past the picture", {{0, 1070, 10, 1200}}, {}, std::pair<std::uint64_t, std::uint64_t>{1070, 1080}},
        {"a move's destination", {}, {{0, 0, {0, 300, 10, 320}}}, std::pair<std::uint64_t, std::uint64_t>{300, 320}},
    };
    for (const Case& c : cases) {
        // A new source for each case, so that no changed rows carry over from the one before.
        Source s = source();
        ScriptedFrame f = picture_frame();
        f.dirty = c.dirty;
        f.moves = c.moves;
        // Has to match the rectangles queued above, because a size of zero makes acquire treat the
        // rows as unknown, as the second loop shows.
        f.info.total_metadata_buffer_size =
            static_cast<std::uint32_t>(c.dirty.size() * kDirtyRectBytes + c.moves.size() * kMoveRectBytes);
        backend.frames.push_back(f);
        auto a = acquire(s, 0);
        ASSERT_TRUE(a && a->picture) << c.what;
        if (c.want)
            EXPECT_EQ(s.changed, video::ChangedRows::range(c.want->first, c.want->second)) << c.what;
        else
            EXPECT_FALSE(s.changed.known) << c.what;
    }
    // Without metadata, or with too much, the rows are unknown.
    for (std::uint32_t size : {0u, kMaxMetadataBytes + 1}) {
        Source s = source();
        ScriptedFrame f = picture_frame();
        // A valid rectangle is present on purpose: were the size accepted, the rows would be known
        // as 10 to 20.
        f.dirty = {{0, 10, 10, 20}};
        f.info.total_metadata_buffer_size = size;
        backend.frames.push_back(f);
        ASSERT_TRUE(acquire(s, 0));
        EXPECT_FALSE(s.changed.known) << size;
    }
}

TEST_F(DuplicationSource, FramesWithoutANewPictureAndAccumulatedFrames) {
    // One source serves the whole test, since the last steps depend on what earlier frames left
    // behind.
    Source s = source();
    auto timeout = acquire(s, 40);  // nothing queued: a time-out, the pointer unknown
    ASSERT_TRUE(timeout);
    EXPECT_FALSE(timeout->picture);
    EXPECT_FALSE(timeout->pointer.position);

    // It has a mouse update time but no present time, so it brings a pointer position and no
    // picture.
    ScriptedFrame pointer_only;
    pointer_only.info.last_mouse_update_time = 9;
    pointer_only.info.pointer = {10, 20, true};
    backend.frames.push_back(pointer_only);
    auto p = acquire(s, 0);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->picture);
    ASSERT_TRUE(p->pointer.position);
    EXPECT_EQ(p->pointer.position->y, 20);

    // Frames folded in without a present time: the next picture's rows are unknown.
    ScriptedFrame folded;
    folded.info.accumulated_frames = 3;
    backend.frames.push_back(folded);
    ASSERT_FALSE(acquire(s, 0)->picture);
    // Its own rectangle is valid and would give 10 to 20. The three frames folded in before it
    // changed rows that nobody listed, so that range cannot be relied on.
    ScriptedFrame next = picture_frame();
    next.dirty = {{0, 10, 10, 20}};
    next.info.total_metadata_buffer_size = kDirtyRectBytes;
    backend.frames.push_back(next);
    ASSERT_TRUE(acquire(s, 0)->picture);
    EXPECT_FALSE(s.changed.known);
    // The same frame again is now believed: the doubt lasts for one picture, and acquiring that
    // picture clears it.
    backend.frames.push_back(next);
    ASSERT_TRUE(acquire(s, 0)->picture);
    EXPECT_EQ(s.changed, video::ChangedRows::range(10, 20));
}

TEST_F(DuplicationSource, PictureChecks) {
    struct Case {
        TextureDesc desc;
        bool no_resource;
        const char* error;  // none: accepted
    };
    // The limit of 4096 is inclusive, so 4097 is the first width refused, and a zero width gets
    // the same error. The last row has a valid size and format, which leaves the missing surface
    // as the cause.
    const Case cases[] = {
        {{4096, 4096, kFormatB8G8R8A8}, false, nullptr},
        {{4097, 4096, kFormatB8G8R8A8}, false, "DXGI surface exceeds capture bounds"},
        {{0, 10, kFormatB8G8R8A8}, false, "DXGI surface exceeds capture bounds"},
        {{1920, 1080, kFormatB5G6R5}, false, "Unsupported DXGI pixel format"},
        {{1920, 1080, kFormatB8G8R8A8}, true, "Missing duplication surface"},
    };
    for (const Case& c : cases) {
        Source s = source();
        ScriptedFrame f = picture_frame();
        f.desc = c.desc;
        f.no_resource = c.no_resource;
        backend.frames.push_back(f);
        auto a = acquire(s, 0);
        if (c.error == nullptr) {
            ASSERT_TRUE(a) << a.error().message();
            // The source takes over the size of the accepted picture: 4096 here, although the
            // output was set up with 1920.
            EXPECT_EQ(s.desktop_width, c.desc.width);
        } else {
            ASSERT_FALSE(a) << c.error;
            EXPECT_EQ(a.error().message(), c.error);
        }
    }
}

TEST_F(DuplicationSource, AcquisitionFailuresKeepTheirCode) {
    Source s = source();
    backend.queue_error(kErrorAccessLost);
    auto a = acquire(s, 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "No accessible Desktop Duplication frame");
    // The message is general, so callers have to tell failures apart by code. The second check
    // makes sure that has_code does not simply match any code.
    EXPECT_TRUE(has_code(a.error(), kErrorAccessLost));
    EXPECT_FALSE(has_code(a.error(), kErrorDeviceRemoved));
}

TEST_F(DuplicationSource, PointerShapeBufferSizes) {
    Source s = source();
    // Four by four pixels of 4 bytes: 16 bytes a row and 64 in total, the one size in the loop
    // that is accepted.
    const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0xFF);
    for (std::uint32_t size : {0u, kMaxPointerShapeBytes + 1, 64u}) {
        ScriptedFrame f;
        f.info.pointer_shape_buffer_size = size;
        // The shape is attached for every size, so the announced size alone decides whether it is
        // read.
        f.shape = std::pair{PointerShapeInfo{cursor::kPointerColor, 4, 4, 16, 1, 1}, pixels};
        backend.frames.push_back(f);
        const int reads = backend.shapes_read;
        auto a = acquire(s, 0);
        // An unusable size drops the shape but does not fail the frame.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->pointer.shape.has_value(), size == 64u) << size;
        // shapes_read keeps counting across the loop, hence the difference. For a refused size the
        // backend must not even be asked.
        EXPECT_EQ(backend.shapes_read - reads, size == 64u ? 1 : 0) << size;
    }
}

TEST_F(DuplicationSource, StagedTextureIsRemadeOnlyForANewSize) {
    Source s = source();
    // The first copy makes a texture, the second reuses it at the same 1920 by 720, and 1280
    // forces a new one: two made for three copies.
    for (std::uint32_t w : {1920u, 1920u, 1280u}) {
        ScriptedFrame f = picture_frame();
        f.desc = TextureDesc{w, 720, kFormatB8G8R8A8};
        backend.frames.push_back(f);
        auto a = acquire(s, 0);
        ASSERT_TRUE(a && a->picture);
        ASSERT_TRUE(copy_to_staged(s, *a->picture));
    }
    EXPECT_EQ(backend.stagings_made, 2);
    EXPECT_EQ(s.staged->width(), 1280u);
}

}  // namespace
}  // namespace velmora::dxgi
