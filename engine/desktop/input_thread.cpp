// The input thread "tarnis-input": injects the technician's input on the
// current input desktop and lets go of what is held when control ends or the
// desktop changes. The privacy screen and the annotation overlay are not part
// of this Host yet: their requests are answered with their own failures.

#include "engine/capture/unavailable.hpp"
#include "engine/desktop/desktop_shared.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
using namespace std::chrono_literals;

constexpr auto kCheckEvery = 250ms;
constexpr auto kTick = 100ms;

json::Value flag(const char* name) {
    json::Object o;
    o[name] = true;
    return o;
}

class InputWorker {
public:
    explicit InputWorker(std::shared_ptr<DesktopShared> shared) : shared_(std::move(shared)) {}

    bool start() {
        auto start = ThreadDesktop::start(*shared_->platform->desktops, reach_of(shared_->permissions));
        if (!start) return false;
        desktop_ = std::move(*start);
        return true;
    }

    Reply handle(const InputRequest& request) {
        if (!request.command) return release_all();
        const Command& c = *request.command;
        if (const auto* privacy = std::get_if<Command::Privacy>(&c)) return handle_privacy(*privacy);
        if (const auto* annotate = std::get_if<Command::Annotate>(&c)) return handle_annotate(*annotate);
        return handle_input(c, request.screen);
    }

    // No request for a while: find out whether an unusable desktop can be used again.
    void tick() {
        if (!unavailable_ || !gate_open()) return;
        if (native::follow_input_desktop(*shared_->platform->desktops, *desktop_)) {
            release_held();
            unavailable_ = !pressed_.keys().empty() || !pressed_.buttons().empty();
        }
    }

    void exit() {
        if (gate_open()) release_held();
    }

private:
    bool gate_open() { return !shared_->gate || shared_->gate().has_value(); }

    std::vector<Display> displays() {
        std::shared_lock lock(shared_->displays->lock);
        return shared_->displays->list;
    }

    InputInjector* injector() {
        if (!injector_) {
            auto opened = shared_->platform->open_injector(desktop_->desktop.display);
            if (opened) injector_ = std::move(*opened);
        }
        return injector_.get();
    }

    void release_held() {
        // Nothing held, nothing to release: no connection is opened for it, so that a thread
        // ending as its X server goes away never starts a new one there.
        if (pressed_.keys().empty() && pressed_.buttons().empty()) return;
        if (InputInjector* i = injector()) pressed_.release(*i, displays());
    }

    // The desktop check when due: an error, or whether the thread moved.
    Result<bool> check() {
        const auto now = shared_->platform->clock->steady_now();
        if (desktop_->last_check && now - *desktop_->last_check < kCheckEvery) return false;
        auto followed = native::follow_input_desktop(*shared_->platform->desktops, *desktop_);
        if (!followed) {
            desktop_->last_check.reset();
            return followed;
        }
        desktop_->last_check = now;
        return followed;
    }

    Reply handle_input(const Command& c, std::uint64_t screen) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x2) == 0) return fail("Input not permitted");
        const auto list = displays();
        auto checked = check();
        if (!checked) {
            release_held();
            unavailable_ = true;
            return flag("desktopUnavailable");
        }
        if (*checked || unavailable_) {
            release_held();
            if (*checked) injector_.reset();  // its connection belongs to the desktop the thread left
        }
        if (screen >= list.size()) {
            unavailable_ = false;
            return fail("Unknown screen");
        }
        InputInjector* i = injector();
        auto sent = i != nullptr ? native::send_input(*i, c, list[screen]) : Status(fail(capture::unavailable()));
        if (sent) {
            pressed_.record(c, screen);
            unavailable_ = false;
            return json::Value(nullptr);
        }
        if (capture::is_unavailable(sent.error())) {
            desktop_->last_check.reset();
            release_held();
            injector_.reset();
            unavailable_ = true;
            return flag("desktopUnavailable");
        }
        unavailable_ = false;
        return fail(sent.error());
    }

    Reply handle_privacy(const Command::Privacy& p) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x42) != 0x42) return fail("The privacy screen needs control with elevation");
        if (!p.on) {
            json::Object o;
            o["privacy"] = false;
            return o;
        }
        if (unavailable_) return fail("The privacy screen is available on the user's desktop only");
        // This Host has no privacy window yet: say so rather than claim the screen is dark.
        return fail("The privacy screen did not open");
    }

    Reply handle_annotate(const Command::Annotate& a) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x2) == 0) return fail("Input not permitted");
        if (a.mode == session::AnnotationMode::Off) return json::Value(nullptr);
        if (a.screen >= displays().size()) return fail("Unknown screen");
        if (a.mode == session::AnnotationMode::Clear) return json::Value(nullptr);
        // No overlay window exists on this Host yet.
        return fail("The annotation overlay closed");
    }

    Reply release_all() {
        if (gate_open())
            release_held();
        else
            pressed_ = PressedInput{};  // forgotten, not released: the desktop may not be used now
        return json::Value(nullptr);
    }

    std::shared_ptr<DesktopShared> shared_;
    std::optional<ThreadDesktop> desktop_;
    std::unique_ptr<InputInjector> injector_;
    PressedInput pressed_;
    bool unavailable_ = false;
};

}  // namespace

void input_thread(BoundedQueue<InputRequest>::Receiver requests, std::shared_ptr<DesktopShared> shared) {
    InputWorker worker(shared);
    if (!worker.start()) return;
    for (;;) {
        bool timed_out = false;
        auto request = requests.receive_for(kTick, timed_out);
        if (shared->stop->load()) break;  // a request now is dropped unanswered
        if (!request) {
            if (!timed_out) break;  // the channel closed
            worker.tick();
            continue;
        }
        request->reply.send(worker.handle(*request));
    }
    worker.exit();
}

}  // namespace velmora::desktop
