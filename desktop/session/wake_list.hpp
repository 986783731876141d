#pragma once
// The waiters of one frame or sound queue, each a coroutine parked with a deadline that any
// thread may wake. Waking one waiter when nobody waits is remembered and satisfies the next
// waiter at once; waking all remembers nothing.

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "engine/core/async_wake.hpp"

namespace velmora::desktop {

class WakeList {
public:
    // Registers a waiter of the calling executor; a remembered wake wakes it at once.
    std::shared_ptr<async::Wake> enlist(const boost::asio::any_io_executor& ex);
    // Takes a waiter out that stopped waiting without being woken.
    void withdraw(const std::shared_ptr<async::Wake>& waiter);
    // Withdraws the waiter should the waiting frame be destroyed while parked; `release` once
    // the wait has come back.
    async::Withdrawn<std::deque<std::shared_ptr<async::Wake>>, std::shared_ptr<async::Wake>> parked(
        const std::shared_ptr<async::Wake>& waiter) {
        return {mutex_, waiters_, waiter};
    }
    void wake_one();
    void wake_all();

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<async::Wake>> waiters_;
    bool remembered_ = false;
};

}  // namespace velmora::desktop
