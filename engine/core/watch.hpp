#pragma once
// Two small signals between tasks of a runtime (and other threads).
//
// A watch channel holds the latest value only, with a change counter: a
// receiver takes the current value, marking it seen, and waits for the next
// change; the sender's end closing counts as a change.
//
// A notify signal wakes one waiter; a notification given while nobody waits
// is kept, once, for the next waiter.
//
// Waiting coroutines must each run on one thread or a strand (see Wake).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/async_wake.hpp"

namespace velmora::async {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T first) : value(std::move(first)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::shared_ptr<Wake>> waiters;
    void wake_all() {
        for (auto& w : waiters) w->wake();
        waiters.clear();
    }
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed || state_->version != seen_;
    }
    // Finishes once a value not yet seen is there (true) or the sender's end has closed (false).
    asio::awaitable<bool> changed() {
        auto state = state_;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto wake = std::make_shared<Wake>(ex);
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) co_return true;
                if (state->closed) co_return false;
                state->waiters.push_back(wake);
            }
            {
                Withdrawn parked(state->mutex, state->waiters, wake);
                co_await wake->wait();
                parked.release();
            }
            if (!wake->woken()) {
                std::lock_guard lock(state->mutex);
                std::erase(state->waiters, wake);
            }
            co_await throw_if_cancelled();
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(T first) : state_(std::make_shared<detail::WatchState<T>>(std::move(first))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) = delete;
    ~WatchSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake_all();
    }
    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all();
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

class Notify {
public:
    // Any thread.
    void notify_one() {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        waiters_.front()->wake();
        waiters_.pop_front();
    }
    // Finishes at a notification, or with the kept one at once.
    asio::awaitable<void> notified() {
        auto ex = co_await asio::this_coro::executor;
        auto wake = std::make_shared<Wake>(ex);
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(permit_, false)) co_return;
            waiters_.push_back(wake);
        }
        {
            Withdrawn parked(mutex_, waiters_, wake);
            co_await wake->wait();
            parked.release();
        }
        if (!wake->woken()) {
            std::lock_guard lock(mutex_);
            std::erase(waiters_, wake);
        }
        co_await throw_if_cancelled();
    }
    // Takes a kept notification without waiting; false when none is kept.
    bool try_notified() {
        std::lock_guard lock(mutex_);
        return std::exchange(permit_, false);
    }

private:
    mutable std::mutex mutex_;
    bool permit_ = false;
    std::deque<std::shared_ptr<Wake>> waiters_;
};

}  // namespace velmora::async
