#pragma once
// The waiters of one frame or sound queue. A waiter is a coroutine parked on a timer of its own
// executor with a deadline; any thread may wake it, by posting the timer's cancel to that
// executor. Waking one waiter when nobody waits is remembered and satisfies the next waiter at
// once; waking all remembers nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

namespace velmora::desktop {

class QueueWaiter {
public:
    explicit QueueWaiter(const boost::asio::any_io_executor& ex);
    // Returns at the wake or the deadline, whichever comes first (also when the wake came first).
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline);
    // Any thread.
    void wake();
    bool woken() const { return woken_.load(); }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::atomic<bool> woken_{false};
};

class WakeList {
public:
    // Registers a waiter of the calling executor; a remembered wake wakes it at once.
    std::shared_ptr<QueueWaiter> enlist(const boost::asio::any_io_executor& ex);
    // Takes a waiter out that stopped waiting without being woken.
    void withdraw(const std::shared_ptr<QueueWaiter>& waiter);
    void wake_one();
    void wake_all();

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<QueueWaiter>> waiters_;
    bool remembered_ = false;
};

}  // namespace velmora::desktop
