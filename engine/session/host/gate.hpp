#pragma once
// The primary Viewer's receive side: every packet is decrypted, read as one
// command and passed through the permission gate. A command that only touches
// the session's own state is carried out here; one that needs the PC goes to
// the request or the management worker without waiting (a full queue is
// answered "busy" at once). A command that fails the gate is not answered:
// the loop ends with the refusal, and with it the Viewer's connection.

#include <string_view>

#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr std::string_view kCanOnlyView = "This session can only view";
inline constexpr std::string_view kCannotAnnotate = "This session cannot annotate";
inline constexpr std::string_view kCannotWatchClipboard = "This session cannot watch the clipboard";
inline constexpr std::string_view kQueueClosed = "The session is closing";

// Runs until the Viewer ends, leaves or is refused, or the session is
// cancelled (success). Sets `s.access_refused` when it ends on an access
// refusal (a failed check or a message that does not decrypt).
asio::awaitable<Status> primary_receive_loop(HostSession& s);

}  // namespace velmora::session::host
