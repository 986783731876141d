#include "engine/annotate/overlay.hpp"

#include <algorithm>
#include <map>

#include "engine/core/thread.hpp"

namespace velmora::annotate {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenWait = 5s;
constexpr auto kFast = 33ms, kSlow = 250ms;

struct Geometry {
    std::string name;
    std::int32_t left = 0, top = 0, width = 0, height = 0;
};

struct Window {
    std::unique_ptr<OverlaySurface> surface;
    bool drawn = false;
    std::uint64_t version = 0;
    bool shown = false;
};

std::chrono::milliseconds pass_wait(const Annotations& a, Instant now) {
    if (a.pen_time() && now >= *a.pen_time() + 8s) return kFast;
    if (!a.trail()) return kSlow;
    if (now >= a.laser_time() + 5s) return kFast;
    if (a.trail()->size() < 2) return kSlow;
    return a.trail()->front().time + 1s > now ? kFast : kSlow;
}

}  // namespace

void overlay_passes(async::Receiver<OverlayCommand>& commands, OverlayWindows& windows, const Clock& clock) {
    Annotations state;
    std::map<std::uint8_t, Geometry> displays;
    std::map<std::pair<std::uint8_t, std::uint8_t>, Window> table;
    auto topmost_check = clock.steady_now();
    for (;;) {
        bool timed_out = false;
        auto first = commands.receive_blocking_for(pass_wait(state, clock.steady_now()), timed_out);
        if (!first && !timed_out) break;  // closed
        if (first) {
            const auto taken = clock.steady_now();
            for (auto c = std::move(first); c; c = commands.try_receive()) {
                displays[c->screen] = {c->name, c->left, c->top, c->width, c->height};
                state.apply(c->mode, c->screen, c->stroke, c->points, taken);
            }
        }
        windows.dispatch();
        const auto now = clock.steady_now();
        state.expire(now);
        for (std::uint8_t layer : {kPenLayer, kLaserLayer}) {
            auto screens = state.screens(layer);
            for (const auto& [key, w] : table)
                if (key.second == layer) screens.push_back(key.first);
            std::sort(screens.begin(), screens.end());
            screens.erase(std::unique(screens.begin(), screens.end()), screens.end());
            for (std::uint8_t screen : screens) {
                auto geometry = displays.find(screen);
                if (geometry == displays.end()) continue;
                auto found = table.find({screen, layer});
                if (found == table.end()) {
                    auto made = windows.create();
                    if (!made) continue;  // tried again on the next pass
                    found = table.emplace(std::pair{screen, layer}, Window{std::move(*made)}).first;
                }
                Window& w = found->second;
                const bool changed = !w.drawn || w.version != state.version(layer);
                if (!changed && !state.fading(layer, now)) continue;
                w.drawn = true;
                w.version = state.version(layer);
                const Geometry& g = geometry->second;
                auto drawing = state.render(layer, screen, static_cast<std::uint32_t>(std::max(g.width, 0)),
                                            static_cast<std::uint32_t>(std::max(g.height, 0)), now);
                if (drawing) {
                    if (!w.surface->draw(g.left + drawing->left, g.top + drawing->top, *drawing)) continue;
                    if (!w.shown) {
                        w.surface->show();
                        w.shown = true;
                    }
                } else if (w.shown) {
                    w.surface->hide();
                    w.shown = false;
                }
            }
        }
        if (now - topmost_check >= 1s) {
            topmost_check = now;
            for (auto& [key, w] : table)
                if (w.shown) w.surface->raise();
        }
    }
    table.clear();
    windows.dispatch();
}

namespace {

// Body of "tarnis-annotation": answers once, then runs its passes.
void overlay_thread(async::Receiver<OverlayCommand>& commands, std::promise<Status>& answer,
                    const OverlayPlatform& platform, std::uint8_t level) {
    auto reach = static_cast<desktop::DesktopReach>(level <= 2 ? level : 0);
    auto record = desktop::ThreadDesktop::start(*platform.desktops, reach);
    if (!record) return answer.set_value(fail(record.error()));
    if (auto followed = desktop::native::follow_input_desktop(*platform.desktops, *record); !followed)
        return answer.set_value(fail(followed.error()));
    auto windows = platform.open_windows(record->desktop.display);
    if (!windows) return answer.set_value(fail(windows.error()));
    answer.set_value(Status{});
    overlay_passes(commands, **windows, *platform.clock);
}

}  // namespace

Result<Overlay> Overlay::open(std::uint8_t level, const OverlayPlatform& platform) {
    auto [sender, receiver] = async::channel<OverlayCommand>(kOverlayQueue);
    auto answer = std::make_shared<std::promise<Status>>();
    auto ended = std::make_shared<std::promise<void>>();
    Overlay o;
    o.ended_ = ended->get_future().share();
    auto answered = answer->get_future();
    auto started = spawn_named_thread(
        "tarnis-annotation", [r = std::move(receiver), answer, ended, platform, level]() mutable {
            // A fault in here ends the thread without an answer, never leaving its closer waiting.
            try {
                overlay_thread(r, *answer, platform, level);
            } catch (...) {
                // Unanswered so far: the opener need not wait out its time.
                try {
                    answer->set_value(fail("The annotation overlay did not open"));
                } catch (const std::future_error&) {
                }
            }
            r.reset();
            ended->set_value();
        });
    if (!started) return fail(started.error());
    if (answered.wait_for(kOpenWait) != std::future_status::ready) return fail("The annotation overlay did not open");
    Status result;
    try {
        result = answered.get();
    } catch (const std::future_error&) {
        return fail("The annotation overlay did not open");  // the thread ended without answering
    }
    if (!result) return fail(result.error());
    o.sender_ = std::move(sender);
    return o;
}

Overlay& Overlay::operator=(Overlay&& other) noexcept {
    if (this != &other) {
        close();
        sender_ = std::move(other.sender_);
        ended_ = std::move(other.ended_);
    }
    return *this;
}

Overlay::~Overlay() { close(); }

Status Overlay::send(OverlayCommand command) {
    if (!sender_) return fail("The annotation overlay closed");
    switch (sender_.try_send(std::move(command))) {
        case async::Offer::queued:
        case async::Offer::full: return {};  // deliberately a success: a busy overlay drops strokes, the session goes on
        case async::Offer::closed: break;
    }
    return fail("The annotation overlay closed");
}

void Overlay::close() {
    if (!sender_) return;
    sender_.reset();
    if (ended_.valid()) ended_.wait();
}

}  // namespace velmora::annotate
