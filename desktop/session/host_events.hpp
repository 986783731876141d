#pragma once
// What one message from the Host changes in a Viewer session's records before it goes on to the
// front-end: the permissions, file browsing and file transfer of its control record from
// "ready" and "controlState", and the Host's features and last messages of its session record,
// which a window that starts showing the session later begins from.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/session/session_control.hpp"
#include "desktop/session/viewer_session.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::host_events {

inline constexpr std::size_t kMaxCursorShapes = 64;

// The message's "type" when it is an object with a text "type".
std::optional<std::string_view> message_type(const json::Value& message);

// The permission limit of a "ready": "ceiling" when present (whatever its value), else
// "permissions"; the low 32 bits of a non-negative integer, else nothing allowed.
std::uint32_t ready_limit(const json::Object& ready);

// The control record's part of a "ready" or "controlState"; other messages change nothing.
void apply_to_control(SessionControl& control, const json::Value& message);

// The session record's part: features and the saved last messages.
void apply_to_session(ViewerSession& session, const json::Value& message);

// The key of the file request a "fileResult" answers: "<session id>:<requestId>", the request
// id empty when it is missing or not text.
std::string file_reply_key(std::string_view session_id, const json::Value& file_result);

// {"sessionId": id, "event": message}
json::Value session_event(std::string_view session_id, const json::Value& message);

}  // namespace velmora::desktop::host_events
