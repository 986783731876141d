#include <gtest/gtest.h>

#include "engine/desktop/modes.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop {
namespace {

using native::choose_mode;
using native::offerable_modes;

DisplayMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t bpp = 32, std::uint32_t o = 0) {
    return {w, h, bpp, hz, o};
}

TEST(ChooseMode, ExactThenHighestFrequencyThenNothing) {
    const std::vector<DisplayMode> modes = {mode(1920, 1080, 60), mode(1280, 720, 60), mode(1280, 720, 75),
                                            mode(1280, 720, 75, 16), mode(1024, 768, 60, 32, 1)};
    struct Case {
        DisplayMode current;
        std::uint32_t w, h;
        std::optional<DisplayMode> chosen;
    } cases[] = {
        {mode(1920, 1080, 60), 1280, 720, mode(1280, 720, 60)},   // exact frequency kept
        {mode(1920, 1080, 144), 1280, 720, mode(1280, 720, 75)},  // else the highest
        {mode(1920, 1080, 60, 16), 1280, 720, mode(1280, 720, 75, 16)},
        {mode(1920, 1080, 60), 1024, 768, std::nullopt},  // only turned
        {mode(1920, 1080, 60), 800, 600, std::nullopt},
        {mode(1920, 1080, 60), 639, 479, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_mode(modes, c.current, c.w, c.h), c.chosen) << c.w << "x" << c.h;
}

TEST(ChooseMode, SizeRuleAndLastOfEquals) {
    DisplayMode a = mode(600, 800, 60), b = mode(600, 800, 60);
    b.frequency = 60;
    const std::vector<DisplayMode> tall = {a, b, mode(16385, 1000, 60)};
    // 600×800 passes the size rule (long side 800, short side 600).
    EXPECT_EQ(choose_mode(tall, mode(1920, 1080, 30), 600, 800), b);
    EXPECT_EQ(choose_mode(tall, mode(1920, 1080, 60), 16385, 1000), std::nullopt);
    EXPECT_EQ(choose_mode({}, mode(1920, 1080, 60), 1920, 1080), std::nullopt);
}

TEST(OfferableModes, SortedFilteredAndCapped) {
    const DisplayMode current = mode(1920, 1080, 60);
    const std::vector<DisplayMode> modes = {mode(1280, 720, 60),  mode(1280, 720, 75), mode(1920, 1080, 60),
                                            mode(1280, 1024, 60), mode(1366, 960, 60), mode(640, 480, 60),
                                            mode(600, 400, 60),   mode(2560, 1440, 60, 16),
                                            mode(2560, 1440, 60, 32, 2)};
    // 1366×960 has 640 pixels more than 1280×1024.
    const std::vector<Size> expected = {{1920, 1080}, {1366, 960}, {1280, 1024}, {1280, 720}, {640, 480}};
    EXPECT_EQ(offerable_modes(modes, current), expected);

    // Equal pixel counts put the wider first.
    EXPECT_EQ(offerable_modes({mode(800, 1200, 60), mode(1200, 800, 60)}, mode(1200, 800, 60)),
              (std::vector<Size>{{1200, 800}, {800, 1200}}));

    // The current size is offered even when it fails the rules, and survives the cap.
    std::vector<DisplayMode> many;
    for (std::uint32_t i = 0; i < 60; ++i) many.push_back(mode(1000 + i * 10, 700, 60));
    const auto capped = offerable_modes(many, mode(320, 240, 60));
    ASSERT_EQ(capped.size(), 48u);
    EXPECT_EQ(capped.front(), (Size{1590, 700}));
    EXPECT_EQ(capped.back(), (Size{320, 240}));
    EXPECT_EQ(capped[46], (Size{1590 - 460, 700}));
}

TEST(DisplayTexts, ResultsSizesAndReply) {
    EXPECT_EQ(native::change_result_text(0), "");
    EXPECT_EQ(native::change_result_text(1), "Windows would need a restart for that resolution");
    EXPECT_EQ(native::change_result_text(-2), "That screen cannot show that resolution");
    for (int r : {-3, -4, -5}) EXPECT_EQ(native::change_result_text(r), "Windows refused that resolution");
    EXPECT_EQ(native::change_result_text(-6), "That screen is part of a dual view");
    for (int r : {-1, -7, 2})
        EXPECT_EQ(native::change_result_text(r),
                  "Windows could not change the resolution (it may be locked by policy or a remote session)");
    EXPECT_EQ(resolution_set_text(0, 1920, 1080, 1280, 720),
              "Screen 1 set to 1280\u00D7720 for this session (it was 1920\u00D71080); Windows' own setting is "
              "unchanged and comes back when the session ends");
    EXPECT_EQ(resolution_restored_text(1, 1920, 1080), "Screen 2 back to its own resolution, 1920\u00D71080");

    DisplayModes dm{"DUMMY0", {mode(1920, 1080, 60), mode(1280, 720, 60)}, {1920, 1080}, mode(1280, 720, 60)};
    EXPECT_EQ(json::to_text(modes_reply(dm, true)),
              R"({"changed":true,"current":{"height":720,"width":1280},"modes":[{"height":1080,"width":1920},)"
              R"({"height":720,"width":1280}],"own":{"height":1080,"width":1920}})");
}

}  // namespace
}  // namespace velmora::desktop
