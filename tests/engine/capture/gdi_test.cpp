// Plain-copy capture: alternating buffers and the changed rows found by
// comparing each copy with the previous picture.

#include <gtest/gtest.h>

#include "engine/capture/gdi.hpp"
#include "tests/engine/capture/fake_backend.hpp"

namespace velmora::capture {
namespace {

using testing::FakeBackend;

class GdiCapture : public ::testing::Test {
protected:
    ManualClock clock;
    FakeBackend screen{clock, 64, 200};
    DisplayTarget target{"Screen 1", 0, 0, 64, 200};

    GdiCopy copy(GdiState& state) {
        auto c = state.copy(screen);
        EXPECT_TRUE(c) << c.error().message();
        return c.value_or(GdiCopy{});
    }
};

TEST_F(GdiCapture, ChangedRowsComeFromBothEnds) {
    auto state = GdiState::make(target);
    ASSERT_TRUE(state);
    EXPECT_FALSE(gdi_picture(*state));
    EXPECT_EQ(gdi_picture(*state).error().message(), "No GDI image");

    GdiCopy c = copy(*state);  // the first picture is all new
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.first, 0u);
    EXPECT_EQ(c.end, 200u);

    EXPECT_FALSE(copy(*state).changed);

    screen.fill(100, 101, 1, 2, 3);
    c = copy(*state);
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.first, 100u);
    EXPECT_EQ(c.end, 101u);

    screen.fill(0, 1, 9, 9, 9);
    screen.fill(199, 200, 9, 9, 9);
    c = copy(*state);
    EXPECT_EQ(c.first, 0u);
    EXPECT_EQ(c.end, 200u);

    auto picture = gdi_picture(*state);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 64u);
    EXPECT_EQ(picture->stride, 64u * 4);
    EXPECT_EQ(std::memcmp(picture->data, screen.pixels().data(), screen.pixels().size()), 0);
}

TEST_F(GdiCapture, AFailedCopyKeepsTheNewestPicture) {
    auto state = GdiState::make(target);
    ASSERT_TRUE(state);
    screen.fill(0, 200, 50, 60, 70);
    copy(*state);
    screen.screen_unreadable = true;
    auto failed = state->copy(screen);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_unavailable(failed.error()));
    EXPECT_EQ(failed.error().message(), kUnavailableText);
    EXPECT_EQ(gdi_picture(*state)->data[0], 50);
    screen.screen_unreadable = false;
    EXPECT_FALSE(copy(*state).changed);  // compared with the picture from before the failure
}

TEST_F(GdiCapture, DisplaySizeLimits) {
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {16385, 10}, {10, 16385}, {-1, 10}}) {
        auto state = GdiState::make({"Screen 1", 0, 0, w, h});
        ASSERT_FALSE(state) << w << "x" << h;
        EXPECT_EQ(state.error().message(), "Invalid display size");
    }
    // The largest side is accepted (the buffers are only touched where copied).
    EXPECT_TRUE(GdiState::make({"Screen 1", 0, 0, 16384, 1}));
    EXPECT_TRUE(GdiState::make({"Screen 1", 0, 0, 1, 16384}));
}

TEST_F(GdiCapture, TheStateFitsOnlyItsOwnTarget) {
    auto state = GdiState::make(target);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->fits(target));
    DisplayTarget renamed = target;
    renamed.name = "Screen 2";
    EXPECT_FALSE(state->fits(renamed));
    DisplayTarget moved = target;
    moved.x = 1;
    EXPECT_FALSE(state->fits(moved));
}

}  // namespace
}  // namespace velmora::capture
