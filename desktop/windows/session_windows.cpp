#include "desktop/windows/session_windows.hpp"

namespace velmora::desktop {

CommandOffer session_command_offer(runtime::Runtime& runtime) {
    return [&runtime](const std::string& id, session::Command command) {
        auto control = runtime.session_controls.lock()->find(id);
        if (!control) return async::Offer::closed;
        return control->commands.try_send(std::move(command));
    };
}

namespace popout {

void emit_session_view(WindowActions& actions, const std::string& session_id, const std::string& window, bool focus) {
    json::Value v = json::Object{};
    v["sessionId"] = session_id;
    v["window"] = window;
    v["focus"] = focus;
    actions.emit_all("session-view", v);
}

void dock_session_window(WindowServices& ws, const std::string& session_id, bool focus) {
    const std::string label = session_window_label(session_id);
    ws.closing.popouts.lock()->erase(label);
    (void)move_session_to_window(ws.runtime, session_id, "main");
    ws.actions.destroy(label);
    if (focus) ws.actions.focus("main");
    emit_session_view(ws.actions, session_id, "main", focus);
}

void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id) {
    const bool marked = ws.closing.popouts.lock()->erase(label) != 0;
    if (marked) dock_session_window(ws, session_id, true);
}

void close_session_windows(WindowServices& ws, const std::string& session_id) {
    WindowServices* services = &ws;
    ws.actions.on_window_thread([services, session_id] {
        WindowActions& actions = services->actions;
        const std::string popout_label = session_window_label(session_id);
        bool popped_out = false;
        // The open windows' labels decide, not what the session's record says.
        for (const std::string& label : actions.window_labels()) {
            auto screen = screens::parse_screen_label(label);
            if (screen && screen->session_id == session_id) actions.destroy(label);
            if (label == popout_label) popped_out = true;
        }
        if (popped_out) dock_session_window(*services, session_id, actions.has_focus(popout_label));
    });
}

}  // namespace popout

namespace screens {

void dock_screen_window(WindowServices& ws, const std::string& session_id, std::uint8_t screen) {
    const std::string label = screen_window_label(session_id, screen);
    ws.closing.screens.lock()->erase(label);
    json::Array popped, shown;
    {
        auto sessions = ws.runtime.viewer_sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) {
            ViewerSession& record = it->second;
            set_screen_window(record, screen, std::nullopt);
            for (std::uint8_t s : popped_screens(record)) popped.emplace_back(s);
            for (std::uint8_t s : record.screens) shown.emplace_back(s);
        }
    }
    ws.actions.destroy(label);
    sync_view_screens(ws.runtime, ws.offer_command, session_id);
    // An ended session is announced too, with nothing shown anywhere.
    json::Value v = json::Object{};
    v["sessionId"] = session_id;
    v["popped"] = json::Value(std::move(popped));
    v["shown"] = json::Value(std::move(shown));
    ws.actions.emit_all("session-screens", v);
}

void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id, std::uint8_t screen) {
    const bool marked = ws.closing.screens.lock()->contains(label);
    if (marked) dock_screen_window(ws, session_id, screen);
}

}  // namespace screens

}  // namespace velmora::desktop
