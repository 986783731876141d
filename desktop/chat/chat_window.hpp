#pragma once
// The session's chat window. This program has no chat window yet: opening one shows nothing and
// answers so. A chat text from the Host is recorded in the hub either way, and the session bar
// can show the conversation from there.

#include <string>

#include "engine/core/error.hpp"

namespace velmora::desktop::chat {

inline constexpr std::string_view kNoChatWindow = "This program has no chat window yet";

// Shows the session's chat window, made when missing, taking the focus only when `focus` is
// true. Fails with kNoChatWindow: there is no window to show.
Status open_chat_window(const std::string& session_id, bool focus);

}  // namespace velmora::desktop::chat
