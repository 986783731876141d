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

void WakeList::wake_one() {
    std::shared_ptr<async::Wake> chosen;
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
    std::deque<std::shared_ptr<async::Wake>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(waiters_);
    }
    for (auto& w : all) w->wake();
}

}  // namespace velmora::desktop
