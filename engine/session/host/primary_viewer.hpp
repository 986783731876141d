#pragma once
// The primary Viewer's connection: its receive loop and gate, raced with the
// writer that encrypts the session's packets for it and puts them on the path.

#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

// Takes ViewerQueue's packets in order, encrypts each and sends it; a failed
// encryption or send ends it with that error.
asio::awaitable<Status> write_to_viewer(HostSession& s);

// The receive loop raced with the writer; the first to end gives the result.
asio::awaitable<Status> run_primary_viewer(HostSession& s);

}  // namespace velmora::session::host
