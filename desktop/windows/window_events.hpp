#pragma once
// What the program does when its windows report in: dropped files become an upload approval,
// closing pop-out and screen windows dock their content back, and closing the main window
// quits, asks first, or only minimises the session bar.

#include <chrono>
#include <string>

#include "desktop/runtime/launch_mode.hpp"
#include "desktop/windows/dropped_files.hpp"
#include "desktop/windows/session_windows.hpp"
#include "platform/webview/webview.hpp"

namespace velmora::desktop {

struct WindowEventContext {
    WindowServices services;
    DroppedFiles& dropped;
    runtime::LaunchMode mode = runtime::LaunchMode::viewer;
};

// Handles one event of one window, on the window thread and without waiting. For a close
// request, true keeps the window open.
bool handle_window_event(WindowEventContext& context, const std::string& window,
                         const platform::webview::WindowEvent& event,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velmora::desktop
