#include "desktop/session/host_events.hpp"

#include "engine/session/features.hpp"

namespace velmora::desktop::host_events {
namespace {

constexpr std::uint32_t kViewOnly = 1;

bool is_true(const json::Object& o, std::string_view key) {
    const auto it = o.find(key);
    if (it == o.end()) return false;
    const bool* b = it->second.as_bool();
    return b != nullptr && *b;
}

bool is_false(const json::Object& o, std::string_view key) {
    const auto it = o.find(key);
    if (it == o.end()) return false;
    const bool* b = it->second.as_bool();
    return b != nullptr && !*b;
}

void take_file_members(SessionControl& control, const json::Value& message) {
    control.file_browser = is_true(*message.as_object(), "fileBrowser");
    control.file_transfer = files::client::transfer_caps(message);
}

}  // namespace

std::optional<std::string_view> message_type(const json::Value& message) {
    const json::Value* type = message.find("type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    return std::string_view(*type->as_string());
}

std::uint32_t ready_limit(const json::Object& ready) {
    auto it = ready.find("ceiling");
    if (it == ready.end()) it = ready.find("permissions");
    if (it == ready.end()) return 0;
    const json::Number* n = it->second.as_number();
    if (n == nullptr) return 0;
    // Written as an integer: 3.0 or 3e0 is not one, as the Host's own reader has it.
    if (n->kind == json::Number::Kind::Unsigned) return static_cast<std::uint32_t>(n->u);
    if (n->kind == json::Number::Kind::Signed && n->i >= 0) return static_cast<std::uint32_t>(n->i);
    return 0;
}

void apply_to_control(SessionControl& control, const json::Value& message) {
    const auto type = message_type(message);
    if (!type) return;
    const json::Object& o = *message.as_object();
    if (*type == "connected") control.host_reached = true;
    if (*type == "ready") {
        take_file_members(control, message);
        control.permission_ceiling &= ready_limit(o);
        control.current_permissions =
            is_false(o, "controlling") ? control.permission_ceiling & kViewOnly : control.permission_ceiling;
    } else if (*type == "controlState") {
        control.current_permissions =
            is_true(o, "controlling") ? control.permission_ceiling : control.permission_ceiling & kViewOnly;
        if (o.contains("features")) take_file_members(control, message);
    }
}

void apply_to_session(ViewerSession& session, const json::Value& message) {
    const auto type = message_type(message);
    if (!type) return;
    const json::Object& o = *message.as_object();
    if (*type == "ready" || (*type == "controlState" && o.contains("features")))
        session.features = session::parse_host_features(message);

    if (*type == "ready") {
        session.last_ready = message;
        session.last_control_state.reset();
        session.last_transport.reset();
        session.last_screens.reset();
        session.last_desktop.reset();
    } else if (*type == "controlState") {
        json::Value copy = message;
        if (!o.contains("features") && session.last_control_state && session.last_control_state->is_object()) {
            // A control change keeps the feature members of the last full control state.
            const json::Object& saved = *session.last_control_state->as_object();
            for (const char* key : {"features", "tools", "hostActions", "fileBrowser", "fileTransfer"})
                if (auto it = saved.find(key); it != saved.end()) (*copy.as_object())[key] = it->second;
        }
        session.last_control_state = std::move(copy);
    } else if (*type == "transport") {
        session.last_transport = message;
    } else if (*type == "screens") {
        session.last_screens = message;
    } else if (*type == "cursor") {
        session.last_cursor = message;
    } else if (*type == "desktopAvailable" || *type == "desktopUnavailable") {
        session.last_desktop = message;
    } else if (*type == "cursorShape") {
        const json::Value* id = message.find("id");
        if (id == nullptr || !id->is_string()) return;
        const std::string& key = *id->as_string();
        if (!session.cursor_shapes.contains(key) && session.cursor_shapes.size() >= kMaxCursorShapes)
            session.cursor_shapes.clear();
        session.cursor_shapes.insert_or_assign(key, message);
    }
}

std::string file_reply_key(std::string_view session_id, const json::Value& file_result) {
    const json::Value* id = file_result.find("requestId");
    std::string key(session_id);
    key += ':';
    if (id != nullptr && id->is_string()) key += *id->as_string();
    return key;
}

json::Value session_event(std::string_view session_id, const json::Value& message) {
    return json::Object{{"sessionId", std::string(session_id)}, {"event", message}};
}

}  // namespace velmora::desktop::host_events
