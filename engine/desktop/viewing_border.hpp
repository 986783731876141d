#pragma once
// The viewing border: while a technician looks at a screen, a thin orange
// frame of up to four bars runs along its edges so that the person at the PC
// sees which monitor is watched. A screen counts as viewed for 3 seconds
// after its last capture request. The bars sit over everything, let the
// pointer through and never show in the captured picture. The thread
// "velmora-viewing-border" owns them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/guarded.hpp"
#include "engine/desktop/display.hpp"
#include "engine/desktop/reach.hpp"
#include "engine/core/channel.hpp"

namespace velmora::desktop {

struct LiveDisplays;

inline constexpr std::size_t kViewedSlots = 16;
inline constexpr auto kViewedFor = std::chrono::seconds(3);
// Red 255, green 166, blue 18, at alpha 220 of 255.
inline constexpr std::uint32_t kBorderRgb = 0xFFA612;
inline constexpr std::uint8_t kBorderAlpha = 220;

using ViewedScreens = Guarded<std::array<std::optional<std::chrono::steady_clock::time_point>, kViewedSlots>>;

void mark_screen_viewed(ViewedScreens& table, std::uint64_t screen, std::chrono::steady_clock::time_point when);
std::vector<std::uint64_t> recently_viewed_screens(ViewedScreens& table, std::chrono::steady_clock::time_point now);

struct Bar {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const Bar&, const Bar&) = default;
};

std::int32_t border_thickness(std::int32_t width, std::int32_t height) noexcept;
// Top, bottom, left, right, leaving out those a degenerate screen has no room for.
std::vector<Bar> border_bars(const Display& display);

// One bar window, shown over everything; destroyed with the object.
class BorderBar {
public:
    virtual ~BorderBar() = default;
    virtual void raise() = 0;
};

// The bar windows of one border thread on one display server.
class BorderWindows {
public:
    virtual ~BorderWindows() = default;
    virtual Result<std::unique_ptr<BorderBar>> create(const Bar& bar) = 0;
    virtual void dispatch() = 0;
};

struct BorderPlatform {
    std::shared_ptr<DesktopSwitch> desktops;
    std::function<Result<std::unique_ptr<BorderWindows>>(const std::string& display)> open_windows;
    const Clock* clock = &system_clock();
};


class ViewingBorder {
public:
    ViewingBorder(ViewingBorder&&) noexcept = default;
    ViewingBorder& operator=(ViewingBorder&&) noexcept = default;
    ~ViewingBorder();

    ViewedScreens& viewed() { return *viewed_; }
    // Tells the thread to end and waits for it.
    void stop();

private:
    friend Result<ViewingBorder> start_viewing_border(DesktopReach, std::shared_ptr<LiveDisplays>, BorderPlatform);
    ViewingBorder() = default;
    async::Sender<bool> stop_;
    std::shared_ptr<ViewedScreens> viewed_;
    std::shared_future<void> ended_;
};

Result<ViewingBorder> start_viewing_border(DesktopReach reach, std::shared_ptr<LiveDisplays> displays,
                                           BorderPlatform platform);

struct BorderContext {
    async::Receiver<bool> stop;
    std::shared_ptr<ViewedScreens> viewed;
    std::shared_ptr<LiveDisplays> displays;
    DesktopReach reach = DesktopReach::DefaultDesktop;
    BorderPlatform platform;
};
void viewing_border_thread(BorderContext context);

}  // namespace velmora::desktop
