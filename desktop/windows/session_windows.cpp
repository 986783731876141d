#include "desktop/windows/session_windows.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::desktop {

namespace popout {

std::string session_window_label(std::string_view session_id) { return "session-" + std::string(session_id); }

bool move_session_to_window(runtime::Runtime& rt, const std::string& session_id, const std::string& window) {
    auto table = rt.session_windows.lock();
    auto it = table->find(session_id);
    if (it == table->end() || it->second.window == window) return false;
    it->second.window = window;
    it->second.shown.clear();
    return true;
}

void emit_session_view(WindowActions& actions, const std::string& session_id, const std::string& window, bool focus) {
    json::Value v = json::Object{};
    v["sessionId"] = session_id;
    v["window"] = window;
    v["focus"] = focus;
    actions.emit(window, "session-view", v);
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

}  // namespace popout

namespace screens {

std::optional<ScreenLabel> parse_screen_label(std::string_view label) {
    constexpr std::string_view prefix = "session-", infix = "-screen-";
    if (!label.starts_with(prefix)) return std::nullopt;
    label.remove_prefix(prefix.size());
    if (label.size() <= 32 + infix.size() || label.substr(32, infix.size()) != infix) return std::nullopt;
    const std::string_view id = label.substr(0, 32);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    const std::string_view index = label.substr(32 + infix.size());
    if (index.size() > 2 || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    if (index.size() == 2 && (index[0] != '1' || index[1] > '5')) return std::nullopt;
    return ScreenLabel{std::string(id), index.size() == 1 ? index[0] - '0' : 10 + (index[1] - '0')};
}

void dock_screen_window(WindowServices& ws, const std::string& session_id, int screen) {
    const std::string label = popout::session_window_label(session_id) + "-screen-" + std::to_string(screen);
    ws.closing.screens.lock()->erase(label);
    std::optional<json::Value> change;
    std::string owner;
    {
        auto table = ws.runtime.session_windows.lock();
        if (auto it = table->find(session_id); it != table->end()) {
            runtime::SessionWindow& record = it->second;
            record.screen_windows.erase(label);
            record.shown.insert(screen);
            owner = record.window;
            json::Array popped, shown;
            for (const std::string& w : record.screen_windows) {
                if (auto parsed = parse_screen_label(w)) popped.emplace_back(parsed->screen);
            }
            for (int s : record.shown) shown.emplace_back(s);
            json::Value v = json::Object{};
            v["sessionId"] = session_id;
            v["popped"] = json::Value(std::move(popped));
            v["shown"] = json::Value(std::move(shown));
            change = std::move(v);
        }
    }
    ws.actions.destroy(label);
    if (change) ws.actions.emit(owner, "session-screens", *change);
}

void close_fallback(WindowServices& ws, const std::string& label, const std::string& session_id, int screen) {
    const bool marked = ws.closing.screens.lock()->contains(label);
    if (marked) dock_screen_window(ws, session_id, screen);
}

}  // namespace screens

}  // namespace velmora::desktop
