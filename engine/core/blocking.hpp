#pragma once
// Blocking jobs awaited from a program's one runtime thread. A job owns its
// inputs, runs once on a thread of the blocking pool and hands one result back
// through a one-place channel, so the runtime thread never waits on it. An
// exception escaping the job becomes a join failure. Dropping the handle does
// not stop the job: it runs to its end and its result is dropped with it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/core/channel.hpp"

namespace velmora::async {

// Hands a task to the blocking pool (a thread pool beside the runtime's thread).
using BlockingPool = std::function<void(std::function<void()>)>;
// The pool over a thread pool, which must outlive what is handed to it.
inline BlockingPool blocking_pool(asio::thread_pool& threads) {
    return [&threads](std::function<void()> task) { asio::post(threads, std::move(task)); };
}

inline constexpr std::string_view kPoolStopped = "The program is stopping";

// A job that did not give its result: the text of what escaped it, or kPoolStopped when the pool
// dropped it unrun.
struct JoinFailure {
    std::string text;
    friend bool operator==(const JoinFailure&, const JoinFailure&) = default;
};
template <class R>
using Joined = std::expected<R, JoinFailure>;

template <class R>
class JoinHandle {
public:
    explicit JoinHandle(Receiver<Joined<R>> rx) : rx_(std::move(rx)) {}
    // The job's result, once; waiting may be given up (the handle dropped) at any time.
    asio::awaitable<Joined<R>> join() {
        auto result = co_await rx_.receive();
        if (!result) co_return std::unexpected(JoinFailure{std::string(kPoolStopped)});
        co_return std::move(*result);
    }

private:
    Receiver<Joined<R>> rx_;
};

namespace detail {
template <class R, class F>
Joined<R> run_job(F& work) {
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            return {};
        } else {
            return work();
        }
    } catch (const std::exception& e) {
        return std::unexpected(JoinFailure{e.what()});
    } catch (...) {
        return std::unexpected(JoinFailure{"The job failed"});
    }
}
}  // namespace detail

// Starts `work` on the pool; its captures move with it and are released on the pool thread, also
// when the pool drops the job unrun. `work` need not be copyable.
template <class F>
JoinHandle<std::invoke_result_t<F&>> spawn_blocking(const BlockingPool& pool, F work) {
    using R = std::invoke_result_t<F&>;
    struct Job {
        Sender<Joined<R>> tx;
        std::optional<F> work;
    };
    // No structured binding here: g++ 12 destroys one twice in a coroutine frame.
    auto ends = channel<Joined<R>>(1);
    JoinHandle<R> handle(std::move(ends.second));
    auto job = std::make_shared<Job>(Job{std::move(ends.first), std::move(work)});
    pool([job = std::move(job)] {
        if (!job->work) return;  // run once only
        Joined<R> result = detail::run_job<R>(*job->work);
        job->work.reset();
        // Refused only when nobody awaits it any more: the result goes with the job.
        (void)job->tx.try_send(std::move(result));
        job->tx.reset();
    });
    return handle;
}

// Runs `work` on the pool and gives its value; a join failure is thrown as an error.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(const BlockingPool& pool, F work) {
    auto handle = spawn_blocking(pool, std::move(work));
    auto joined = co_await handle.join();
    if (!joined) throw std::runtime_error(joined.error().text);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*joined);
}

}  // namespace velmora::async
