#pragma once
// The state a session's desktop side shares with its worker threads, and what
// the platform gives it to work with.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/annotate/overlay.hpp"
#include "engine/capture/backend.hpp"
#include "engine/capture/capturer.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/guarded.hpp"
#include "engine/desktop/clipboard_access.hpp"
#include "engine/desktop/display.hpp"
#include "engine/desktop/display_settings.hpp"
#include "engine/desktop/input.hpp"
#include "engine/desktop/operations.hpp"
#include "engine/desktop/privacy.hpp"
#include "engine/desktop/reach.hpp"
#include "engine/desktop/viewing_border.hpp"
#include "engine/loopback/capture.hpp"

namespace velmora::desktop {

// What the desktop side reaches the PC through; each opener gives a new
// object bound to one display server (":0"), for the one thread that uses it.
struct DesktopPlatform {
    std::shared_ptr<DesktopSwitch> desktops;
    std::function<Result<std::unique_ptr<DisplaySettings>>(const std::string& display)> open_displays;
    std::function<Result<std::unique_ptr<InputInjector>>(const std::string& display)> open_injector;
    std::function<Result<std::unique_ptr<capture::CaptureBackend>>(const std::string& display)> open_capture;
    capture::CaptureOptions capture_options;
    // The privacy screen's window and the local input it holds back; none: no privacy screen.
    std::function<Result<std::unique_ptr<PrivacyWindow>>(const std::string& display, const std::string& notice)>
        open_privacy_window;
    std::function<Result<std::unique_ptr<InputBlocker>>(const std::string& display)> open_blocker;
    // The annotation overlay's windows; none: no annotation.
    std::function<Result<std::unique_ptr<annotate::OverlayWindows>>(const std::string& display)> open_overlay_windows;
    // The viewing border's bars; none: no border.
    std::function<Result<std::unique_ptr<BorderWindows>>(const std::string& display)> open_border_windows;
    OperationServices operations;
    // The sound system the sound thread captures from; none: this PC shares no sound.
    loopback::CaptureEnv sound;
    const Clock* clock = &system_clock();
};

// The live display list; only the capture threads replace it.
struct LiveDisplays {
    std::shared_mutex lock;
    std::vector<Display> list;
};

struct RefreshRecord {
    std::optional<std::vector<Display>> pending;  // the newest list no frame reply has carried yet
    std::chrono::steady_clock::time_point last_enumeration;
    std::uint64_t generation = 0;
};

struct DesktopShared {
    std::shared_ptr<LiveDisplays> displays;
    std::shared_ptr<std::atomic<bool>> stop;
    DesktopGate gate;
    Guarded<RefreshRecord> refresh;
    std::uint32_t permissions = 0;
    std::shared_ptr<const DesktopPlatform> platform;

    // Takes the pending list out; nothing when there is none or the record is poisoned.
    std::optional<std::vector<Display>> take_pending_screens();
    // A result without frames whose `screens` is the whole live list.
    Result<capture::CaptureMeta> empty_frame();
};

// A capture request and where its result goes.
struct FrameJob {
    capture::CaptureRequest request;
    OneShot<Result<capture::CaptureMeta>>::Sender reply;
};

// A request for the input thread: an input command with the screen it is for, or a release.
struct InputRequest {
    std::optional<session::Command> command;  // none: release everything held
    std::uint64_t screen = 0;
    OneShot<Reply>::Sender reply;
};

struct Unit {};

// Worker bodies.
void input_thread(BoundedQueue<InputRequest>::Receiver requests, std::shared_ptr<DesktopShared> shared);
void display_thread(BoundedQueue<DesktopRequest>::Receiver requests, BoundedQueue<Unit>::Sender done,
                    std::shared_ptr<DesktopShared> shared);
void capture_thread(BoundedQueue<FrameJob>::Receiver jobs, std::shared_ptr<DesktopShared> shared, std::uint64_t screen);

// The monitors of the display server of `desktop`.
Result<std::vector<Display>> enumerate_displays(const DesktopPlatform& platform, const InputDesktop& desktop);

}  // namespace velmora::desktop
