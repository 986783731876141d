#pragma once
// The asynchronous vocabulary of the transport: coroutines on Asio, errors as
// values, and a time limit that abandons (cancels) the work it bounds.
//
// Every operation can be cancelled through Asio's cancellation (a caller's
// `||` with its own timer, or a cancellation slot). A cancelled operation ends
// as Asio ends cancelled coroutines and does nothing more: no cache entry, no
// fall-back connection, no send.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "engine/core/error.hpp"

namespace velmora::transport {

namespace asio = boost::asio;

// Completion token that gives (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A library error as our error: its message, and its code when it is the system's.
Error net_error(const boost::system::error_code& ec);

// Whether the calling coroutine has been cancelled; checked before each side effect.
inline asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs `op` until it finishes or `limit` passes, whichever comes first. On
// time-out the operation is cancelled (and has ended) before this returns nothing.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto winner = co_await (std::move(op) || timer.async_wait(use_tuple));
    if (winner.index() == 0) co_return std::optional<T>(std::move(std::get<0>(winner)));
    co_return std::nullopt;
}

}  // namespace velmora::transport
