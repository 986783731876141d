#pragma once
// Named Windows shortcuts sent to the remote PC as presses and releases of their keys, and the
// hand-over of one command to a Viewer session's task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/runtime/runtime.hpp"
#include "engine/core/error.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop::keyboard {

inline constexpr std::string_view kUnsupportedShortcut = "Unsupported Windows shortcut";
inline constexpr std::string_view kShortcutSessionEnded = "Session ended";
inline constexpr std::string_view kInputQueueBusy = "Input queue is busy";

// The virtual-key codes of a shortcut in press order; empty for a name not in the table (exact,
// case-sensitive).
std::span<const std::uint16_t> shortcut_keys(std::string_view name);

// Checks the calling window, then queues the shortcut's presses and releases together or not at
// all, waiting at most `limit` for the places.
boost::asio::awaitable<Status> send_shortcut(runtime::Runtime& rt, std::string window, std::string id,
                                             std::string shortcut,
                                             std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

// Puts one command into the session's queue, waiting while it is full: "Session has ended" when
// there is no such session, "channel closed" when its task no longer takes commands.
boost::asio::awaitable<Status> send_session_command(runtime::Runtime& rt, std::string id, session::Command command);

}  // namespace velmora::desktop::keyboard
