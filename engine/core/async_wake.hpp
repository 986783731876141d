#pragma once
// One waiting coroutine that another thread may wake. The waiter parks on a
// timer of its own executor; a wake, from any thread, posts the timer's cancel
// to that executor, so the timer is only ever touched there. A waiter must run
// on one thread or a strand: the posted cancel then cannot overtake the
// coroutine on its way into the wait.
//
// A wake that comes before the wait starts is kept (`woken`), so it is never
// lost; a wait whose coroutine is itself cancelled ends too, and the caller
// tells the two apart with `woken`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace velmora::async {

namespace asio = boost::asio;

class Wake {
public:
    explicit Wake(const asio::any_io_executor& ex) : executor_(ex), timer_(std::make_shared<asio::steady_timer>(ex)) {
        timer_->expires_at(asio::steady_timer::time_point::max());
    }
    // Waits until the wake, the deadline, or the coroutine's own cancellation.
    asio::awaitable<void> wait(asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max()) {
        if (woken_.load()) co_return;
        timer_->expires_at(deadline);
        if (woken_.load()) co_return;
        boost::system::error_code ignored;
        co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Any thread. The cancel is posted before the wake is marked: a waiter that sees the mark
    // and goes on leaves its runtime with that post still to run, so the runtime outlives it.
    void wake() {
        if (posted_.exchange(true)) return;
        asio::post(executor_, [timer = timer_] { timer->cancel(); });
        woken_.store(true);
    }
    bool woken() const { return woken_.load(); }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<asio::steady_timer> timer_;
    std::atomic<bool> posted_{false};
    std::atomic<bool> woken_{false};
};

// Takes a parked waiter off its list when the waiting frame is destroyed without resuming, as
// when its runtime goes first: a later wake would otherwise post to an executor that is gone.
// `release` once the wait has come back, which hands the list back to the caller's own logic.
template <class List, class Item>
class Withdrawn {
public:
    Withdrawn(std::mutex& mutex, List& list, Item item) : mutex_(&mutex), list_(&list), item_(std::move(item)) {}
    Withdrawn(const Withdrawn&) = delete;
    Withdrawn& operator=(const Withdrawn&) = delete;
    ~Withdrawn() {
        if (!item_) return;
        std::lock_guard lock(*mutex_);
        list_->erase(std::remove(list_->begin(), list_->end(), item_), list_->end());
    }
    void release() noexcept { item_ = nullptr; }

private:
    std::mutex* mutex_;
    List* list_;
    Item item_;
};

// Throws when the calling coroutine has been cancelled, so that no code runs after a wait
// for a branch that lost its race.
inline asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace velmora::async
