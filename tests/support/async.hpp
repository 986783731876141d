#pragma once
// Runs coroutines to their end on a runtime of the test's, on the calling
// thread. What a coroutine makes (connections) belongs to that runtime and must
// be dropped before it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace velmora::testing {

class Runtime {
public:
    // Runs the runtime until `op` has finished; throws when it has not within `limit`.
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
        namespace asio = boost::asio;
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(
            io_, [&, op = std::move(op)]() mutable -> asio::awaitable<void> { result.emplace(co_await std::move(op)); },
            [&](std::exception_ptr e) {
                error = e;
                done = true;
            });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        io_.restart();
        while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
        if (!done) throw std::runtime_error("the operation did not finish in time");
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_{1};
};

// One coroutine on a runtime of its own, for results that need no runtime afterwards.
template <class T>
T run_async(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    Runtime runtime;
    return runtime.run(std::move(op), limit);
}

}  // namespace velmora::testing
