#pragma once
// The session box: the main window itself reshaped into a small always-on-top box while it
// serves as the session bar, and back into the normal window afterwards.

#include <atomic>

#include "desktop/runtime/runtime.hpp"
#include "platform/webview/webview.hpp"

namespace velmora::desktop::session_box {

// The box's two forms (logical pixels).
inline constexpr int kCompactWidth = 336, kCompactHeight = 44;
inline constexpr int kExpandedMinWidth = 360, kExpandedMinHeight = 440;
inline constexpr int kExpandedWidth = 400, kExpandedHeight = 600;

// Whether the main window is the box now, and which form it has.
struct Flags {
    std::atomic<bool>& open;
    std::atomic<bool>& compact;
};

// Gives the box the smallest size and the size of its form.
void apply_size_limits(platform::webview::Shell& shell, const std::string& label, bool compact);

// Turns the main window into the compact box; answers its normal form for restoring it.
runtime::SavedWindowState compact_main_window(platform::webview::Shell& shell, Flags flags);

// Returns the main window to a normal window, at the saved size when there is one.
void restore_main_window(platform::webview::Shell& shell, Flags flags, const runtime::SavedWindowState& saved);

}  // namespace velmora::desktop::session_box
