// The input thread "tarnis-input": injects the technician's input on the
// current input desktop, shows and removes the privacy screen with the local
// input held back behind it, drives the annotation overlay, and lets go of
// what is held when control ends or the desktop changes.

#include <optional>

#include "engine/annotate/overlay.hpp"
#include "engine/capture/unavailable.hpp"
#include "engine/desktop/desktop_shared.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
using namespace std::chrono_literals;

constexpr auto kCheckEvery = 250ms;
constexpr auto kTick = 100ms;

json::Value flag(const char* name, bool value = true) {
    json::Object o;
    o[name] = value;
    return o;
}

enum class Check : std::uint8_t { unchanged, changed, failed };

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
        if (const auto* privacy = std::get_if<Command::Privacy>(&c)) {
            auto reply = handle_privacy(*privacy);
            privacy_ended_ = false;
            return reply;
        }
        if (const auto* annotate = std::get_if<Command::Annotate>(&c)) return handle_annotate(*annotate);
        return handle_input(c, request.screen);
    }

    // No request for a while.
    void tick() {
        if ((privacy_ || overlay_) && due()) {
            const Check c = check();
            if (c != Check::unchanged) {
                release_held();
                privacy_ended_ = end_privacy() || privacy_ended_;
                overlay_.reset();
                if (c == Check::failed) unavailable_ = true;
            }
        }
        if (!unavailable_ || !gate_open()) return;
        if (auto moved = native::follow_input_desktop(*shared_->platform->desktops, *desktop_)) {
            if (*moved) moved_away();
            release_held();
            unavailable_ = held();
        }
    }

    void exit() {
        end_privacy();
        overlay_.reset();
        if (gate_open()) release_held();
    }

private:
    bool gate_open() { return !shared_->gate || shared_->gate().has_value(); }
    bool held() const { return !pressed_.keys().empty() || !pressed_.buttons().empty(); }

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
        if (!held()) return;
        if (InputInjector* i = injector()) pressed_.release(*i, displays());
    }

    // What the thread held on the desktop it left belongs to that desktop's server.
    void moved_away() {
        release_held();
        injector_.reset();
    }

    bool due() const {
        const auto now = shared_->platform->clock->steady_now();
        return !desktop_->last_check || now - *desktop_->last_check >= kCheckEvery;
    }

    // The desktop check when due. The person at the PC asking for it back with the chord
    // counts as a change of desktop, as the chord itself is one where it switches desktops.
    Check check() {
        if (privacy_ && blocker_ && blocker_->escape_requested()) return Check::changed;
        // A window or a hold gone with its X server leaves the desktop unusable for privacy,
        // even when a new server comes up under the same name.
        if (privacy_ && !privacy_up()) return Check::changed;
        if (!due()) return Check::unchanged;
        auto followed = native::follow_input_desktop(*shared_->platform->desktops, *desktop_);
        if (!followed) {
            desktop_->last_check.reset();
            return Check::failed;
        }
        desktop_->last_check = shared_->platform->clock->steady_now();
        if (!*followed) return Check::unchanged;
        moved_away();
        return Check::changed;
    }

    bool privacy_up() { return privacy_->shown() && !(blocker_ && blocker_->lost()); }

    // Window first, then the input: the person never faces held input without the notice.
    bool end_privacy() {
        if (!privacy_) return false;
        privacy_->close();
        privacy_.reset();
        if (blocker_) (void)native::block_input(*blocker_, false);
        blocker_.reset();
        return true;
    }

    Reply handle_input(const Command& c, std::uint64_t screen) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x2) == 0) return fail("Input not permitted");
        const auto list = displays();
        const Check checked = check();
        if (checked == Check::failed) {
            release_held();
            unavailable_ = true;
            return flag("desktopUnavailable");
        }
        bool ended = false;
        if (checked == Check::changed || unavailable_) {
            release_held();
            ended = end_privacy();
        }
        const bool notice = ended || privacy_ended_;
        json::Value prepared = notice ? flag("privacyEnded") : json::Value(nullptr);
        privacy_ended_ = false;
        if (screen >= list.size()) {
            unavailable_ = false;
            return fail("Unknown screen");
        }
        InputInjector* i = injector();
        auto sent = i != nullptr ? native::send_input(*i, c, list[screen]) : Status(fail(capture::unavailable()));
        if (sent) {
            pressed_.record(c, screen);
            unavailable_ = false;
            return prepared;
        }
        if (capture::is_unavailable(sent.error())) {
            privacy_ended_ = notice;  // still to be told, with the next input that lands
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
            end_privacy();
            return flag("privacy", false);
        }
        if (privacy_) {
            if (privacy_up()) return flag("privacy");
            end_privacy();  // gone with its X server: a new screen goes up in its place
        }
        constexpr const char* kUserDesktopOnly = "The privacy screen is available on the user's desktop only";
        if (unavailable_) return fail(kUserDesktopOnly);
        if (check() != Check::unchanged) return fail(kUserDesktopOnly);
        const auto& platform = *shared_->platform;
        if (!platform.open_privacy_window || !platform.open_blocker) return fail("The privacy screen did not open");
        auto screen = native::open_privacy_screen(native::privacy_text(p.technician),
                                                  PrivacyPlatform{platform.desktops, platform.open_privacy_window});
        if (!screen) return fail(screen.error());
        auto blocker = platform.open_blocker(desktop_->desktop.display);
        Status blocked = blocker ? native::block_input(**blocker, true)
                                 : Status(fail("Windows did not allow blocking the local keyboard and mouse",
                                               blocker.error()));
        if (!blocked) {
            screen->close();
            return fail(blocked.error());
        }
        privacy_.emplace(std::move(*screen));
        blocker_ = std::move(*blocker);
        return flag("privacy");
    }

    Reply handle_annotate(const Command::Annotate& a) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x2) == 0) return fail("Input not permitted");
        if (a.mode == session::AnnotationMode::Off) {
            overlay_.reset();
            return json::Value(nullptr);
        }
        const auto list = displays();
        const Check checked = check();
        if (checked == Check::failed) {
            release_held();
            overlay_.reset();
            unavailable_ = true;
            return flag("desktopUnavailable");
        }
        if (checked == Check::changed) {
            release_held();
            privacy_ended_ = end_privacy() || privacy_ended_;
            overlay_.reset();
        }
        if (a.screen >= list.size()) return fail("Unknown screen");
        if (!overlay_) {
            if (a.mode == session::AnnotationMode::Clear) return json::Value(nullptr);
            const auto& platform = *shared_->platform;
            if (!platform.open_overlay_windows) return fail("The annotation overlay did not open");
            auto opened = annotate::Overlay::open(reach_number(desktop_->reach),
                                                  {platform.desktops, platform.open_overlay_windows, platform.clock});
            if (!opened) return fail(opened.error());
            overlay_.emplace(std::move(*opened));
        }
        const Display& d = list[a.screen];
        auto sent = overlay_->send({d.name, d.left, d.top, d.width, d.height, annotate::pack(a.points), a.stroke,
                                    a.mode, a.screen});
        if (!sent) return fail(sent.error());
        return json::Value(nullptr);
    }

    Reply release_all() {
        privacy_ended_ = end_privacy() || privacy_ended_;
        overlay_.reset();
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
    std::optional<PrivacyScreen> privacy_;
    std::unique_ptr<InputBlocker> blocker_;
    std::optional<annotate::Overlay> overlay_;
    bool privacy_ended_ = false;
    bool unavailable_ = false;
};

}  // namespace

void input_thread(BoundedQueue<InputRequest>::Receiver requests, std::shared_ptr<DesktopShared> shared) {
    InputWorker worker(shared);
    if (!worker.start()) return;
    for (;;) {
        bool timed_out = false;
        auto request = requests.receive_blocking_for(kTick, timed_out);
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
