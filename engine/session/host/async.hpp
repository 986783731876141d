#pragma once
// The waiting vocabulary of a Host session's one task: bounded queues whose
// senders either wait for room or only offer, the caller's cancellation
// token, an asynchronous lock, and the stop point that every wait passes on
// its way out.
//
// A branch that loses the session's race is cancelled through Asio's
// cancellation, and Asio resumes a cancelled wait instead of abandoning it.
// So every wait in the engine ends in `stop_point`, which throws once the
// coroutine is cancelled: the code after a wait never runs for a cancelled
// branch, and it sends, replies or audits nothing more. The race that
// cancelled it drops the exception.
//
// Everything here belongs to the session's one runtime thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "engine/direct/channel.hpp"
#include "engine/session/link_queue.hpp"

namespace velmora::session::host {

namespace asio = boost::asio;
using direct::Readable;

// Throws when the calling coroutine has been cancelled.
inline asio::awaitable<void> stop_point() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Awaits an operation of another module (the desktop, the packet path) and
// then passes the stop point, so that an answer made of a cancellation is
// never acted on.
template <class T>
asio::awaitable<T> checked(asio::awaitable<T> op) {
    T value = co_await std::move(op);
    co_await stop_point();
    co_return value;
}

namespace detail {
template <class T>
struct AsyncQueueCore {
    AsyncQueueCore(const asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap == 0 ? 1 : cap), readable(ex), writable(ex) {}
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver = true;
    Readable readable;  // an item came, or the last sender went
    Readable writable;  // room came, or the receiver went
};
}  // namespace detail

template <class T>
class AsyncReceiver;

// One sending end of a bounded queue; copies are further senders. The queue
// closes for the receiver once every sender is gone and it is empty.
template <class T>
class AsyncSender {
public:
    AsyncSender() = default;
    explicit AsyncSender(std::shared_ptr<detail::AsyncQueueCore<T>> core) : core_(std::move(core)) {}
    AsyncSender(const AsyncSender& other) : core_(other.core_) {
        if (core_) ++core_->senders;
    }
    AsyncSender(AsyncSender&& other) noexcept = default;
    AsyncSender& operator=(AsyncSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~AsyncSender() { reset(); }

    // Puts the item in without waiting; on `full` or `closed` it is dropped.
    Offer try_send(T item) {
        if (!core_ || !core_->receiver) return Offer::closed;
        if (core_->items.size() >= core_->capacity) return Offer::full;
        core_->items.push_back(std::move(item));
        core_->readable.notify();
        return Offer::queued;
    }
    // Waits for room and puts the item in; false when the queue is closed.
    asio::awaitable<bool> send(T item) {
        auto core = core_;
        if (!core) co_return false;
        while (core->receiver && core->items.size() >= core->capacity) {
            co_await core->writable.wait();
            co_await stop_point();
        }
        if (!core->receiver) co_return false;
        core->items.push_back(std::move(item));
        core->readable.notify();
        co_return true;
    }
    bool is_closed() const { return !core_ || !core_->receiver; }
    std::size_t size() const { return core_ ? core_->items.size() : 0; }
    // Lets go of the queue; the last sender to go ends it for the receiver.
    void reset() noexcept {
        if (!core_) return;
        if (--core_->senders == 0) core_->readable.notify();
        core_.reset();
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }
    // Both handles name the same queue.
    bool same_queue(const AsyncSender& other) const noexcept { return core_ && core_ == other.core_; }

private:
    std::shared_ptr<detail::AsyncQueueCore<T>> core_;
};

template <class T>
class AsyncReceiver {
public:
    AsyncReceiver() = default;
    explicit AsyncReceiver(std::shared_ptr<detail::AsyncQueueCore<T>> core) : core_(std::move(core)) {}
    AsyncReceiver(AsyncReceiver&&) noexcept = default;
    AsyncReceiver& operator=(AsyncReceiver other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    AsyncReceiver(const AsyncReceiver&) = delete;
    ~AsyncReceiver() { reset(); }

    std::optional<T> try_receive() {
        if (!core_ || core_->items.empty()) return std::nullopt;
        T item = std::move(core_->items.front());
        core_->items.pop_front();
        core_->writable.notify();
        return item;
    }
    // The oldest item; nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
        auto core = core_;
        if (!core) co_return std::nullopt;
        for (;;) {
            if (!core->items.empty()) {
                T item = std::move(core->items.front());
                core->items.pop_front();
                core->writable.notify();
                co_return std::optional<T>(std::move(item));
            }
            if (core->senders == 0) co_return std::nullopt;
            co_await core->readable.wait();
            co_await stop_point();
        }
    }
    // Waits, taking nothing, until an item is queued or every sender is gone;
    // so several queues can be watched at once without losing an item to the race.
    asio::awaitable<void> ready() {
        auto core = core_;
        if (!core) co_return;
        while (core->items.empty() && core->senders != 0) {
            co_await core->readable.wait();
            co_await stop_point();
        }
    }
    std::size_t size() const { return core_ ? core_->items.size() : 0; }
    bool finished() const { return !core_ || (core_->senders == 0 && core_->items.empty()); }
    // Refuses every later item, drops what is queued and wakes waiting senders.
    void reset() noexcept {
        if (!core_) return;
        core_->receiver = false;
        std::deque<T> dropped;
        dropped.swap(core_->items);
        core_->writable.notify();
        core_.reset();
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    std::shared_ptr<detail::AsyncQueueCore<T>> core_;
};

// A queue of at most `capacity` items (at least 1).
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_queue(const asio::any_io_executor& ex, std::size_t capacity) {
    auto core = std::make_shared<detail::AsyncQueueCore<T>>(ex, capacity);
    return {AsyncSender<T>(core), AsyncReceiver<T>(core)};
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
            co_await stop_point();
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
            co_await stop_point();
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
