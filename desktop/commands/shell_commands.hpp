#pragma once
// The commands the shell answers itself: configuration, the server, consent,
// the Viewer's key and PC password seals, opening pages in the browser,
// quitting, and the session box's form.

#include <atomic>
#include <functional>
#include <string>

#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/error.hpp"

namespace velmora::desktop {

struct ShellServices {
    runtime::Runtime* runtime = nullptr;
    runtime::LaunchMode mode = runtime::LaunchMode::viewer;
    bool session_bar_requested = false;
    // Opens an address in the user's default web browser, without waiting for the page.
    std::function<Status(const std::string& url)> open_browser;
    // Requests to the organisation's server.
    runtime::ApiTransport api;
    // Ends the application with status 0.
    std::function<void()> quit;
    // The session box's flags: open while the main window is the box, and its current form.
    std::atomic<bool>* session_box_open = nullptr;
    std::atomic<bool>* session_box_compact = nullptr;
};

// The product website, where help pages are opened when the server text is no valid origin.
inline constexpr std::string_view kProductWebsite = "https://velmora.example";

void install_shell_commands(Dispatcher& dispatcher, ShellServices& services);

// The front-end's configuration object.
json::Value configuration_value(const ShellServices& services);

// Opens `url` with xdg-open, detached; fails when it cannot be started.
Status open_in_browser(const std::string& url);

}  // namespace velmora::desktop
