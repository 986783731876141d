#pragma once
// A cancellation that any thread may set and a coroutine may await. Tokens
// form a tree: cancelling one cancels every child made from it (and theirs),
// never its parent. Copies name the same token.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/async_wake.hpp"

namespace velmora::async {

class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    // A token that is cancelled with this one (at once, when this one already is).
    CancellationToken child() const {
        CancellationToken made;
        std::unique_lock lock(state_->mutex);
        if (state_->cancelled) {
            lock.unlock();
            made.cancel();
            return made;
        }
        std::erase_if(state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
        state_->children.push_back(made.state_);
        return made;
    }

    void cancel() const { cancel_state(state_); }

    bool is_cancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }

    // Finishes once the token is cancelled; throws when the waiting coroutine is cancelled first.
    asio::awaitable<void> wait() const {
        auto ex = co_await asio::this_coro::executor;
        auto wake = std::make_shared<Wake>(ex);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) co_return;
            state_->waiters.push_back(wake);
        }
        {
            Withdrawn parked(state_->mutex, state_->waiters, wake);
            co_await wake->wait();
            parked.release();
        }
        if (!wake->woken()) {
            std::lock_guard lock(state_->mutex);
            std::erase(state_->waiters, wake);
        }
        co_await throw_if_cancelled();
    }

    bool same_token(const CancellationToken& other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::shared_ptr<Wake>> waiters;
        std::vector<std::weak_ptr<State>> children;
    };

    static void cancel_state(const std::shared_ptr<State>& state) {
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lock(state->mutex);
            if (state->cancelled) return;
            state->cancelled = true;
            // Posted under the lock, so that a waiter that sees the cancel and goes on cannot
            // let its runtime end before the post has reached it.
            for (auto& w : state->waiters) w->wake();
            state->waiters.clear();
            children.swap(state->children);
        }
        for (auto& c : children)
            if (auto child = c.lock()) cancel_state(child);
    }

    std::shared_ptr<State> state_;
};

}  // namespace velmora::async
