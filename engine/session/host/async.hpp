#pragma once
// The waiting vocabulary of a Host session's one task: the caller's
// cancellation token, an asynchronous lock, and awaiting another module's
// operation. Its queues are the engine's channels (engine/core/channel.hpp).
//
// A branch that loses the session's race is cancelled through Asio's
// cancellation, and Asio resumes a cancelled wait instead of abandoning it.
// So every wait in the engine ends in `async::throw_if_cancelled`, which
// throws once the coroutine is cancelled: the code after a wait never runs
// for a cancelled branch, and it sends, replies or audits nothing more. The
// race that cancelled it drops the exception.
//
// Everything here belongs to the session's one runtime thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "engine/core/channel.hpp"
#include "engine/direct/channel.hpp"

namespace velmora::session::host {

namespace asio = boost::asio;
using direct::Readable;

// Awaits an operation of another module (the desktop, the packet path) and
// then checks for cancellation, so that an answer made of a cancellation is
// never acted on.
template <class T>
asio::awaitable<T> checked(asio::awaitable<T> op) {
    T value = co_await std::move(op);
    co_await async::throw_if_cancelled();
    co_return value;
}

// The caller's stop for a session: every copy names the same token.
class CancelToken {
public:
    explicit CancelToken(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
    void cancel() {
        state_->cancelled = true;
        state_->signal.notify();
    }
    bool is_cancelled() const { return state_->cancelled; }
    // Finishes once the token is cancelled.
    asio::awaitable<void> wait() const {
        auto state = state_;
        while (!state->cancelled) {
            co_await state->signal.wait();
            co_await async::throw_if_cancelled();
        }
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex) : signal(ex) {}
        bool cancelled = false;
        Readable signal;
    };
    std::shared_ptr<State> state_;
};

// A lock held across waits. The guard releases it.
class AsyncMutex {
public:
    explicit AsyncMutex(const asio::any_io_executor& ex) : released_(ex) {}

    class Guard {
    public:
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() { unlock(); }
        void unlock() {
            if (owner_ == nullptr) return;
            std::exchange(owner_, nullptr)->release();
        }

    private:
        AsyncMutex* owner_;
    };

    asio::awaitable<Guard> lock() {
        while (locked_) {
            co_await released_.wait();
            co_await async::throw_if_cancelled();
        }
        locked_ = true;
        co_return Guard(this);
    }
    bool locked() const { return locked_; }

private:
    void release() {
        locked_ = false;
        released_.notify();
    }
    bool locked_ = false;
    Readable released_;
};

// A value behind an asynchronous lock.
template <class T>
struct AsyncLocked {
    explicit AsyncLocked(const asio::any_io_executor& ex, T initial = T{}) : mutex(ex), value(std::move(initial)) {}
    AsyncMutex mutex;
    T value;
};

// The caller's pause state: true while the person at the PC has paused remote access.
using PauseState = AsyncLocked<bool>;

}  // namespace velmora::session::host
