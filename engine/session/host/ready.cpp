#include "engine/session/host/ready.hpp"

#include "engine/session/host_messages.hpp"

namespace velmora::session::host {

HostCapabilities session_capabilities(const HostDesktop& desktop, std::uint32_t p, bool direct) {
    HostAbilities a;
    a.tool_mask = desktop.tool_mask();
    a.can_reboot = desktop.can_reboot();
    a.can_restart_user = desktop.can_restart_user();
    a.can_manage = desktop.can_manage();
    a.can_use_privacy_screen = desktop.can_use_privacy_screen();
    a.can_restart_safe_mode = desktop.can_restart_safe_mode();
    a.sound_available = desktop.sound_available();
    a.can_annotate = desktop.can_annotate();
    if (a.can_annotate) a.annotate_needs_view_only = desktop.annotate_needs_view_only();
    a.can_change_resolution = desktop.can_change_resolution();
    a.clipboard_formats = desktop.clipboard_formats();
    a.direct_allowed = direct;
    return host_features_for(p, a);
}

json::Value ready_message(const HostDesktop& desktop, std::span<const desktop::Screen> screens, std::uint32_t p,
                          const HostCapabilities& capabilities, std::string_view server) {
    const std::vector<std::string> actions = desktop.host_actions();
    const bool file_browser = desktop.file_browser();
    const std::string encoder = desktop.encoder_label();
    const bool command_key = desktop.offers_command_key();
    const bool safe_mode = desktop.in_safe_mode();
    const std::optional<std::string> reason = desktop.ready_reason();
    PrimaryReady ready;
    ready.screens = screens;
    ready.permissions = p;
    ready.features = capabilities;
    ready.host_actions = actions;
    ready.file_browser = file_browser;
    ready.encoder = encoder;
    ready.server = server;
    ready.command_key = command_key;
    ready.safe_mode = safe_mode;
    ready.controlling = capabilities.control;
    if (reason) ready.reason = *reason;
    return primary_ready_notice(ready);
}

}  // namespace velmora::session::host
