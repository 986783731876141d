#include "engine/session/host/first_of.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/async_wake.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {

namespace asio = boost::asio;

asio::awaitable<void> first_of(std::vector<asio::awaitable<void>> waits) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(waits.size());
    for (auto& wait : waits) ops.push_back(asio::co_spawn(ex, std::move(wait), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)done;
    co_await async::throw_if_cancelled();
}

}  // namespace velmora::session::host
