#pragma once
// The commands the shell answers itself: configuration, the server, consent,
// the Viewer's key and PC password seals, opening pages in the browser,
// quitting, and the session box's form.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/clipboard/backend.hpp"
#include "engine/core/error.hpp"
#include "engine/secure_store/secure_store.hpp"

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
    // Gives the open box the form just set, kept at its corner.
    std::function<void(bool compact)> reshape_session_box;
    // Where the saved sign-in's sealing key lives; without one a sign-in cannot be saved.
    secure_store::KeyStore* keys = nullptr;
    // Whether this process holds the session bar's lock of this login session, taking it when free.
    std::function<bool()> session_bar_lock;
    // The main window turned into the session box (answering its normal form) and back.
    std::function<runtime::SavedWindowState()> compact_main_window;
    std::function<void(const runtime::SavedWindowState&)> restore_main_window;
    // Starts the loopback listener for a Microsoft sign-in of `login` at `server`, giving its port.
    std::function<Result<std::uint16_t>(const std::string& server, const std::string& login)> start_sign_in_listener;
    // This computer's clipboard, opened on first use.
    std::function<Result<clipboard::ClipboardBackend*>()> clipboard;
    // The sessions' command channels, offered to without waiting.
    CommandOffer offer_command;
};

// The product website, where help pages are opened when the server text is no valid origin.
inline constexpr std::string_view kProductWebsite = "https://velmora.example";

// Whether a pop-out session window (or one of its screen windows) may make this server call:
// only calls about the window's own session, named by its label "session-<id>[-screen-<n>]".
bool session_window_may_call(std::string_view window, std::string_view method, std::string_view path);

// Whether a request polls a pending desktop sign-in: its answer's token is the program's to keep.
bool is_sign_in_poll(std::string_view path);

void install_shell_commands(Dispatcher& dispatcher, ShellServices& services);

// The front-end's configuration object.
json::Value configuration_value(const ShellServices& services);

// Opens `url` with xdg-open, detached; fails when it cannot be started.
Status open_in_browser(const std::string& url);

}  // namespace velmora::desktop
