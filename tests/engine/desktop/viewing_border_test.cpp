// The viewing border: the viewed-screens table, the bars' geometry, and the
// border thread on scripted bar windows.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/desktop/desktop_shared.hpp"
#include "engine/desktop/viewing_border.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ViewingBorder, ThicknessAndBars) {
    struct Case {
        std::int32_t w, h, t;
    };
    for (auto c : {Case{1920, 768, 3}, Case{1920, 1080, 4}, Case{2560, 1440, 5}, Case{3840, 2160, 8},
                   Case{4000, 3000, 10}, Case{4, 2000, 2}, Case{3, 2000, 1}, Case{1920, 1, 1}})
        EXPECT_EQ(border_thickness(c.w, c.h), c.t) << c.w << "x" << c.h;

    EXPECT_EQ(border_bars({"Screen 1", 0, 0, 1920, 1080}),
              (std::vector<Bar>{{0, 0, 1920, 4}, {0, 1076, 1920, 4}, {0, 4, 4, 1072}, {1916, 4, 4, 1072}}));
    EXPECT_EQ(border_bars({"Screen 2", 1920, -10, 1024, 768}),
              (std::vector<Bar>{{1920, -10, 1024, 3}, {1920, 755, 1024, 3}, {1920, -7, 3, 762}, {2941, -7, 3, 762}}));
    // One pixel high: top and bottom of thickness 1, no room for sides.
    EXPECT_EQ(border_bars({"Screen 1", 0, 0, 800, 1}), (std::vector<Bar>{{0, 0, 800, 1}, {0, 0, 800, 1}}));
    EXPECT_TRUE(border_bars({"Screen 1", 0, 0, 0, 0}).empty());
}

TEST(ViewingBorder, ScreensCountAsViewedForThreeSeconds) {
    ViewedScreens table;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    mark_screen_viewed(table, 2, t0);
    mark_screen_viewed(table, 0, t0 + 1s);
    mark_screen_viewed(table, 16, t0);  // beyond the table: never recorded
    mark_screen_viewed(table, 5, t0 + 10s);  // later than now counts as just now
    EXPECT_EQ(recently_viewed_screens(table, t0 + 2999ms), (std::vector<std::uint64_t>{0, 2, 5}));
    EXPECT_EQ(recently_viewed_screens(table, t0 + 3s), (std::vector<std::uint64_t>{0, 5}));
    EXPECT_EQ(recently_viewed_screens(table, t0 + 4s), (std::vector<std::uint64_t>{5}));
}

struct Bars {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bar> live;
    int fail_creations = 0;
    template <class P>
    bool wait(P p) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, [&] { return p(live); });
    }
};

class ScriptedBar final : public BorderBar {
public:
    ScriptedBar(std::shared_ptr<Bars> bars, Bar b) : bars_(std::move(bars)), bar_(b) {}
    ~ScriptedBar() override {
        {
            std::lock_guard l(bars_->m);
            std::erase(bars_->live, bar_);
        }
        bars_->cv.notify_all();
    }
    void raise() override {}

private:
    std::shared_ptr<Bars> bars_;
    Bar bar_;
};

class ScriptedBars final : public BorderWindows {
public:
    explicit ScriptedBars(std::shared_ptr<Bars> bars) : bars_(std::move(bars)) {}
    Result<std::unique_ptr<BorderBar>> create(const Bar& b) override {
        {
            std::lock_guard l(bars_->m);
            if (bars_->fail_creations > 0) {
                --bars_->fail_creations;
                return fail("no window");
            }
            bars_->live.push_back(b);
        }
        bars_->cv.notify_all();
        return std::make_unique<ScriptedBar>(bars_, b);
    }
    void dispatch() override {}

private:
    std::shared_ptr<Bars> bars_;
};

class OneDesktop final : public DesktopSwitch {
public:
    Result<InputDesktop> thread_desktop() override { return InputDesktop{"Default", ":b"}; }
    Result<InputDesktop> input_desktop() override { return InputDesktop{"Default", ":b"}; }
};

TEST(ViewingBorder, BarsComeForViewedScreensAndGoWhenViewingStops) {
    auto bars = std::make_shared<Bars>();
    bars->fail_creations = 2;  // the first attempt fails part-way and is tried again
    auto displays = std::make_shared<LiveDisplays>();
    displays->list = {{"Screen 1", 0, 0, 1920, 1080}, {"Screen 2", 1920, 0, 1280, 720}};
    ManualClock clock;
    BorderPlatform platform{std::make_shared<OneDesktop>(),
                            [bars](const std::string&) -> Result<std::unique_ptr<BorderWindows>> {
                                return std::make_unique<ScriptedBars>(bars);
                            },
                            &clock};
    auto border = start_viewing_border(DesktopReach::DefaultDesktop, displays, platform);
    ASSERT_TRUE(border) << border.error().chain();
    mark_screen_viewed(border->viewed(), 1, clock.steady_now());
    mark_screen_viewed(border->viewed(), 7, clock.steady_now());  // not in the display list: no frame
    EXPECT_TRUE(bars->wait([](const auto& live) { return live.size() == 4; }));
    {
        std::lock_guard l(bars->m);
        EXPECT_EQ(bars->live[0], (Bar{1920, 0, 1280, 3}));
    }
    // The display changes its geometry: the frame is rebuilt round the new one.
    {
        std::unique_lock l(displays->lock);
        displays->list[1].left = 2000;
    }
    EXPECT_TRUE(bars->wait([](const auto& live) { return live.size() == 4 && live[0] == Bar{2000, 0, 1280, 3}; }));
    clock.advance(3s);
    EXPECT_TRUE(bars->wait([](const auto& live) { return live.empty(); }));
    mark_screen_viewed(border->viewed(), 0, clock.steady_now());
    EXPECT_TRUE(bars->wait([](const auto& live) { return live.size() == 4; }));
    border->stop();
    std::lock_guard l(bars->m);
    EXPECT_TRUE(bars->live.empty());
}

}  // namespace
}  // namespace velmora::desktop
