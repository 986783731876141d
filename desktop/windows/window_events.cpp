#include "desktop/windows/window_events.hpp"

namespace velmora::desktop {
namespace {

using Kind = platform::webview::WindowEvent::Kind;

bool on_screen_window(WindowServices& ws, const std::string& window, const screens::ScreenLabel& screen, Kind kind) {
    if (kind == Kind::close_requested) {
        json::Value v = json::Object{};
        v["sessionId"] = screen.session_id;
        v["screen"] = screen.screen;
        ws.actions.emit(window, "popout-close-requested", v);
        ws.closing.screens.lock()->insert(window);
        // Every request waits on its own; the first to find the mark docks the screen.
        WindowServices* services = &ws;
        ws.actions.after(screens::kCloseFallback, [services, window, screen] {
            screens::close_fallback(*services, window, screen.session_id, screen.screen);
        });
        return true;
    }
    if (kind == Kind::destroyed) {
        bool known = false;
        {
            auto sessions = ws.runtime.viewer_sessions.lock();
            auto it = sessions->find(screen.session_id);
            known = it != sessions->end() && screens::labels_contain(it->second, window);
        }
        if (known) screens::dock_screen_window(ws, screen.session_id, screen.screen);
    }
    return false;
}

bool on_popout(WindowServices& ws, const std::string& window, const std::string& session_id, Kind kind) {
    if (kind == Kind::close_requested) {
        const bool first = ws.closing.popouts.lock()->insert(window).second;
        json::Value v = json::Object{};
        v["sessionId"] = session_id;
        ws.actions.emit(window, "popout-close-requested", v);
        if (first) {
            WindowServices* services = &ws;
            ws.actions.after(popout::kCloseFallback,
                             [services, window, session_id] { popout::close_fallback(*services, window, session_id); });
        }
        return true;
    }
    if (kind == Kind::destroyed && popout::move_session_to_window(ws.runtime, session_id, "main")) {
        popout::emit_session_view(ws.actions, session_id, "main", false);
    }
    return false;
}

bool on_main_close(WindowServices& ws) {
    if (runtime::session_bar_shown(ws.runtime)) {
        ws.actions.minimise("main");
        return true;
    }
    const std::size_t sessions = ws.runtime.viewer_sessions.lock()->size();
    if (sessions != 0) {
        json::Value v = json::Object{};
        v["sessions"] = static_cast<unsigned long long>(sessions);
        ws.actions.emit("main", "quit-requested", v);
        return true;
    }
    runtime::end_all_sessions(ws.runtime);
    ws.actions.exit(0);
    return false;
}

}  // namespace

bool handle_window_event(WindowEventContext& context, const std::string& window,
                         const platform::webview::WindowEvent& event, std::chrono::steady_clock::time_point now) {
    WindowServices& ws = context.services;
    const bool session_window = window.starts_with("session-");
    if (event.kind == Kind::files_dropped) {
        if ((window == "main" || session_window) && context.mode == runtime::LaunchMode::viewer) {
            dropped_files::emit_files_dropped(
                ws.actions, dropped_files::accept_drop(context.dropped, window, event.paths, event.x, event.y, now));
        }
        return false;
    }
    if (auto screen = screens::parse_screen_label(window)) return on_screen_window(ws, window, *screen, event.kind);
    if (session_window) return on_popout(ws, window, window.substr(std::string_view("session-").size()), event.kind);
    if (window == "main" && event.kind == Kind::close_requested) return on_main_close(ws);
    return false;
}

}  // namespace velmora::desktop
