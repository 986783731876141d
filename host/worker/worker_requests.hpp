#pragma once
// A worker's handling of the service's requests: each is checked against
// the pipe it came on and against its own bounds, carried out by the
// worker's desktop and answered with exactly one reply. Commands are written
// back to text and read again with the session's own command reader, so the
// session channel's limits hold for everything a worker acts on.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/session/host_desktop.hpp"
#include "host/ipc/request.hpp"

namespace velmora::ipc {

// The reply bytes; every failure becomes an error reply.
boost::asio::awaitable<std::vector<std::uint8_t>> handle_request(session::HostDesktop& desktop, Request request,
                                                                 Channel channel);

}  // namespace velmora::ipc
