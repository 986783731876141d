#pragma once
// Waiting for a descriptor that becomes readable when its object is signalled (a pidfd, an
// eventfd) without blocking the runtime: a zero-timeout poll every 20 ms until a time limit.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velmora::os {

// True when `fd` was signalled, false when the limit passed first (or the poll failed).
boost::asio::awaitable<bool> wait_handle(int fd, std::chrono::milliseconds limit);

}  // namespace velmora::os
