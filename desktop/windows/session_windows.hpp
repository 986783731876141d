#pragma once
// Pop-out session windows and screen windows: their labels, the marks of the ones whose
// close was asked for, and docking their content back when they go.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/runtime.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

// What the window code does to windows and the page, so it runs against the real shell or a
// scripted one. Callable from any thread; window operations reach the window thread themselves.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    // Sends an event to one window's page, or to every window's; a failure is nobody's business.
    virtual void emit(const std::string& label, const std::string& event, const json::Value& payload) = 0;
    virtual void emit_all(const std::string& event, const json::Value& payload) = 0;
    virtual void destroy(const std::string& label) = 0;
    virtual void minimise(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    // Ends the program with `code`.
    virtual void exit(int code) = 0;
    // Runs `task` once after `delay` on the task runtime, never on the window thread.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // Runs `task` on the window thread, where the two questions below may be asked.
    virtual void on_window_thread(std::function<void()> task) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool has_focus(const std::string& label) = 0;
};

// Labels of windows whose close was asked for and not yet carried out.
struct ClosingWindows {
    Guarded<std::set<std::string>> popouts;
    Guarded<std::set<std::string>> screens;
};

// How long a closing pop-out or screen window waits for the page to dock it.
inline constexpr std::chrono::milliseconds kCloseFallback{1500};

struct WindowServices {
    runtime::Runtime& runtime;
    ClosingWindows& closing;
    WindowActions& actions;
    // The session commands' channel, for telling the Host which screens to stream.
    CommandOffer offer_command;
};

// Offers a command to a session's command channel (closed for a session that has none).
CommandOffer session_command_offer(runtime::Runtime& runtime);

namespace popout {

// Sends `session-view` {sessionId, window, focus} to every window.
void emit_session_view(WindowActions& actions, const std::string& session_id, const std::string& window, bool focus);

// Moves the session back into the main window and closes its pop-out.
void dock_session_window(WindowServices& ws, const std::string& session_id, bool focus);

// What a closing pop-out's fallback does once its wait is over: docks it when still marked.
void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id);

// For a session that ended: its screen windows destroyed, its pop-out docked (focusing main only
// when the pop-out had the focus). Any thread; the work is done on the window thread.
void close_session_windows(WindowServices& ws, const std::string& session_id);

}  // namespace popout

namespace screens {

// Closes the screen window and shows that screen in the session's own window again.
void dock_screen_window(WindowServices& ws, const std::string& session_id, std::uint8_t screen);

// What a closing screen window's fallback does once its wait is over: docks it when still marked.
void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id, std::uint8_t screen);

}  // namespace screens

}  // namespace velmora::desktop
