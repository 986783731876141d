#include "desktop/session/wake_list.hpp"

#include <algorithm>

namespace velmora::desktop {

std::shared_ptr<async::Wake> WakeList::enlist(const boost::asio::any_io_executor& ex) {
    auto waiter = std::make_shared<async::Wake>(ex);
    std::lock_guard lock(mutex_);
    if (std::exchange(remembered_, false)) {
        waiter->wake();
    } else {
        waiters_.push_back(waiter);
    }
    return waiter;
}

void WakeList::withdraw(const std::shared_ptr<async::Wake>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
}

// Wakes are posted under the lock, as the channels do: a waiter that gave up and withdraws
// afterwards never goes on while a post to its runtime is still being made.
void WakeList::wake_one() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        remembered_ = true;
        return;
    }
    waiters_.front()->wake();
    waiters_.pop_front();
}

void WakeList::wake_all() {
    std::lock_guard lock(mutex_);
    for (auto& w : waiters_) w->wake();
    waiters_.clear();
}

}  // namespace velmora::desktop
