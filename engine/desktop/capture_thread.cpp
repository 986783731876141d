// The capture threads "tarnis-capture-N": one per captured screen, owning
// that screen's capturer, following the input desktop by itself and keeping
// the session's live display list current.

#include "engine/capture/unavailable.hpp"
#include "engine/desktop/desktop_shared.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckEvery = 250ms;
constexpr auto kEnumerateEvery = 1s;

class CaptureWorker {
public:
    CaptureWorker(std::shared_ptr<DesktopShared> shared, std::uint64_t screen)
        : shared_(std::move(shared)), screen_(screen) {}

    bool start() {
        auto start = ThreadDesktop::start(*shared_->platform->desktops, reach_of(shared_->permissions));
        if (!start) return false;
        desktop_ = std::move(*start);
        return true;
    }

    Result<capture::CaptureMeta> handle(const capture::CaptureRequest& request) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x1) == 0) return fail("View not permitted");
        const auto now = shared_->platform->clock->steady_now();
        if (!desktop_->last_check || now - *desktop_->last_check >= kCheckEvery) {
            auto followed = native::follow_input_desktop(*shared_->platform->desktops, *desktop_);
            if (!followed) {
                desktop_->last_check.reset();
                if (capturer_) capturer_->reset();
                return fail(capture::unavailable());
            }
            desktop_->last_check = now;
            if (*followed) moved();
        }
        const bool lost = capturer_ && capturer_->take_display_lost();

        std::vector<Display> list;
        std::uint64_t generation = 0;
        {
            auto refresh = shared_->refresh.lock();
            if (refresh.poisoned()) return fail("Display list poisoned");
            if (lost || now - refresh->last_enumeration >= kEnumerateEvery) {
                refresh->last_enumeration = now;
                auto found = enumerate();
                std::unique_lock write(shared_->displays->lock);
                if (found && !found->empty() && *found != shared_->displays->list) {
                    shared_->displays->list = *found;
                    refresh->pending = std::move(*found);
                    ++refresh->generation;
                }
            }
            std::shared_lock read(shared_->displays->lock);
            list = shared_->displays->list;
            generation = refresh->generation;
        }
        if (generation != seen_generation_) {
            if (capturer_) capturer_->reset();
            seen_generation_ = generation;
        }
        if (screen_ >= list.size()) {
            capturer_.reset();
            return shared_->empty_frame();
        }
        const auto target = capture::DisplayTarget::of(list[screen_]);
        if (!capturer_) {
            if (!backend_) {
                auto opened = shared_->platform->open_capture(desktop_->desktop.display);
                if (!opened) return fail(opened.error());
                backend_ = std::move(*opened);
            }
            capturer_.emplace(*backend_, target, shared_->platform->capture_options);
        } else if (capturer_->target() != target) {
            capturer_->set_target(target);
        }
        auto meta = capturer_->capture(request);
        if (!meta) {
            // A screen that cannot be read now may be one whose display server went away: the
            // next attempt opens the display afresh, which says so when it is gone for good.
            if (capture::is_unavailable(meta.error())) {
                capturer_.reset();
                backend_.reset();
            }
            return fail(meta.error());
        }
        meta->screens = shared_->take_pending_screens();
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        return meta;
    }

    void end() {
        capturer_.reset();
        backend_.reset();
        displays_.reset();
    }

private:
    // The thread moved to another desktop: what it held on the old one's display server goes.
    void moved() {
        capturer_.reset();
        backend_.reset();
        displays_.reset();
    }

    Result<std::vector<Display>> enumerate() {
        if (!displays_) {
            auto opened = shared_->platform->open_displays(desktop_->desktop.display);
            if (!opened) return fail(opened.error());
            displays_ = std::move(*opened);
        }
        return displays_->monitors();
    }

    std::shared_ptr<DesktopShared> shared_;
    std::uint64_t screen_;
    std::optional<ThreadDesktop> desktop_;
    std::unique_ptr<capture::CaptureBackend> backend_;
    std::optional<capture::Capturer> capturer_;
    std::unique_ptr<DisplaySettings> displays_;
    std::uint64_t seen_generation_ = 0;
};

}  // namespace

std::optional<std::vector<Display>> DesktopShared::take_pending_screens() {
    auto l = refresh.lock_sound();
    if (!l) return std::nullopt;
    return std::exchange((*l)->pending, std::nullopt);
}

Result<capture::CaptureMeta> DesktopShared::empty_frame() {
    (void)take_pending_screens();
    capture::CaptureMeta meta;
    std::shared_lock read(displays->lock);
    meta.screens = displays->list;
    return meta;
}

void capture_thread(BoundedQueue<FrameJob>::Receiver jobs, std::shared_ptr<DesktopShared> shared, std::uint64_t screen) {
    CaptureWorker worker(shared, screen);
    if (!worker.start()) return;  // queued jobs go unanswered with the receiver
    while (auto job = jobs.receive_blocking()) {
        if (shared->stop->load()) break;
        job->reply.send(worker.handle(job->request));
    }
    worker.end();
}

Result<std::vector<Display>> enumerate_displays(const DesktopPlatform& platform, const InputDesktop& desktop) {
    auto settings = platform.open_displays(desktop.display);
    if (!settings) return fail(settings.error());
    return (*settings)->monitors();
}

}  // namespace velmora::desktop
