#pragma once
// Waiting for whichever of several waits finishes first, when how many there are is only known
// at run time (the awaitable operators need them written out).

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace velmora::session::host {

// Waits until the first of `waits` finishes; the others are cancelled.
boost::asio::awaitable<void> first_of(std::vector<boost::asio::awaitable<void>> waits);

}  // namespace velmora::session::host
