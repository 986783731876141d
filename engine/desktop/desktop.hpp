#pragma once
// The desktop side of one Host session: the session's whole access to the
// PC's screens, keyboard, mouse, clipboard and files. It holds the display
// list and the worker threads ("tarnis-input", "tarnis-display",
// "tarnis-file-clipboard", one "tarnis-capture-N" per captured screen), each
// on the input desktop by itself, and turns every operation that touches the
// PC into a request on a bounded channel with a one-shot reply. No request
// ever waits for room: a busy or stopped worker fails it at once.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/desktop/desktop_shared.hpp"
#include "engine/loopback/shared.hpp"
#include "engine/session/host_desktop.hpp"

namespace velmora::desktop {

// Restarts the PC into the signed-in user's own session (run-once support);
// thread-safe. Gives a JSON value or an error.
using RestartHandler = std::function<Reply()>;

inline constexpr std::size_t kInputQueue = 64, kOperationsQueue = 16, kDisplayQueue = 4, kCaptureQueue = 2;
inline constexpr std::uint64_t kCapturedScreens = 16;
inline constexpr auto kDisplayRestoreWait = std::chrono::seconds(5);
inline constexpr auto kSoundPollStep = std::chrono::milliseconds(5);

class Desktop final : public session::HostDesktop {
public:
    ~Desktop() override;

    // Replaces the restart handler; the same desktop.
    Desktop& with_restart_handler(RestartHandler handler);

    std::string encoder_label() const override { return "DXGI or GDI / H.264 or JPEG"; }
    bool offers_command_key() const override { return false; }
    bool sound_available() const override;
    boost::asio::awaitable<Result<session::SoundTake>> take_sound(std::uint32_t wait_ms, std::uint32_t on) override;
    bool file_browser() const override { return true; }
    bool clipboard_formats() const override { return true; }
    std::vector<std::string> host_actions() const override { return {"installHost"}; }
    std::uint32_t tool_mask() const override { return tools_; }
    bool can_reboot() const override { return false; }
    bool can_restart_safe_mode() const override { return false; }
    bool in_safe_mode() const override { return false; }
    bool can_restart_user() const override;
    std::optional<std::string> ready_reason() const override { return std::nullopt; }
    bool can_manage() const override { return manage_available_; }
    bool can_use_privacy_screen() const override { return privacy_allowed_; }
    bool can_annotate() const override { return (shared_->permissions & 0x2) != 0; }
    bool annotate_needs_view_only() const override { return false; }
    bool requires_layout_ack() const override { return false; }
    bool can_change_resolution() const override { return (shared_->permissions & 0x2) != 0; }
    std::vector<Screen> screens() const override;
    boost::asio::awaitable<Result<std::optional<session::Bytes>>> snapshot(std::uint64_t screen) override;
    boost::asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen,
                                                                 capture::CaptureRequest request) override;
    boost::asio::awaitable<Result<json::Value>> request(session::Command command, std::uint64_t screen) override;
    // File requests go to the file area with their chunks as raw bytes both ways.
    boost::asio::awaitable<Result<session::DataAnswer>> request_with_data(session::Command command) override;
    boost::asio::awaitable<Status> release_input() override;

    // The live display list as the capture threads keep it.
    std::vector<Display> live_displays() const;

private:
    friend Result<std::unique_ptr<Desktop>> start(std::uint32_t, std::uint32_t, DesktopGate, DesktopPlatform);
    Desktop() = default;

    std::shared_ptr<DesktopShared> shared_;
    BoundedQueue<InputRequest>::Sender input_;
    BoundedQueue<DesktopRequest>::Sender operations_;
    std::optional<BoundedQueue<DesktopRequest>::Sender> display_;
    BoundedQueue<Unit>::Receiver display_done_;
    std::vector<Display> screens_;
    mutable std::mutex capture_lock_;
    std::vector<BoundedQueue<FrameJob>::Sender> capture_senders_;
    // Each worker thread holds a copy; the receiver closes once the last has ended.
    BoundedQueue<Unit>::Sender workers_alive_;
    BoundedQueue<Unit>::Receiver workers_ended_;
    // The record of the newest sound thread; held only for short steps, never across a wait.
    Guarded<std::shared_ptr<loopback::SoundShared>> sound_;
    mutable std::mutex restart_lock_;
    std::shared_ptr<const RestartHandler> restart_;
    std::uint32_t tools_ = 0;
    // The frame round viewed screens; none without view permission or bars to draw with.
    std::optional<ViewingBorder> border_;
    bool privacy_allowed_ = false;
    bool manage_available_ = false;
};

// Starts the desktop side of a session with the session's permission mask
// and tools mask; "No interactive displays available" when no monitor is found.
Result<std::unique_ptr<Desktop>> start(std::uint32_t permissions, std::uint32_t tools, DesktopGate gate,
                                       DesktopPlatform platform);

}  // namespace velmora::desktop
