#pragma once
// The status pipe's one request and one reply. A request without fields is
// its name as a JSON string; one with fields is an object whose single member
// is the name and holds the fields. The reader also takes the object form
// with null for a request without fields, the fields in any order or as an
// array of their values, and skips members it does not know. Replies are one
// JSON object of one member; a status reply too large for the pipe loses its
// oldest chat messages until it fits, so the person always gets an answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/ipc/framing.hpp"

namespace velmora::status {

// Both directions, both ends.
inline constexpr std::size_t kPacketLimit = ipc::kChannelLimit;

struct StatusRequest {};
struct ChatSnapshot {
    std::string session_id;
};
struct ChatSend {
    std::string session_id;
    std::string text;
};
struct RefreshCode {};
struct Pause {};
struct Resume {};
struct EndSession {
    std::string session_id;
};
struct SetPcPassword {
    std::optional<std::string> password;  // none: remove the PC password
};
// In the order of the names, which the unknown-name fault lists.
using Action = std::variant<StatusRequest, ChatSnapshot, ChatSend, RefreshCode, Pause, Resume, EndSession, SetPcPassword>;

inline constexpr std::string_view kActionNames[] = {"status", "chatSnapshot", "chatSend",   "refreshCode",
                                                    "pause",  "resume",       "endSession", "setPcPassword"};

// The whole text as one request; the fault is the JSON reader's, with its place.
Result<Action> read_action(std::string_view text);
// The client's compact form: a bare name, or the one-member object with the fields in order.
std::string write_action(const Action& action);
// Overwrite a password carried by the request.
void wipe_password(SetPcPassword& set);
void wipe_action(Action& action);

json::Value error_reply(std::string_view message);
// The reply's text within the packet limit; a status reply whose chat snapshot makes it too
// long loses its oldest messages first. Nothing when even that cannot make it fit.
std::optional<std::string> encode_reply(json::Value reply);

}  // namespace velmora::status
