#pragma once
// Pop-out session windows and screen windows: their labels, the marks of the ones whose
// close was asked for, and docking their content back when they go.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/runtime/runtime.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

// What the window code does to windows and the page, so it runs against the real shell or a
// scripted one. Callable from any thread; window operations reach the window thread themselves.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    // Sends an event to one window's page; a failure is nobody's business.
    virtual void emit(const std::string& label, const std::string& event, const json::Value& payload) = 0;
    virtual void destroy(const std::string& label) = 0;
    virtual void minimise(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    // Ends the program with `code`.
    virtual void exit(int code) = 0;
    // Runs `task` once after `delay` on the task runtime, never on the window thread.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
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
};

namespace popout {

// "session-" and the session id.
std::string session_window_label(std::string_view session_id);

// Records that `window` shows the session; when that changes, the session's per-screen routing
// starts afresh. True when the window changed; false too when the session has no record.
bool move_session_to_window(runtime::Runtime& rt, const std::string& session_id, const std::string& window);

// Sends `session-view` {sessionId, window, focus}.
void emit_session_view(WindowActions& actions, const std::string& session_id, const std::string& window, bool focus);

// Moves the session back into the main window and closes its pop-out.
void dock_session_window(WindowServices& ws, const std::string& session_id, bool focus);

// What a closing pop-out's fallback does once its wait is over: docks it when still marked.
void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id);

}  // namespace popout

namespace screens {

struct ScreenLabel {
    std::string session_id;
    int screen = 0;
};

// "session-" + 32 hexadecimal digits + "-screen-" + 0..15 (no sign, no leading zero).
std::optional<ScreenLabel> parse_screen_label(std::string_view label);

// Closes the screen window and shows that screen in the session's own window again.
void dock_screen_window(WindowServices& ws, const std::string& session_id, int screen);

// What a closing screen window's fallback does once its wait is over: docks it when still marked.
void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id, int screen);

}  // namespace screens

}  // namespace velmora::desktop
