#pragma once
// Tells the primary Viewer that the PC's clipboard changed, never what it
// holds: while the Viewer watches the clipboard and controls an unpaused
// session, the PC side's clipboard sequence number is read every 700
// milliseconds, and a change is announced as {"type":"clipboardChanged",
// "sequence":N}. The Viewer then asks for the content with its clipboard
// requests. A change made by a Viewer's own write, and content the PC marked
// private, are not announced.

#include <chrono>

#include "engine/session/host/media_pump.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr auto kClipboardWatchInterval = std::chrono::milliseconds(700);

// Runs until the session ends; idle for a session without the clipboard
// formats capability. Fails only when a notice cannot be built.
asio::awaitable<Status> watch_clipboard_sequence(HostSession& s, PumpTimer& timer);

// Branch 10 of the main loop, on the machine's timers.
asio::awaitable<Status> run_clipboard_watch(HostSession& s);

}  // namespace velmora::session::host
