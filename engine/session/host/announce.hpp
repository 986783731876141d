#pragma once
// Who takes part in the session, sent to everybody after each change that
// matters: the watchers and the primary Viewer are only offered the message,
// the Host's own front end (the host-event sink) waits for room.

#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

asio::awaitable<void> announce_participants(HostSession& s);

}  // namespace velmora::session::host
