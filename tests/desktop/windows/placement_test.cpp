// Where pop-out windows and the session box go, and the box's saved corner: the arithmetic on
// monitors, as tables with the numbers a real desk gives.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "desktop/windows/placement.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop {
namespace {

// Dereferences the read result at once, so each text passed here must be valid JSON. The rejected
// texts below are therefore wrong in shape or range, not in syntax.
json::Value parse(std::string_view text) { return *json::read<json::Value>(text); }

// Both rectangles of the MonitorInfo get the same values, so no expectation built on it depends on
// which of the two the code reads.
MonitorInfo monitor(int x, int y, int w, int h, double scale = 1) { return {{x, y, w, h}, {x, y, w, h}, scale}; }

// The usable area is nine tenths of the monitor in logical pixels: 3840 / 2 × 0.9 = 1728. A
// request is scaled by one factor for both sides, never above 1, and then each side is raised to
// at least 560 × 400 on its own, which is why 1000 × 200 becomes 1000 × 400. With no monitor, 1280
// × 800 comes out as 1152 × 720. Requests with a zero, negative or non-finite side end where 1280
// × 800 would.
TEST(PopoutSize, ShrinksIntoTheMainMonitorKeepingItsShapeAndGrowsToTheSmallest) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Row {
        double w, h;
        std::optional<MonitorInfo> main;
        popout::LogicalSize expected;
    } rows[] = {
        // 3840 × 2160 at scale 2: area 1728 × 972, factor 972 / 1600 = 0.6075.
        {2560, 1600, monitor(0, 0, 3840, 2160, 2), {1555.2, 972}},
        {400, 300, monitor(0, 0, 3840, 2160, 2), {560, 400}},
        {1280, 800, std::nullopt, {1152, 720}},
        {0, 800, std::nullopt, {1152, 720}},
        {-5, nan, monitor(0, 0, 1920, 1080), {1280, 800}},
        {inf, -inf, monitor(0, 0, 1920, 1080), {1280, 800}},
        // Factor 1 on a large monitor; a thin request grows only where it is short.
        {1000, 200, monitor(0, 0, 3840, 2160), {1000, 400}},
    };
    for (const Row& r : rows) {
        const popout::LogicalSize got = popout::inner_size(r.w, r.h, r.main);
        // 1555.2 has no exact binary form, so the sizes are compared within 1e-9 and not for
        // equality.
        EXPECT_NEAR(got.width, r.expected.width, 1e-9) << r.w << "x" << r.h;
        EXPECT_NEAR(got.height, r.expected.height, 1e-9) << r.w << "x" << r.h;
    }
}

// Width must lie in 320 to 16384 and height in 240 to 16384. Beyond that, a strip 40 px tall along
// the window's top must overlap one monitor by at least 120 px across and 20 px down, or the user
// could not drag the window back. At x = -680 a width of 800 leaves 800 - 680 = 120 px on screen;
// one pixel further left fails.
TEST(PopoutSize, ASavedPlacementIsRestoredOnlyWhereItCanBeGrabbed) {
    // The monitors stand side by side and end at x = 3200. A window at x = 3080 thus has 3200 -
    // 3080 = 120 px on the second one, and at y = 1000 it has 1024 - 1000 = 24 px of its strip
    // there.
    const std::vector<MonitorInfo> monitors{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)};
    struct Row {
        popout::Saved saved;
        bool restored;
    } rows[] = {
        {{100, 100, 800, 600}, true},
        {{100, 100, 300, 600}, false},                 // narrower than 320
        {{100, 100, 800, 239}, false},                 // lower than 240
        {{100, 100, 16385, 600}, false},
        {{100, 100, 16384, 16384}, true},
        {{-680, 100, 800, 600}, true},                 // 120 px on the first monitor
        {{-681, 100, 800, 600}, false},                // 119 px
        {{100, -20, 800, 600}, true},                  // 20 px of the top strip on the monitor
        {{100, -21, 800, 600}, false},                 // 19 px
        {{100, 1060, 800, 600}, true},
        {{100, 1061, 800, 600}, false},
        {{100, 1100, 800, 600}, false},                // the strip below every monitor
        {{3080, 1000, 800, 600}, true},                // on the second monitor, which is taller
        {{3081, 1000, 800, 600}, false},
        {{std::numeric_limits<std::int32_t>::max(), 0, 16384, 600}, false},
    };
    for (const Row& r : rows) {
        // The last row puts x at the 32-bit maximum, where x plus the width no longer fits 32
        // bits. A wrapped sum could look like a place on a monitor, so the answer has to be a
        // plain no.
        EXPECT_EQ(popout::restores_saved(r.saved, monitors), r.restored)
            << r.saved.x << "," << r.saved.y << " " << r.saved.width << "x" << r.saved.height;
    }
    // With no monitors there is nothing for the strip to overlap, so even a sensible placement is
    // not restored.
    EXPECT_FALSE(popout::restores_saved({100, 100, 800, 600}, {}));
}

TEST(PopoutSize, CentredOnTheMonitorOrAtItsEdgeWhenLarger) {
    // (3840 - 1000) / 2 = 1420 is added to the monitor's own left edge. An odd remainder rounds
    // down: (2160 - 801) / 2 = 679.5 gives 679.
    EXPECT_EQ(popout::centred({1920, 0, 3840, 2160}, 1000, 801), (Position{1920 + 1420, 679}));
    // Plain centring would give -100 here; the result is held at the monitor's edge so that the
    // window's top-left corner stays reachable.
    EXPECT_EQ(popout::centred({0, 0, 800, 600}, 1000, 700), (Position{0, 0}));
}

TEST(PopoutArguments, ThePlacementFormsAndTheirFaults) {
    // Fields may come in any order, and the unknown `z` and `other` are skipped at both levels.
    // The fractional height must survive, since the requested size is not an integer, unlike the
    // saved one.
    auto p = popout::read_placement(parse(R"({"width":2560,"height":1600.5,"saved":{"y":-3,"x":5,"width":800,"height":600,"maximized":true,"z":1},"other":0})"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->width, 2560);
    EXPECT_EQ(p->height, 1600.5);
    ASSERT_TRUE(p->saved);
    EXPECT_EQ(p->saved->x, 5);
    EXPECT_EQ(p->saved->y, -3);
    EXPECT_TRUE(p->saved->maximized);
    // The array form goes by position: width, height, saved, and inside saved x, y, width, height.
    // The flag for a maximized window may be left out and then reads as false.
    auto arrays = popout::read_placement(parse(R"([1,2,[1,2,3,4]])"));
    ASSERT_TRUE(arrays);
    EXPECT_EQ(arrays->saved->height, 4u);
    EXPECT_FALSE(arrays->saved->maximized);
    // A null `saved` is a valid way to say there is none, not an error.
    auto none = popout::read_placement(parse(R"({"width":1,"height":2,"saved":null})"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->saved);
    // In turn: a missing height, an array too short, one too long, a negative saved width, an x
    // one above the 32-bit maximum, and a value that is neither object nor array.
    for (const char* bad : {R"({"width":1})", R"([1])", R"([1,2,null,4])", R"({"width":1,"height":2,"saved":{"x":1,"y":2,"width":-1,"height":2}})",
                            R"({"width":1,"height":2,"saved":{"x":2147483648,"y":2,"width":1,"height":2}})", R"("wide")"}) {
        EXPECT_FALSE(popout::read_placement(parse(bad))) << bad;
    }
    // The column is that of the closing brace, the twelfth character, because only there is it
    // certain that the field is not coming.
    EXPECT_EQ(popout::read_placement(parse(R"({"height":2})")).error().message(), "missing field `width` at line 1 column 12");
}

// Control characters are dropped and the ends trimmed. A name that ends up empty becomes "Live
// session", while an empty host id stays present but empty, which is distinct from the absent or
// null one that gives nullopt.
TEST(PopoutArguments, DetailsAreCleanedBeforeTheyAreKept) {
    struct Row {
        const char* json;
        std::string name, reason;
        std::optional<std::string> host_id;
        std::string title;
    } rows[] = {
        {R"({"name":"  Ada \u0007Lovelace ","reason":"printer"})", "Ada Lovelace", "printer", std::nullopt, "Ada Lovelace \u2013 Velmora"},
        {R"({"name":"\u0001\u009f \t","hostId":"\u0002 "})", "Live session", "", std::string(), "Live session \u2013 Velmora"},
        {R"({"name":"x","hostId":null})", "x", "", std::nullopt, "x \u2013 Velmora"},
    };
    for (const Row& r : rows) {
        auto read = popout::read_details(parse(r.json));
        ASSERT_TRUE(read) << r.json;
        auto d = std::optional<Details>(popout::clean_details(*read));
        EXPECT_EQ(d->name, r.name);
        EXPECT_EQ(d->reason, r.reason);
        EXPECT_EQ(d->host_id, r.host_id);
        EXPECT_EQ(popout::popout_title(*d), r.title);
    }
    // Cut to 80 characters before trimming: 80 spaces and a word leave nothing.
    EXPECT_EQ(popout::clean_details({std::string(80, ' ') + "word", "", std::nullopt}).name, "Live session");
    // Reading leaves the spaces in place; only clean_details trims, so a caller that skips it
    // keeps the raw text.
    EXPECT_EQ(popout::read_details(parse(R"({"name":" x "})"))->name, " x ");
    EXPECT_EQ(popout::clean_text(std::string(100, 'a'), 80).size(), 80u);
    // The limit counts characters, not bytes: each é takes two bytes, so a limit of 2 keeps four
    // bytes and never splits a sequence.
    EXPECT_EQ(popout::clean_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    // The name is the one required field; a missing reason reads as an empty string, as the second
    // table row shows.
    EXPECT_FALSE(popout::read_details(parse(R"({"reason":"x"})")));
    // Screens are numbered from 0 inside and from 1 in titles. An empty name stays empty here,
    // since the fallback name comes from clean_details and not from the title.
    EXPECT_EQ(popout::screen_title(Details{"", "", std::nullopt}, 0), " \u2013 Screen 1 \u2013 Velmora");
}

// The anchor names a corner of the box and where that corner lies. Its point picks a work area,
// the box is laid out from it, then pushed inside. For a right or bottom anchor the pixel just
// before the point counts, because those edges are exclusive: x = 1920 belongs to the first area
// for a right anchor and to the second for a left one. The box's left side is then 1920 - 400 =
// 1520.
TEST(SessionBoxPlacement, TheAnchorPointPicksTheWorkAreaAndTheBoxStaysInside) {
    const std::vector<ScreenRect> areas{{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
    struct Row {
        session_box::Anchor anchor;
        int w, h;
        // Empty when no work area holds the anchor point, as after a monitor has been unplugged;
        // there is then no position to clamp.
        std::optional<Position> expected;
    } rows[] = {
        {{true, false, 1904, 16}, 400, 600, Position{1504, 16}},
        // A right anchor on the right edge belongs to that monitor, a left one does not.
        {{true, false, 1920, 100}, 400, 600, Position{1520, 100}},
        {{false, false, 1920, 100}, 400, 600, Position{1920, 100}},
        {{false, true, 10, 1040}, 336, 44, Position{10, 996}},
        {{false, false, 10, 1040}, 336, 44, std::nullopt},
        {{false, false, 0, 0}, 400, 600, Position{0, 0}},
        {{true, true, 0, 0}, 400, 600, std::nullopt},
        // Clamped: a box that would stick out on the left, and one larger than its work area.
        {{true, false, 100, 10}, 400, 600, Position{0, 10}},
        {{false, false, 1000, 900}, 400, 600, Position{1000, 440}},
        {{false, false, 1930, 10}, 2000, 2000, Position{1920, 0}},
        {{false, false, 5000, 10}, 400, 600, std::nullopt},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(session_box::position_in_monitors(r.anchor, r.w, r.h, areas), r.expected)
            << r.anchor.right << r.anchor.bottom << " " << r.anchor.x << "," << r.anchor.y;
    }
}

// The box's centre decides the corner: at x = 1504 with width 400 it is 1704, past the middle at
// 960, so the anchor is on the right at 1504 + 400 = 1904. Each axis is decided separately, and a
// tie goes to left or top.
TEST(SessionBoxPlacement, TheAnchorIsTheCornerNearestTheEdges) {
    const ScreenRect area{0, 0, 1920, 1040};
    struct Row {
        Position p;
        int w, h;
        session_box::Anchor expected;
    } rows[] = {
        {{1504, 16}, 400, 600, {true, false, 1904, 16}},
        {{10, 900}, 336, 44, {false, true, 10, 944}},
        {{760, 220}, 400, 600, {false, false, 760, 220}},  // centre exactly on the middle: left, top
        {{761, 221}, 400, 600, {true, true, 1161, 821}},
    };
    for (const Row& r : rows) EXPECT_EQ(session_box::anchor_of(area, r.p, r.w, r.h), r.expected) << r.p.x;
    // Its default: 16 logical pixels in from the top-right corner.
    EXPECT_EQ(session_box::default_anchor({1920, 0, 2560, 1400}, 1.5), (session_box::Anchor{true, false, 1920 + 2560 - 24, 24}));
    // A box left at its anchor's position keeps that anchor when it changes form.
    // A box in the lower-left quarter keeps its bottom-left corner when it turns compact.
    const session_box::Anchor low_left = session_box::anchor_of(area, {10, 400}, 400, 600);
    // The centre is at 400 + 300 = 700, below the middle at 520, so the bottom edge, 400 + 600 =
    // 1000, is what is kept.
    EXPECT_EQ(low_left, (session_box::Anchor{false, true, 10, 1000}));
    // Turning compact keeps that bottom edge: 1000 - 44 = 956. Keeping the top edge would make the
    // box jump away from the corner.
    EXPECT_EQ(session_box::position_in_monitors(low_left, 336, 44, {area}), (Position{10, 956}));
    // Each axis is pushed in separately: -50 becomes 0, and 1000 becomes 1040 - 600 = 440.
    EXPECT_EQ(session_box::clamp_into(area, {-50, 1000}, 400, 600), (Position{0, 440}));
    EXPECT_EQ(session_box::clamp_into(area, {100, 100}, 400, 600), (Position{100, 100}));
}

// The compact form may differ from 336 × 44 by 2 px on a side, enough to absorb rounding, and 3 px
// asks for a refit. The full form is judged by a lower limit: 358 × 438 still passes, one pixel
// less on either side does not.
TEST(SessionBoxPlacement, AFormIsRefittedOnlyWhenItHasDriftedFromItsOwnSize) {
    struct Row {
        bool compact;
        double w, h;
        bool refit;
    } rows[] = {
        {true, 336, 44, false}, {true, 338, 42, false}, {true, 339, 44, true}, {true, 336, 47, true},
        {true, 340, 44, true},  {false, 400, 600, false}, {false, 358, 438, false}, {false, 357, 600, true},
        {false, 400, 437, true},
    };
    for (const Row& r : rows) EXPECT_EQ(session_box::needs_refit(r.compact, r.w, r.h), r.refit) << r.compact << " " << r.w << "x" << r.h;
}

// Dropped are control characters, zero-width characters and the marks that change text direction,
// any of which could make a title read differently from what it holds. The last row fixes the end
// of a dropped range: U+2065 goes, U+2070 stays.
TEST(SessionBoxPlacement, TheTitleFilter) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"Helping Ada", "Helping Ada"},
        {"a\u200bb\u202ec\u2066d\u061ce\ufeff\u0007\u0085f", "abcdef"},
        {"\u200b\u200f\u2060\u0001", ""},
        {std::string(200, 'x'), std::string(120, 'x')},
        {"\u2061\u2065\u2070", "\u2070"},
    };
    for (const Row& r : rows) EXPECT_EQ(session_box::clean_title(r.in), r.out);
    std::string wide;
    // The input alternates kept and dropped characters. Were the limit of 120 applied before
    // filtering, only 60 letters would remain, so this proves that dropped characters do not use
    // it up.
    for (int i = 0; i < 130; ++i) wide += "\xc3\xa9\u200b";
    std::string expected;
    for (int i = 0; i < 120; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(session_box::clean_title(wide), expected);
}

// Lenient covers JSON whitespace, field order, unknown fields and the array form in the order
// right, bottom, x, y. Duplicate or missing fields, trailing text, wrong types and numbers outside
// 32 bits give no anchor at all, never a partly filled one. A form feed is not JSON whitespace, so
// that row fails too.
TEST(SessionBoxStore, TheFileIsWrittenCompactAndReadLeniently) {
    // A negative x is ordinary: a monitor to the left of the main one has negative coordinates.
    EXPECT_EQ(session_box::placement_to_json({true, false, -1904, 16}), R"({"right":true,"bottom":false,"x":-1904,"y":16})");
    struct Row {
        std::string text;
        std::optional<session_box::Anchor> anchor;
    } rows[] = {
        {R"({"right":true,"bottom":false,"x":1904,"y":16})", session_box::Anchor{true, false, 1904, 16}},
        {" \r\n\t{ \"y\" : 5 , \"other\":[1,{}], \"x\":-2147483648,\"bottom\":true,\"right\":false}\n ",
         session_box::Anchor{false, true, std::numeric_limits<std::int32_t>::min(), 5}},
        {"[true,true,1,2]", session_box::Anchor{true, true, 1, 2}},
        {R"({"right":true,"bottom":false,"x":1,"x":2,"y":16})", std::nullopt},
        {R"({"right":true,"bottom":false,"x":1})", std::nullopt},
        {R"({"right":true,"bottom":false,"x":1,"y":2} x)", std::nullopt},
        {R"({"right":true,"bottom":false,"x":1,"y":2}{})", std::nullopt},
        {R"({"right":1,"bottom":false,"x":1,"y":2})", std::nullopt},
        {R"({"right":true,"bottom":false,"x":1.5,"y":2})", std::nullopt},
        {R"({"right":true,"bottom":false,"x":2147483648,"y":2})", std::nullopt},
        {"[true,true,1]", std::nullopt},
        {"[true,true,1,2,3]", std::nullopt},
        {"\f[true,true,1,2]", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(session_box::read_placement_file(r.text), r.anchor) << r.text;
    // The file must be shorter than 4096 bytes, however it is padded.
    const std::string body = R"({"right":true,"bottom":false,"x":1,"y":2})";
    // Only the padding differs between these two calls, so the length alone decides: 4095 bytes
    // are read, 4096 are not.
    EXPECT_TRUE(session_box::read_placement_file(body + std::string(4095 - body.size(), ' ')));
    EXPECT_FALSE(session_box::read_placement_file(body + std::string(4096 - body.size(), ' ')));
}

}  // namespace
}  // namespace velmora::desktop
