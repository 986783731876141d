/*
 * Wraps another HostDesktop and passes calls on to it, with a condition of its own in just two
 * places: can_manage and request both depend on user_manage_. Because the wrapper has the same
 * interface, the request handling works on it without knowing that it is one. The other methods
 * hand back the wrapped desktop's own result or awaitable.
 */
#pragma once
// The desktop as a worker serves it: the session's desktop side in the
// user's session, with the one thing the worker adds, that the user's
// management operations run only in a worker the service set up for them.

#include <memory>

#include "engine/session/host_desktop.hpp"

namespace velmora::worker {

// The error text request answers with instead of forwarding the command.
inline constexpr std::string_view kManageUnavailable = "Manage is not available in this worker";

// A non-pure virtual method added to HostDesktop needs a forward here as well, or callers get the
// base class's answer instead of the wrapped desktop's.
class WorkerDesktop final : public session::HostDesktop {
public:
    // The desktop must not be null: the methods use the pointer without a check.
    WorkerDesktop(std::shared_ptr<session::HostDesktop> desktop, bool user_manage)
        : desktop_(std::move(desktop)), user_manage_(user_manage) {}

    std::string encoder_label() const override { return desktop_->encoder_label(); }
    bool offers_command_key() const override { return desktop_->offers_command_key(); }
    bool sound_available() const override { return desktop_->sound_available(); }
    boost::asio::awaitable<Result<session::SoundTake>> take_sound(std::uint32_t wait_ms, std::uint32_t on) override {
        return desktop_->take_sound(wait_ms, on);
    }
    boost::asio::awaitable<Result<session::DataAnswer>> request_with_data(session::Command command) override {
        return desktop_->request_with_data(std::move(command));
    }
    bool file_browser() const override { return desktop_->file_browser(); }
    bool clipboard_formats() const override { return desktop_->clipboard_formats(); }
    std::vector<std::string> host_actions() const override { return desktop_->host_actions(); }
    std::uint32_t tool_mask() const override { return desktop_->tool_mask(); }
    bool can_reboot() const override { return desktop_->can_reboot(); }
    bool can_restart_safe_mode() const override { return desktop_->can_restart_safe_mode(); }
    bool in_safe_mode() const override { return desktop_->in_safe_mode(); }
    bool can_restart_user() const override { return desktop_->can_restart_user(); }
    std::optional<std::string> ready_reason() const override { return desktop_->ready_reason(); }
    // False without asking the wrapped desktop when the flag is off. It must keep to the same flag
    // as request, so that management is not offered where request would refuse it.
    bool can_manage() const override { return user_manage_ && desktop_->can_manage(); }
    bool can_use_privacy_screen() const override { return desktop_->can_use_privacy_screen(); }
    bool can_annotate() const override { return desktop_->can_annotate(); }
    bool annotate_needs_view_only() const override { return desktop_->annotate_needs_view_only(); }
    bool requires_layout_ack() const override { return desktop_->requires_layout_ack(); }
    bool can_change_resolution() const override { return desktop_->can_change_resolution(); }
    std::vector<desktop::Screen> screens() const override { return desktop_->screens(); }
    boost::asio::awaitable<Result<std::optional<session::Bytes>>> snapshot(std::uint64_t screen) override {
        return desktop_->snapshot(screen);
    }
    boost::asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen,
                                                                 capture::CaptureRequest request) override {
        return desktop_->capture(screen, std::move(request));
    }
    boost::asio::awaitable<Result<json::Value>> request(session::Command command, std::uint64_t screen) override;
    boost::asio::awaitable<Status> release_input() override { return desktop_->release_input(); }

private:
    // Shared ownership: a capture that still holds the wrapper keeps the wrapped desktop alive
    // with it.
    std::shared_ptr<session::HostDesktop> desktop_;
    bool user_manage_;
};

}  // namespace velmora::worker
