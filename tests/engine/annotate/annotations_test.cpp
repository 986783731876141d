// The annotation state, the rasteriser's pixels and the annotation's JSON.

#include <gtest/gtest.h>

#include "engine/annotate/annotations.hpp"

namespace velmora::annotate {
namespace {

using namespace std::chrono_literals;
using session::command::AnnotationPoint;

const Instant t0 = Instant{} + 100s;

std::uint32_t P(std::uint16_t x, std::uint16_t y) { return pack(AnnotationPoint{x, y}); }

std::uint32_t pixel(const Drawing& d, std::int32_t x, std::int32_t y) {
    return d.pixels[static_cast<std::size_t>((y - d.top) * d.width + (x - d.left))];
}

TEST(Annotations, APenDotIsAColouredCoreWithAWhiteRimInPremultipliedBgra) {
    Annotations a;
    a.apply(AnnotationMode::Pen, 0, 1, std::vector{P(0, 0)}, t0);
    auto d = a.render(kPenLayer, 0, 1920, 1080, t0 + 1s);
    ASSERT_TRUE(d);
    // The box reaches 7 pixels round the dot and is cut at the screen's edge.
    EXPECT_EQ((std::array{d->left, d->top, d->width, d->height}), (std::array{0, 0, 7, 7}));
    EXPECT_EQ(pixel(*d, 0, 0), 0xFFE41828u);  // inside the core: the pen's colour
    EXPECT_EQ(pixel(*d, 3, 2), 0xFFFAD2D5u);  // the core's soft edge over the rim
    EXPECT_EQ(pixel(*d, 4, 0), 0xFFFFFFFFu);  // the white rim
    EXPECT_EQ(pixel(*d, 5, 1), 0xCBCBCBCBu);  // the rim's edge, premultiplied
    EXPECT_EQ(pixel(*d, 6, 0), 0u);           // outside
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(d->pixels.data());
    EXPECT_EQ((std::array{bytes[0], bytes[1], bytes[2], bytes[3]}), (std::array<std::uint8_t, 4>{40, 24, 228, 255}));

    auto half = a.render(kPenLayer, 0, 1920, 1080, t0 + 8500ms);
    ASSERT_TRUE(half);
    EXPECT_EQ(pixel(*half, 0, 0), 0x80720C14u);
    EXPECT_FALSE(a.render(kPenLayer, 0, 1920, 1080, t0 + 9s));
    EXPECT_FALSE(a.render(kPenLayer, 1, 1920, 1080, t0));  // nothing on another screen
    EXPECT_FALSE(a.render(kPenLayer, 0, 0, 1080, t0));
}

TEST(Annotations, TheScaleFollowsTheShorterSideWithAFloorOfSixTenths) {
    struct Case {
        std::uint32_t w, h;
        std::int32_t box;
    };
    // A dot in the middle: its box is the rim (6s) plus one pixel each way, rounded outwards.
    for (auto c : {Case{1920, 1080, 15}, Case{3840, 2160, 27}, Case{800, 600, 11}}) {
        Annotations a;
        a.apply(AnnotationMode::Pen, 0, 1, std::vector{P(32768, 32768)}, t0);
        auto d = a.render(kPenLayer, 0, c.w, c.h, t0);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->width, c.box) << c.w << "x" << c.h;
    }
}

TEST(Annotations, LaserTrailSegmentsFadeWithTheirAgeAndTheNewestPointIsADot) {
    Annotations a;
    a.apply(AnnotationMode::Laser, 0, 0, std::vector{P(0, 32768)}, t0);
    a.apply(AnnotationMode::Laser, 0, 0, std::vector{P(65535, 32768)}, t0 + 500ms);
    a.apply(AnnotationMode::Laser, 0, 0, std::vector{P(0, 65535)}, t0 + 1s);
    auto d = a.render(kLaserLayer, 0, 1920, 1080, t0 + 1s);
    ASSERT_TRUE(d);
    // The middle point is 0.5 s old: a segment of core 3.25, rim 4.75 and alpha 0.4.
    EXPECT_EQ(pixel(*d, 960, 539), 0xA3A3504Au);
    // The newest point: a full-strength dot of radius 7 in the laser's colour, rim to 9.5.
    EXPECT_EQ(pixel(*d, 0, 1079), 0xFFFF3020u);
    EXPECT_EQ(pixel(*d, 8, 1079), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(*d, 11, 1079), 0u);

    // Past 5 s the whole trail fades over 0.4 s, then goes.
    auto fading = a.render(kLaserLayer, 0, 1920, 1080, t0 + 6200ms);
    ASSERT_TRUE(fading);
    EXPECT_EQ(pixel(*fading, 0, 1079) >> 24, 128u);
    a.expire(t0 + 6399ms);
    EXPECT_TRUE(a.trail());
    a.expire(t0 + 6400ms);
    EXPECT_FALSE(a.trail());
}

TEST(Annotations, StrokesAndTrailKeepTheirLimits) {
    Annotations a;
    a.apply(AnnotationMode::Pen, 0, 7, std::vector{P(1, 1)}, t0);
    a.apply(AnnotationMode::Pen, 0, 7, std::vector{P(2, 2)}, t0);
    a.apply(AnnotationMode::Pen, 2, 7, std::vector{P(3, 3)}, t0);  // same id, other screen: a new stroke
    a.apply(AnnotationMode::Pen, 2, 8, {}, t0);                     // no points: no change
    ASSERT_EQ(a.strokes().size(), 2u);
    EXPECT_EQ(a.strokes()[0].points, (std::vector{P(1, 1), P(2, 2)}));
    EXPECT_EQ(a.screens(kPenLayer), (std::vector<std::uint8_t>{0, 2}));

    std::vector<std::uint32_t> many(3000, P(5, 5));
    a.apply(AnnotationMode::Pen, 2, 9, many, t0);
    EXPECT_EQ(a.strokes().back().points.size(), kMaxStrokePoints);
    const auto version = a.version(kPenLayer);
    a.apply(AnnotationMode::Pen, 2, 9, std::vector{P(6, 6)}, t0 + 4s);  // nothing fits, still refreshed
    EXPECT_EQ(a.pen_time(), t0 + 4s);
    EXPECT_EQ(a.version(kPenLayer), version + 1);

    Annotations full;
    for (std::uint32_t id = 100; id < 100 + 65; ++id) full.apply(AnnotationMode::Pen, 0, id, std::vector{P(1, 1)}, t0);
    EXPECT_EQ(full.strokes().size(), kMaxStrokes);
    EXPECT_EQ(full.strokes().front().id, 101u);  // the 65th stroke removed the first

    a.expire(t0 + 12999ms);
    EXPECT_FALSE(a.strokes().empty());
    a.expire(t0 + 13s);  // 9 s after the last pen input
    EXPECT_TRUE(a.strokes().empty());

    a.apply(AnnotationMode::Laser, 0, 0, std::vector{P(1, 1), P(1, 1)}, t0);
    a.apply(AnnotationMode::Laser, 0, 0, std::vector{P(1, 1)}, t0 + 300ms);
    ASSERT_EQ(a.trail()->size(), 1u);  // the same point refreshes its time
    EXPECT_EQ(a.trail()->back().time, t0 + 300ms);
    std::vector<std::uint32_t> walk;
    for (std::uint16_t i = 0; i < 70; ++i) walk.push_back(P(i, 9));
    a.apply(AnnotationMode::Laser, 0, 0, walk, t0 + 400ms);
    EXPECT_EQ(a.trail()->size(), kMaxTrail);
    EXPECT_EQ(a.trail()->front().point, P(6, 9));
    a.apply(AnnotationMode::Laser, 1, 0, std::vector{P(2, 2)}, t0 + 500ms);  // another screen: a new trail
    EXPECT_EQ(a.trail()->size(), 1u);
    EXPECT_EQ(a.screens(kLaserLayer), std::vector<std::uint8_t>{1});

    // Trail points older than a second go, but the newest stays.
    a.apply(AnnotationMode::Laser, 1, 0, std::vector{P(3, 3)}, t0 + 900ms);
    a.expire(t0 + 1500ms);
    EXPECT_EQ(a.trail()->size(), 1u);
    EXPECT_EQ(a.trail()->front().point, P(3, 3));

    const auto pen = a.version(kPenLayer), laser = a.version(kLaserLayer);
    a.apply(AnnotationMode::Clear, 0, 0, {}, t0);
    EXPECT_FALSE(a.trail());
    EXPECT_EQ(a.version(kPenLayer), pen);  // there were no strokes to clear
    EXPECT_EQ(a.version(kLaserLayer), laser + 1);
}

TEST(AnnotationJson, PointsScreenAndTheFailureMessage) {
    json::Writer w;
    w.begin_object();
    write_points_field(w, std::vector<AnnotationPoint>{{1, 2}, {65535, 0}});
    write_screen_field(w, 3);
    w.end_object();
    EXPECT_EQ(w.str(), R"({"points":[[1,2],[65535,0]],"screen":3})");

    const auto m = error_message("No \"overlay\"");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], 2);
    EXPECT_EQ(std::string(m.begin() + 1, m.end()), R"({"error":"No \"overlay\"","on":false,"type":"annotateResult"})");
}

}  // namespace
}  // namespace velmora::annotate
