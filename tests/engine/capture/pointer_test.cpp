// Pointer updates: normalised positions, visibility, the shape sent once per
// shape, nothing for an unchanged pointer, and the two shape sources.

#include <gtest/gtest.h>

#include "engine/capture/pointer.hpp"
#include "tests/engine/capture/fake_backend.hpp"

namespace velmora::capture {
namespace {

using testing::FakeBackend;
using testing::FakeCursor;

// An opaque white arrow-ish cursor of w × h as the system would draw it.
FakeCursor white_cursor(std::uint32_t w, std::uint32_t h, bool has_color = true) {
    FakeCursor c;
    c.icon = {w, has_color ? h : h * 2, has_color, 1, 2};
    c.width = w, c.height = h;
    c.argb.assign(std::size_t{w} * h, 0);
    for (std::uint32_t i = 0; i < w && i < h; ++i) c.argb[std::size_t{i} * w + i] = 0xFFFFFFFFu;
    return c;
}

class Pointer : public ::testing::Test {
protected:
    ManualClock clock;
    FakeBackend screen{clock, 1920, 1080};
    DisplayTarget target{"Screen 1", 0, 0, 1920, 1080};
    PointerState state;

    std::optional<PointerUpdate> system(std::int32_t x, std::int32_t y, std::uint64_t handle = 7) {
        screen.cursor = SystemCursor{true, handle, x, y};
        return state.update(screen, nullptr, target, 1920, 1080);
    }
};

TEST(PointerNormalise, AcrossTheDisplay) {
    EXPECT_EQ(normalise(0, 1920), 0);
    EXPECT_EQ(normalise(1919, 1920), 65535);
    EXPECT_EQ(normalise(960, 1920), 32784);
    EXPECT_EQ(normalise(0, 1), 0);
}

TEST_F(Pointer, ShapeGoesOutOncePerShapeAndUnchangedPointersAddNothing) {
    screen.cursors[7] = white_cursor(16, 16);
    auto first = system(1919, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->position.x, 65535);
    EXPECT_EQ(first->position.y, 0);
    EXPECT_TRUE(first->position.visible);
    ASSERT_TRUE(first->shape);
    EXPECT_EQ(first->shape->width, 16u);
    EXPECT_EQ(first->shape->hotspot_y, 2u);
    EXPECT_EQ(first->position.shape, cursor::shape_key(*first->shape));
    EXPECT_EQ(screen.cursor_draws.size(), 2u);  // over black and over white

    EXPECT_FALSE(system(1919, 0));  // nothing changed
    EXPECT_EQ(screen.cursor_draws.size(), 2u);  // the same handle is not drawn again

    auto moved = system(960, 540);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->shape);
    EXPECT_EQ(moved->position.x, 32784);
    EXPECT_EQ(moved->position.shape, first->position.shape);

    screen.cursors[8] = white_cursor(20, 20);
    auto reshaped = system(960, 540, 8);
    ASSERT_TRUE(reshaped);
    ASSERT_TRUE(reshaped->shape);
    EXPECT_NE(reshaped->position.shape, first->position.shape);

    state.forget();  // after a reset the shape goes out again
    auto again = system(960, 540, 8);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->shape);
}

TEST_F(Pointer, OffTheDisplayOrWithoutShapeIsNotVisible) {
    auto unknown_shape = system(100, 100, 99);  // no picture for this handle
    ASSERT_TRUE(unknown_shape);
    EXPECT_FALSE(unknown_shape->position.visible);
    EXPECT_EQ(unknown_shape->position.shape, "");

    screen.cursors[7] = white_cursor(8, 8);
    for (auto [x, y] : {std::pair{-5, 10}, {1920, 10}, {10, 1080}}) {
        state.forget();
        auto u = system(x, y);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->position.x, 0);
        EXPECT_EQ(u->position.y, 0);
        EXPECT_FALSE(u->position.visible);
    }
}

TEST_F(Pointer, PositionsAreRelativeToTheTarget) {
    target = {"Screen 2", 1920, 0, 1280, 720};
    screen.cursors[7] = white_cursor(8, 8);
    screen.cursor = SystemCursor{true, 7, 1920 + 1279, 719};
    auto u = state.update(screen, nullptr, target, 1280, 720);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->position.x, 65535);
    EXPECT_EQ(u->position.y, 65535);
    EXPECT_TRUE(u->position.visible);
}

TEST_F(Pointer, MonochromePointerIsDrawnAtHalfItsMaskHeight) {
    screen.cursors[7] = white_cursor(32, 32, false);  // a mask of 32 × 64 without colour picture
    ASSERT_TRUE(system(10, 10));
    ASSERT_FALSE(screen.cursor_draws.empty());
    EXPECT_EQ(screen.cursor_draws.front(), (std::pair{32u, 32u}));
    EXPECT_EQ(state.shape()->height, 32u);
}

TEST_F(Pointer, UnknownUntilAPositionIsKnown) {
    EXPECT_FALSE(state.update(screen, nullptr, target, 1920, 1080));  // the system pointer cannot be read
    dxgi::PointerReport report;                                      // a frame without pointer news
    EXPECT_FALSE(state.update(screen, &report, target, 1920, 1080));
    report.position = dxgi::PointerPosition{5, 5, true};
    EXPECT_TRUE(state.update(screen, &report, target, 1920, 1080));
    // Later frames without pointer news keep the last position: nothing new to say.
    const dxgi::PointerReport quiet;
    EXPECT_FALSE(state.update(screen, &quiet, target, 1920, 1080));
}

TEST_F(Pointer, DuplicationShapesAreCheckedAndScaled) {
    // A 128 × 128 colour pointer arrives as 96 × 96 with its hot spot moved along.
    std::vector<std::uint8_t> big(128 * 128 * 4, 0xFF);
    auto shape = cursor::shape_from_pointer(cursor::kPointerColor, 128, 128, 128 * 4, 64, 64, big);
    ASSERT_TRUE(shape);
    dxgi::PointerReport report{dxgi::PointerPosition{0, 0, true}, shape};
    auto u = state.update(screen, &report, target, 1920, 1080);
    ASSERT_TRUE(u && u->shape);
    EXPECT_EQ(u->shape->width, 96u);
    EXPECT_EQ(u->shape->hotspot_x, 48u);
    const std::string key = u->position.shape;

    // A shape whose bytes do not cover it is dropped; the previous one stays.
    cursor::Shape bad = *shape;
    bad.rgba.pop_back();
    report = {dxgi::PointerPosition{1, 1, true}, bad};
    u = state.update(screen, &report, target, 1920, 1080);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->shape);
    EXPECT_EQ(u->position.shape, key);

    // The same shape again is not sent again.
    report = {dxgi::PointerPosition{2, 2, true}, shape};
    u = state.update(screen, &report, target, 1920, 1080);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->shape);
}

}  // namespace
}  // namespace velmora::capture
