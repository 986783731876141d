#pragma once
// What the user is told when the program cannot open its window.

#include <string>
#include <string_view>

#include "desktop/runtime/launch_mode.hpp"

namespace velmora::desktop {

struct StartupFailure {
    std::string title;
    std::string message;
};

// The product title by mode, and the message for the error text by its kind (no display to open
// the window on, the webview runtime missing, failing, or anything else). The remedies it names
// are this platform's (DISPLAY, WebKitGTK's Debian package).
StartupFailure startup_failure(runtime::LaunchMode mode, std::string_view error);

// Writes the report to standard error, shows it in a dialog when a display is open, and ends
// the process with code 1.
[[noreturn]] void report_startup_failure(runtime::LaunchMode mode, std::string_view error);

}  // namespace velmora::desktop
