#include "desktop/session/wake_list.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velmora::desktop {

namespace asio = boost::asio;

QueueWaiter::QueueWaiter(const asio::any_io_executor& ex)
    : executor_(ex), timer_(std::make_shared<asio::steady_timer>(ex)) {}

asio::awaitable<void> QueueWaiter::wait(std::chrono::steady_clock::time_point deadline) {
    if (woken_.load()) co_return;
    timer_->expires_at(deadline);
    // A wake between the check and here posted its cancel after this point, so it is not lost.
    if (woken_.load()) co_return;
    boost::system::error_code ignored;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void QueueWaiter::wake() {
    if (woken_.exchange(true)) return;
    asio::post(executor_, [timer = timer_] { timer->cancel(); });
}

std::shared_ptr<QueueWaiter> WakeList::enlist(const asio::any_io_executor& ex) {
    auto waiter = std::make_shared<QueueWaiter>(ex);
    std::lock_guard lock(mutex_);
    if (std::exchange(remembered_, false)) {
        waiter->wake();
    } else {
        waiters_.push_back(waiter);
    }
    return waiter;
}

void WakeList::withdraw(const std::shared_ptr<QueueWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
}

void WakeList::wake_one() {
    std::shared_ptr<QueueWaiter> chosen;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            remembered_ = true;
            return;
        }
        chosen = std::move(waiters_.front());
        waiters_.pop_front();
    }
    chosen->wake();
}

void WakeList::wake_all() {
    std::deque<std::shared_ptr<QueueWaiter>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(waiters_);
    }
    for (auto& w : all) w->wake();
}

}  // namespace velmora::desktop
