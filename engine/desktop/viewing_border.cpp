#include "engine/desktop/viewing_border.hpp"

#include <map>
#include <shared_mutex>

#include "engine/core/thread.hpp"
#include "engine/desktop/desktop_shared.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kCycle = 200ms, kCheckEvery = 200ms, kRaiseEvery = 1s;

struct Entry {
    Display display;
    std::vector<std::unique_ptr<BorderBar>> bars;
};

}  // namespace

void mark_screen_viewed(ViewedScreens& table, std::uint64_t screen, Clock_::time_point when) {
    auto slots = table.lock();
    if (slots.poisoned() || screen >= kViewedSlots) return;
    (*slots)[screen] = when;
}

std::vector<std::uint64_t> recently_viewed_screens(ViewedScreens& table, Clock_::time_point now) {
    std::vector<std::uint64_t> out;
    auto slots = table.lock();
    if (slots.poisoned()) return out;
    for (std::uint64_t i = 0; i < kViewedSlots; ++i) {
        const auto& at = (*slots)[i];
        if (!at) continue;
        const auto age = *at > now ? Clock_::duration::zero() : now - *at;
        if (age < kViewedFor) out.push_back(i);
    }
    return out;
}

std::int32_t border_thickness(std::int32_t width, std::int32_t height) noexcept {
    std::int32_t t = height < 810 ? 3 : std::min(height / 270, 10);
    t = std::min({t, width / 2, height / 2});
    return t < 2 ? 1 : t;
}

std::vector<Bar> border_bars(const Display& d) {
    std::vector<Bar> bars;
    const std::int32_t t = border_thickness(d.width, d.height);
    const std::int32_t side = d.height - 2 * t;
    if (d.width >= 1) {
        bars.push_back({d.left, d.top, d.width, t});
        bars.push_back({d.left, d.top + d.height - t, d.width, t});
    }
    if (side >= 1) {
        bars.push_back({d.left, d.top + t, t, side});
        bars.push_back({d.left + d.width - t, d.top + t, t, side});
    }
    return bars;
}

ViewingBorder::~ViewingBorder() { stop(); }

void ViewingBorder::stop() {
    if (!stop_) return;
    (void)stop_.try_send(true);
    stop_.reset();
    if (ended_.valid()) ended_.wait();
}

Result<ViewingBorder> start_viewing_border(DesktopReach reach, std::shared_ptr<LiveDisplays> displays,
                                           BorderPlatform platform) {
    auto [sender, receiver] = async::channel<bool>(1);
    ViewingBorder b;
    b.viewed_ = std::make_shared<ViewedScreens>();
    auto ended = std::make_shared<std::promise<void>>();
    b.ended_ = ended->get_future().share();
    BorderContext context{std::move(receiver), b.viewed_, std::move(displays), reach, std::move(platform)};
    auto started = spawn_named_thread("velmora-viewing-border", [context = std::move(context), ended]() mutable {
        viewing_border_thread(std::move(context));
        ended->set_value();
    });
    if (!started) return fail(started.error());
    b.stop_ = std::move(sender);
    return b;
}

void viewing_border_thread(BorderContext c) {
    auto record = ThreadDesktop::start(*c.platform.desktops, c.reach);
    if (!record) return;
    const Clock& clock = *c.platform.clock;
    std::unique_ptr<BorderWindows> windows;
    std::string windows_display;
    std::map<std::uint64_t, Entry> entries;
    auto last_raise = clock.steady_now();
    std::optional<Clock_::time_point> last_check;
    auto dispatch = [&] {
        if (windows) windows->dispatch();
    };
    auto follow = [&]() -> bool {
        auto moved = native::follow_input_desktop(*c.platform.desktops, *record);
        if (!moved) return false;
        // Bars belong to the display server of the desktop they were made on.
        if (!windows || windows_display != record->desktop.display) {
            entries.clear();
            windows.reset();
            auto opened = c.platform.open_windows(record->desktop.display);
            if (!opened) return false;
            windows = std::move(*opened);
            windows_display = record->desktop.display;
        }
        return true;
    };
    for (;;) {
        bool timed_out = false;
        (void)c.stop.receive_blocking_for(kCycle, timed_out);
        if (!timed_out) break;  // a message, or the desktop side has gone
        dispatch();
        std::vector<Display> list;
        {
            std::shared_lock l(c.displays->lock);
            list = c.displays->list;
        }
        const auto now = clock.steady_now();
        std::map<std::uint64_t, Display> targets;
        for (auto i : recently_viewed_screens(*c.viewed, now))
            if (i < list.size()) targets[i] = list[i];
        if (targets.empty()) {
            entries.clear();
            dispatch();
            continue;
        }
        if (!last_check || now - *last_check >= kCheckEvery) {
            if (follow()) {
                last_check = now;
            } else {
                last_check.reset();
                entries.clear();
                dispatch();
                if (!follow()) continue;
            }
        }
        if (!windows) continue;
        std::erase_if(entries, [&](const auto& e) {
            auto t = targets.find(e.first);
            return t == targets.end() || !(t->second == e.second.display);
        });
        for (const auto& [index, display] : targets) {
            if (entries.contains(index)) continue;
            Entry entry{display, {}};
            bool made = true;
            for (const Bar& bar : border_bars(display)) {
                auto created = windows->create(bar);
                if (!created) {
                    made = false;
                    break;
                }
                entry.bars.push_back(std::move(*created));
            }
            if (made) entries.emplace(index, std::move(entry));  // else tried again next cycle
        }
        if (now - last_raise >= kRaiseEvery) {
            for (auto& [index, entry] : entries)
                for (auto& bar : entry.bars) bar->raise();
            last_raise = now;
        }
    }
    entries.clear();
    dispatch();
}

}  // namespace velmora::desktop
