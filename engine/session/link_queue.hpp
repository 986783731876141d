#pragma once
// Bounded queues between a session's tasks and the writers of its links, and
// between the session and the desktop's worker threads. Senders only ever
// offer: an item goes in at once or is refused at once, so a slow link or a
// busy worker never holds up the side that feeds it. A receiver may poll or,
// on a thread of its own, block. Dropping the receiver closes the queue for
// its senders; dropping every sender closes it for the receiver once it is
// empty.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::session {

enum class Offer : std::uint8_t { queued, full, closed };

namespace detail {
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    mutable std::mutex mutex;
    std::condition_variable ready;  // an item came, or the last sender went
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver = true;
    std::shared_ptr<const std::function<void()>> waker;  // for a receiver that does not block
};
}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity);

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Puts the item in without waiting; on `full` or `closed` it is dropped.
    Offer try_send(T item) {
        if (!state_) return Offer::closed;
        std::shared_ptr<const std::function<void()>> waker;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver) return Offer::closed;
            if (state_->items.size() >= state_->capacity) return Offer::full;
            state_->items.push_back(std::move(item));
            waker = state_->waker;
        }
        state_->ready.notify_one();
        if (waker) (*waker)();
        return Offer::queued;
    }
    // Lets go of the queue; the last sender to go ends it for a blocked receiver.
    void reset() noexcept {
        release();
        state_.reset();
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }

    std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }
    std::size_t free_places() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receiver ? state_->capacity - state_->items.size() : 0;
    }
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    void release() noexcept {
        if (!state_) return;
        bool last = false;
        std::shared_ptr<const std::function<void()>> waker;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
            if (last) waker = state_->waker;
        }
        if (last) state_->ready.notify_all();
        if (waker) (*waker)();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // The oldest item, or nothing when the queue is empty.
    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Blocks for the oldest item; nothing once every sender is gone and the queue is empty.
    std::optional<T> receive() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }
    // As `receive`, but gives up after `limit`: nothing, with `timed_out` set.
    std::optional<T> receive_for(std::chrono::milliseconds limit, bool& timed_out) {
        timed_out = false;
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        timed_out = !state_->ready.wait_for(lock, limit,
                                            [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }
    // Called, on the sender's thread and without the queue's lock, after each
    // item that goes in and when the last sender goes: how a receiver that
    // waits asynchronously learns that it should look again.
    void set_waker(std::function<void()> waker) {
        if (!state_) return;
        auto shared = std::make_shared<const std::function<void()>>(std::move(waker));
        std::lock_guard lock(state_->mutex);
        state_->waker = std::move(shared);
    }
    // Every sender is gone and nothing is left to take.
    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }
    // Refuses every later offer and drops what is queued.
    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver = false;
        dropped.swap(state_->items);
    }
    // Closes the queue and lets go of it.
    void reset() noexcept {
        close();
        state_.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace velmora::session
