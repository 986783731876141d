#pragma once
// Blocking work awaited from the program's runtime: the work runs on a pool thread and its
// result comes back through a one-place channel, so the runtime thread never waits on it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "engine/core/channel.hpp"

namespace velmora::desktop::runtime {

// Hands a task to the blocking pool.
using BlockingPool = std::function<void(std::function<void()>)>;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const BlockingPool& pool, F work) {
    using R = std::invoke_result_t<F&>;
    // No structured binding here: g++ 12 destroys one twice in a coroutine frame.
    auto ends = async::channel<R>(1);
    async::Receiver<R> rx = std::move(ends.second);
    pool([tx = std::move(ends.first), work = std::move(work)]() mutable { tx.try_send(work()); });
    auto result = co_await rx.receive();
    // The pool dropped the task unrun: it is stopping with the program.
    if (!result) throw std::runtime_error("The program is stopping");
    co_return std::move(*result);
}

}  // namespace velmora::desktop::runtime
