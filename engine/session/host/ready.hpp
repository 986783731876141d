#pragma once
// The "ready" message, the first one the primary Viewer receives, and the
// session's capabilities that come from the same answers of the desktop.

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/json/value.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

// The session's capabilities for permission bits `p`; asks the desktop
// tool_mask, can_reboot, can_restart_user, can_manage, can_use_privacy_screen,
// can_restart_safe_mode, sound_available, can_annotate (then
// annotate_needs_view_only when it said yes), can_change_resolution and
// clipboard_formats, in that order and once each.
HostCapabilities session_capabilities(const HostDesktop& desktop, std::uint32_t p, bool direct);

// The "ready" object for these capabilities; asks the desktop host_actions,
// file_browser, encoder_label, offers_command_key, in_safe_mode and
// ready_reason.
json::Value ready_message(const HostDesktop& desktop, std::span<const desktop::Screen> screens, std::uint32_t p,
                          const HostCapabilities& capabilities, std::string_view server);

}  // namespace velmora::session::host
