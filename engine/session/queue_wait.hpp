#pragma once
// A coroutine's wait on a bounded queue (link_queue.hpp), whose senders only ever offer: the
// queue's waker, called on the sender's thread, wakes the coroutine that is waiting at that
// moment. One waiting coroutine per queue, on one thread or a strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "engine/core/async_wake.hpp"
#include "engine/session/link_queue.hpp"

namespace velmora::session {

// The wake of whoever waits on a queue now; set before looking at the queue, so an item put in
// between the look and the wait is not missed.
class QueueWake {
public:
    void wake() {
        std::lock_guard lock(mutex_);
        if (waiting_) waiting_->wake();
    }
    void wait_with(std::shared_ptr<async::Wake> w) {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(w);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<async::Wake> waiting_;
};

// Installs the wake as the queue's waker; the wake outlives the queue's senders' calls.
template <class T>
std::shared_ptr<QueueWake> wake_on(QueueReceiver<T>& queue) {
    auto woken = std::make_shared<QueueWake>();
    queue.set_waker([woken] { woken->wake(); });
    return woken;
}

// The queue's next item, waiting for it; nothing once every sender is gone and it is empty.
template <class T>
boost::asio::awaitable<std::optional<T>> next_item(QueueReceiver<T>& queue, QueueWake& woken) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (auto item = queue.try_receive()) co_return item;
        if (queue.finished()) co_return std::nullopt;
        auto wake = std::make_shared<async::Wake>(ex);
        woken.wait_with(wake);
        if (auto item = queue.try_receive()) {
            woken.wait_with(nullptr);
            co_return item;
        }
        if (queue.finished()) {
            woken.wait_with(nullptr);
            co_return std::nullopt;
        }
        co_await wake->wait();
        woken.wait_with(nullptr);
        co_await async::throw_if_cancelled();
    }
}

}  // namespace velmora::session
