#pragma once
// Tasks run once after a delay on a task pool, all on one strand so that the owner's end can
// cancel those still waiting: the window code's close fallbacks, in the program and in the
// browser bridge alike.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velmora::desktop {

class DelayedTasks {
public:
    explicit DelayedTasks(boost::asio::thread_pool& pool) : strand_(boost::asio::make_strand(pool)) {}

    void after(std::chrono::milliseconds delay, std::function<void()> task) {
        auto timer = std::make_shared<boost::asio::steady_timer>(strand_, delay);
        boost::asio::dispatch(strand_, [this, timer, task = std::move(task)]() mutable {
            std::erase_if(timers_, [](const std::weak_ptr<boost::asio::steady_timer>& t) { return t.expired(); });
            if (stopped_) return;
            timers_.push_back(timer);
            timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
                if (!ec) task();
            });
        });
    }
    // The waits still pending end without running their tasks.
    void stop() {
        boost::asio::dispatch(strand_, [this] {
            stopped_ = true;
            for (auto& t : timers_) {
                if (auto timer = t.lock()) timer->cancel();
            }
        });
    }

private:
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
    // Touched only on the strand.
    std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
    bool stopped_ = false;
};

}  // namespace velmora::desktop
