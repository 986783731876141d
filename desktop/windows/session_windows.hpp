#pragma once
// Pop-out session windows and screen windows: their labels, the marks of the ones whose
// close was asked for, and docking their content back when they go.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/runtime.hpp"
#include "desktop/windows/placement.hpp"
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

    // The operations below also run on the window thread only. Positions and sizes are
    // physical pixels unless they say logical; a read of a window that is not there answers
    // nothing, and an operation on one does nothing.
    virtual bool has_window(const std::string& label) = 0;
    // A new window of the program's page with `query` ("popout=…"), at an inner size and with a
    // smallest size in logical pixels, taking the focus when it appears only when `focus`; fails
    // with the shell's text.
    virtual Status open_window(const std::string& label, const std::string& query, const std::string& title,
                               popout::LogicalSize size, popout::LogicalSize min_size, bool focus) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> current_monitor(const std::string& label) = 0;
    virtual std::optional<Position> outer_position(const std::string& label) = 0;
    virtual std::optional<std::pair<int, int>> outer_size(const std::string& label) = 0;
    virtual std::optional<std::pair<int, int>> inner_size(const std::string& label) = 0;
    virtual std::optional<bool> minimised(const std::string& label) = 0;
    virtual std::optional<bool> visible(const std::string& label) = 0;
    virtual void set_position(const std::string& label, Position p) = 0;
    virtual void set_size(const std::string& label, int width, int height) = 0;
    virtual void set_logical_size(const std::string& label, int width, int height) = 0;
    virtual void set_min_size(const std::string& label, int width, int height) = 0;  // logical
    virtual void maximise(const std::string& label) = 0;
    virtual void unminimise(const std::string& label) = 0;
    virtual void show(const std::string& label) = 0;
    // Shown without taking the focus, above every other window.
    virtual void show_topmost(const std::string& label) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void set_decorated(const std::string& label, bool on) = 0;
    virtual void set_resizable(const std::string& label, bool on) = 0;
    virtual void set_keep_above(const std::string& label, bool on) = 0;
    // Whether the desktop shows minimised windows somewhere (a taskbar or dock), so that a
    // window minimised there can be found again; asked each time, as panels come and go.
    virtual bool shows_minimised_windows() = 0;
};

// Runs `task` on the window thread and waits for its answer, at most `limit`; nothing when the
// window thread ended without running it or did not get to it in time (the program is ending).
// The task owns what it uses: it may still run after the wait gave up. Never from the window
// thread itself.
template <class T>
std::optional<T> on_window_thread_wait(WindowActions& actions, std::function<T()> task,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    actions.on_window_thread([promise, task = std::move(task)] { promise->set_value(task()); });
    try {
        if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // dropped unrun
    }
}

// Labels of windows whose close was asked for and not yet carried out.
struct ClosingWindows {
    Guarded<std::set<std::string>> popouts;
    Guarded<std::set<std::string>> screens;
};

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

// How long a closing pop-out waits for its page to dock it.
inline constexpr std::chrono::milliseconds kCloseFallback{500};

// Sends `session-view` {sessionId, window, focus} to every window.
void emit_session_view(WindowActions& actions, const std::string& session_id, const std::string& window, bool focus);

// Un-minimises, shows and focuses a window. On the window thread.
void bring_to_front(WindowActions& actions, const std::string& label);

// Builds a pop-out or screen window sized for the placement, puts it where it was saved (or in
// the middle of the main window's monitor) and raises it. On the window thread.
Status create_popout_window(WindowActions& actions, const std::string& label, const std::string& query,
                            const std::string& title, const Placement& placement);

// Moves a session from the main window into its own window, built or raised. Called from the
// main window only, off the window thread.
Status pop_out_session(WindowServices& ws, const std::string& window, const std::string& session_id,
                       const json::Value& details, const json::Value& placement);

// Moves the session back into the main window (raised when the call came from another window).
Status dock_session(WindowServices& ws, const std::string& window, const std::string& session_id);

// Moves the session back into the main window and closes its pop-out.
void dock_into_main(WindowServices& ws, const std::string& session_id, bool focus);

// One snapshot of the session for a window that starts to show it: where it is shown, its
// details and the Host's last messages that describe it.
Result<json::Value> session_view(runtime::Runtime& rt, const std::string& window, const std::string& session_id);

// What a closing pop-out's fallback does once its wait is over: docks it when still marked.
void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id);

// For a session that ended: its screen windows destroyed, its pop-out docked (focusing main only
// when the pop-out had the focus). Any thread; the work is done on the window thread.
void close_session_windows(WindowServices& ws, const std::string& session_id);

}  // namespace popout

namespace screens {

// How long a closing screen window waits for its page to dock it.
inline constexpr std::chrono::milliseconds kCloseFallback{1500};

// Closes the screen window and shows that screen in the session's own window again.
void dock_screen_window(WindowServices& ws, const std::string& session_id, std::uint8_t screen);

// Sends `session-screens` {sessionId, popped, shown} to every window.
void emit_session_screens(WindowServices& ws, const std::string& session_id);

// Shows one screen of the session in a window of its own. Off the window thread.
Status pop_out_screen(WindowServices& ws, const std::string& window, const std::string& session_id,
                      std::uint8_t screen, const json::Value& details, const json::Value& placement);

// Puts a screen back into the session's window, for any window that may act for the session.
Status dock_screen(WindowServices& ws, const std::string& window, const std::string& session_id, std::uint8_t screen);

// A screen window telling whether it can be seen: a hidden one is not streamed.
Status screen_window_visible(WindowServices& ws, const std::string& window, const std::string& session_id,
                             std::uint8_t screen, bool visible);

// What a closing screen window's fallback does once its wait is over: docks it when still marked.
void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id, std::uint8_t screen);

}  // namespace screens

}  // namespace velmora::desktop
