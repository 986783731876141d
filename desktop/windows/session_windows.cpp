/*
 * Moves sessions and single screens of a session between the main window and windows of their own,
 * and tells the pages about each move. The session records in the runtime say which window shows
 * what. A pop-out or dock changes that record, creates or destroys the window, and then emits an
 * event from which the pages learn the new state. Close marks in ClosingWindows decide whether a
 * delayed fallback still has to dock a window, so docking clears the mark first. Locks on the
 * records are held for short blocks and released before waiting on the window thread or emitting.
 */
#include "desktop/windows/session_windows.hpp"

namespace velmora::desktop {

// The returned function keeps a reference to the runtime, which must therefore outlive it. The
// lock on the controls lasts only for the lookup statement, so the send itself runs without it.
CommandOffer session_command_offer(runtime::Runtime& runtime) {
    return [&runtime](const std::string& id, session::Command command) {
        auto control = runtime.session_controls.lock()->find(id);
        if (!control) return async::Offer::closed;
        return control->commands.try_send(std::move(command));
    };
}

namespace popout {

namespace {

// Logical pixels, as open_window expects; session and screen windows share this minimum.
constexpr popout::LogicalSize kMinSize{kMinWidth, kMinHeight};

Error belongs_elsewhere() { return Error("Session belongs to a different window"); }

}  // namespace

// `focus` only travels in the event. Actually focusing a window is left to the caller, as
// dock_into_main does.
void emit_session_view(WindowActions& actions, const std::string& session_id, const std::string& window, bool focus) {
    json::Value v = json::Object{};
    v["sessionId"] = session_id;
    v["window"] = window;
    v["focus"] = focus;
    actions.emit_all("session-view", v);
}

// Focus comes last, once the window is restored and visible, because a hidden or minimised window
// is no useful target for it.
void bring_to_front(WindowActions& actions, const std::string& label) {
    actions.unminimise(label);
    actions.show(label);
    actions.focus(label);
}

Status create_popout_window(WindowActions& actions, const std::string& label, const std::string& query,
                            const std::string& title, const Placement& placement) {
    // Stays empty when there is no main window or its monitor cannot be told; the size is then
    // worked out without a monitor, and centring is skipped.
    const std::optional<MonitorInfo> main_monitor =
        actions.has_window("main") ? actions.current_monitor("main") : std::nullopt;
    const LogicalSize size = inner_size(placement.width, placement.height, main_monitor);
    if (auto built = actions.open_window(label, query, title, size, kMinSize, true); !built) return built;
    // A saved place is used only if it still fits the monitors present now; otherwise the window
    // is centred like one that was never saved.
    if (placement.saved && restores_saved(*placement.saved, actions.monitors())) {
        const Saved& s = *placement.saved;
        // Saved values are physical pixels, unlike the logical size the window was opened with, so
        // they go through set_position and set_size. Maximising comes after both, so that the
        // normal bounds are in place first.
        actions.set_position(label, {s.x, s.y});
        actions.set_size(label, static_cast<int>(s.width), static_cast<int>(s.height));
        if (s.maximized) actions.maximise(label);
    } else if (main_monitor) {
        // Read back from the built window because centring needs the size with its frame, which
        // the requested inner size does not include. If it cannot be read, the window stays where
        // the shell put it.
        if (auto outer = actions.outer_size(label)) {
            actions.set_position(label, centred(main_monitor->geometry, outer->first, outer->second));
        }
    }
    bring_to_front(actions, label);
    return {};
}

// All arguments are checked before anything changes. The cleaned details are stored in the record,
// then the window work runs as one task on the window thread while this call waits, which is why
// it must not be called from that thread.
Status pop_out_session(WindowServices& ws, const std::string& window, const std::string& session_id,
                       const json::Value& details_arg, const json::Value& placement_arg) {
    if (window != "main") return fail("Pop out sessions from the main window");
    // The id becomes part of the window label and of the page query, so its form is checked before
    // either is built.
    if (!chat::is_session_id(session_id)) return fail("Invalid session");
    auto details = read_details(details_arg);
    if (!details) return fail(details.error());
    auto placement = read_placement(placement_arg);
    if (!placement) return fail(placement.error());
    const Details cleaned = clean_details(*details);
    {
        // This lock ends with the block. Holding it through the wait below would block
        // window-thread work that needs the sessions.
        auto sessions = ws.runtime.viewer_sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return fail(session_has_ended());
        it->second.details = cleaned;
    }
    const std::string label = session_window_label(session_id);
    // Withdraws an earlier close request for the same label. A fallback still waiting then finds
    // no mark and leaves the window alone.
    ws.closing.popouts.lock()->erase(label);
    // The task may run after the wait has timed out, so it copies its values and holds only this
    // pointer; the services must outlive it.
    WindowServices* services = &ws;
    auto done = on_window_thread_wait<Status>(ws.actions, [services, session_id, label, cleaned,
                                                           placement = *placement]() -> Status {
        WindowActions& actions = services->actions;
        if (actions.has_window(label)) {
            (void)move_session_to_window(services->runtime, session_id, label);
            bring_to_front(actions, label);
            emit_session_view(actions, session_id, label, false);
            return {};
        }
        // Routed first, so that the new page's first pull finds its session here.
        (void)move_session_to_window(services->runtime, session_id, label);
        auto built = create_popout_window(actions, label, "popout=" + session_id, popout_title(cleaned), placement);
        // If building fails, the session is routed back and the event names "main", so record and
        // pages agree again while the caller gets the error.
        const std::string shown = built ? label : "main";
        if (!built) (void)move_session_to_window(services->runtime, session_id, "main");
        emit_session_view(actions, session_id, shown, false);
        return built;
    });
    // Also reached when the window thread did not answer within the default 30 seconds.
    if (!done) return fail("The program is closing");
    return *done;
}

Status dock_session(WindowServices& ws, const std::string& window, const std::string& session_id) {
    if (!window_serves_session(window, session_id)) return fail(belongs_elsewhere());
    // An ended session is docked too: a pop-out left behind still goes.
    dock_into_main(ws, session_id, window != "main");
    return {};
}

// The route changes before the window is destroyed and before the event goes out, so a page that
// reacts by asking for the session finds it in main. A failed move is ignored, and the window is
// still destroyed.
void dock_into_main(WindowServices& ws, const std::string& session_id, bool focus) {
    const std::string label = session_window_label(session_id);
    ws.closing.popouts.lock()->erase(label);
    (void)move_session_to_window(ws.runtime, session_id, "main");
    ws.actions.destroy(label);
    if (focus) ws.actions.focus("main");
    emit_session_view(ws.actions, session_id, "main", focus);
}

void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id) {
    // Checking and removing the mark is one step under the lock, so of two fallbacks for one label
    // only one docks. The lock ends with this statement, before dock_into_main takes it again.
    const bool marked = ws.closing.popouts.lock()->erase(label) != 0;
    if (marked) dock_into_main(ws, session_id, true);
}

void close_session_windows(WindowServices& ws, const std::string& session_id) {
    WindowServices* services = &ws;
    ws.actions.on_window_thread([services, session_id] {
        WindowActions& actions = services->actions;
        const std::string popout_label = session_window_label(session_id);
        bool popped_out = false;
        // The open windows' labels decide, not what the session's record says.
        for (const std::string& label : actions.window_labels()) {
            // The loop runs over a returned list of labels, so destroying windows does not disturb
            // it. The pop-out is only noted here and docked after the loop.
            auto screen = screens::parse_screen_label(label);
            if (screen && screen->session_id == session_id) actions.destroy(label);
            if (label == popout_label) popped_out = true;
        }
        // The focus is read while the pop-out still exists, as arguments are evaluated before
        // dock_into_main destroys it.
        if (popped_out) dock_into_main(*services, session_id, actions.has_focus(popout_label));
    });
}

// The lock is held until the answer is built, so all its fields describe the same moment.
Result<json::Value> session_view(runtime::Runtime& rt, const std::string& window, const std::string& session_id) {
    if (!window_serves_session(window, session_id)) return fail(belongs_elsewhere());
    auto sessions = rt.viewer_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return fail(session_has_ended());
    const ViewerSession& s = it->second;
    json::Array events;
    // Messages that never arrived are skipped. Cursor shapes are added before the last cursor
    // message, so a page replaying the list in order has the shapes first.
    for (const auto* kept : {&s.last_ready, &s.last_control_state, &s.last_transport, &s.last_screens, &s.last_desktop}) {
        if (*kept) events.push_back(**kept);
    }
    for (const auto& entry : s.cursor_shapes) events.push_back(entry.second);
    if (s.last_cursor) events.push_back(*s.last_cursor);
    json::Array shown, popped;
    for (std::uint8_t n : s.screens) shown.emplace_back(n);
    for (std::uint8_t n : screens::popped_screens(s)) popped.emplace_back(n);
    json::Value v = json::Object{};
    v["view"] = s.window;
    v["started"] = s.started;
    v["name"] = s.details ? s.details->name : std::string();
    v["reason"] = s.details ? s.details->reason : std::string();
    // Null both when the session has no details and when its details carry no host id; name and
    // reason fall back to empty text instead.
    v["hostId"] = s.details && s.details->host_id ? json::Value(*s.details->host_id) : json::Value(nullptr);
    v["events"] = json::Value(std::move(events));
    v["screens"] = json::Value(std::move(shown));
    v["popped"] = json::Value(std::move(popped));
    return v;
}

}  // namespace popout

namespace screens {

void emit_session_screens(WindowServices& ws, const std::string& session_id) {
    json::Array popped, shown;
    {
        // The lists are filled under the lock and sent after it is released.
        auto sessions = ws.runtime.viewer_sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) {
            for (std::uint8_t s : popped_screens(it->second)) popped.emplace_back(s);
            for (std::uint8_t s : it->second.screens) shown.emplace_back(s);
        }
    }
    // An ended session is announced too, with nothing shown anywhere.
    json::Value v = json::Object{};
    v["sessionId"] = session_id;
    v["popped"] = json::Value(std::move(popped));
    v["shown"] = json::Value(std::move(shown));
    ws.actions.emit_all("session-screens", v);
}

// The record is updated before the stream sync and the event, since both depend on which windows
// show which screens.
void dock_screen_window(WindowServices& ws, const std::string& session_id, std::uint8_t screen) {
    const std::string label = screen_window_label(session_id, screen);
    ws.closing.screens.lock()->erase(label);
    {
        auto sessions = ws.runtime.viewer_sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) set_screen_window(it->second, screen, std::nullopt);
    }
    ws.actions.destroy(label);
    sync_view_screens(ws.runtime, ws.offer_command, session_id);
    emit_session_screens(ws, session_id);
}

void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id, std::uint8_t screen) {
    // The mark is only looked at here; dock_screen_window removes it.
    const bool marked = ws.closing.screens.lock()->contains(label);
    if (marked) dock_screen_window(ws, session_id, screen);
}

// Unlike a session pop-out, the screen is recorded in its new window only after that window was
// built. A failed build therefore leaves the screen's place in the record as it was.
Status pop_out_screen(WindowServices& ws, const std::string& window, const std::string& session_id,
                      std::uint8_t screen, const json::Value& details_arg, const json::Value& placement_arg) {
    auto details = popout::read_details(details_arg);
    if (!details) return fail(details.error());
    auto placement = popout::read_placement(placement_arg);
    if (!placement) return fail(placement.error());
    const std::string label = screen_window_label(session_id, screen);
    {
        auto sessions = ws.runtime.viewer_sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return fail(popout::session_has_ended());
        ViewerSession& record = it->second;
        if (window != record.window && !labels_contain(record, window)) return fail(popout::shown_in_another_window());
        if (!record.features.screens2 || screen > kMaxScreenIndex) {
            return fail("This Host shows one screen at a time; update the Host");
        }
        // Details already on the record are kept; the caller's only fill a gap.
        if (!record.details) record.details = *details;
        // A screen already shown somewhere can always move into a window of its own.
        if (count_screens(record, record.screens, screen) > kMaxShownScreens - 1) {
            // The check leaves room for the screen being added: with the limit of 4, a count of 3
            // passes and 4 is refused.
            return fail("Show at most 4 screens at once");
        }
    }
    WindowServices* services = &ws;
    // Nothing: the window was there and only raised; else how building it went.
    auto built = on_window_thread_wait<std::optional<Status>>(
        ws.actions, [services, label, session_id, screen, details = *details,
                     placement = *placement]() -> std::optional<Status> {
            WindowActions& actions = services->actions;
            if (actions.has_window(label)) {
                // Raising an existing window also cancels its pending close, so the fallback will
                // not dock it.
                services->closing.screens.lock()->erase(label);
                actions.unminimise(label);
                actions.focus(label);
                return std::nullopt;
            }
            return popout::create_popout_window(actions, label,
                                                "popout=" + session_id + "&screen=" + std::to_string(screen),
                                                popout::screen_title(details, screen), placement);
        });
    if (!built) return fail("The program is closing");
    // The window was only raised, so neither the record nor the streamed screens changed and there
    // is nothing to announce.
    if (!*built) return {};
    const Status& created = **built;
    if (created) {
        // Looked up again: the session may have changed or ended while the window was built.
        auto sessions = ws.runtime.viewer_sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) set_screen_window(it->second, screen, label);
    }
    sync_view_screens(ws.runtime, ws.offer_command, session_id);
    emit_session_screens(ws, session_id);
    return created;
}

Status dock_screen(WindowServices& ws, const std::string& window, const std::string& session_id, std::uint8_t screen) {
    if (!popout::window_serves_session(window, session_id)) return fail("Session belongs to a different window");
    dock_screen_window(ws, session_id, screen);
    return {};
}

Status screen_window_visible(WindowServices& ws, const std::string& window, const std::string& session_id,
                             std::uint8_t screen, bool visible) {
    {
        auto sessions = ws.runtime.viewer_sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return fail(popout::session_has_ended());
        ViewerSession& record = it->second;
        // Only the window that currently shows the screen may report on it, so a late report from
        // a previous one is refused.
        const auto shown_in = window_for_screen(record, screen, record.window);
        if (!shown_in || *shown_in != window) return fail(popout::shown_in_another_window());
        // The queue is reset only when the screen really was hidden; a repeated "visible" report
        // leaves it running.
        if (visible) {
            // Seen again: the window starts over from the screen's layout.
            if (record.hidden.erase(screen) != 0) video::reset_for_window(*screen_queue(record, screen));
        } else if (record.popped.contains(screen)) {
            // Only popped-out screens can be hidden this way. For a screen in the session's own
            // window the report changes nothing.
            record.hidden.insert(screen);
        }
    }
    // Runs after the lock is released, so that the Host's streamed screens follow the new hidden
    // set.
    sync_view_screens(ws.runtime, ws.offer_command, session_id);
    return {};
}

}  // namespace screens

}  // namespace velmora::desktop
