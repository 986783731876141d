#pragma once
// The session's chat window and the checks and reads its page rests on. A chat window shows the
// conversation of one session; it may read and write that conversation only, while a window
// that serves a session may reach that session's, and `main` every one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/runtime/launch_mode.hpp"
#include "desktop/windows/session_windows.hpp"
#include "engine/chat/hub.hpp"
#include "engine/core/error.hpp"
#include "host/status/pipe/client.hpp"

namespace velmora::desktop::chat {

inline constexpr std::string_view kOtherWindow = "Conversation belongs to a different window";
inline constexpr std::string_view kTitle = "Velmora — Support chat";
inline constexpr popout::LogicalSize kSize{340, 440}, kMinSize{280, 300};
// A new chat window's distance from the work area's right and bottom edges, physical pixels.
inline constexpr int kMargin = 16;
// How often, and how many times at most, a new window's frame is looked at until the window
// manager has framed it, to place it again with its decorations.
inline constexpr std::chrono::milliseconds kFrameRecheck{100};
inline constexpr int kFrameRechecks = 20;

// "chat-" and the session id, as given.
std::string chat_window_label(std::string_view session_id);

// Whether `window` may read and write the session's conversation: a window that serves the
// session, or the session's own chat window. Fails with kOtherWindow.
Status check_conversation_window(std::string_view window, std::string_view session_id);

// Where the outer top-left corner of a new chat window of w × h goes: kMargin in from the work
// area's bottom-right corner, or on its left (top) edge when it is too narrow (low).
Position chat_window_position(const ScreenRect& work_area, int w, int h);

// What the chat reads: where this launch mode keeps the conversations.
struct ChatServices {
    runtime::LaunchMode mode = runtime::LaunchMode::viewer;
    std::shared_ptr<velmora::chat::Hub> hub;
    // In the installed-host mode the Host service holds the conversations: its status pipe.
    std::function<status::ClientSetup()> status_pipe;
};

// The conversation for a window that may read it: the Host service's, asked over its status
// pipe (blocking the caller for at most the pipe's time limits), in the installed-host mode;
// the hub's in every other.
Result<velmora::chat::Snapshot> conversation_snapshot(const ChatServices& services, std::string_view window,
                                                      std::string_view session_id);

// The conversation in the Host service's reply to "chatSnapshot": its "error" text as the
// refusal, else its "chat" read as a conversation.
Result<velmora::chat::Snapshot> snapshot_of_reply(const json::Value& reply);

// Sends a message of the person at this PC: through the Host service's status pipe in the
// installed-host mode, through the hub otherwise. The window is checked by the caller.
Status send_chat_message(const ChatServices& services, const std::string& session_id, const std::string& text);

// Shows the session's chat window, built and placed in the bottom-right corner when missing,
// taking the focus only when `focus` is true. An open one is neither moved nor resized. On the
// window thread.
Status open_chat_window(WindowActions& actions, const std::string& session_id, bool focus);

// What a session task calls when the PC's side said something: the chat window shown without
// the focus, from any thread and without waiting; a failure is left alone.
std::function<void(const std::string& session_id)> chat_window_opener(WindowActions& actions);

}  // namespace velmora::desktop::chat
