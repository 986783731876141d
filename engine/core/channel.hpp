#pragma once
// A bounded channel between threads and coroutines. Senders, on any thread,
// either offer (`try_send`: refused at once when full or closed) or wait for
// room in arrival order (`send`, `reserve`); a waiting send fails once every
// receiver is gone or a receiver has closed it. Receivers take items oldest
// first, waiting as coroutines or, on a worker thread of their own, blocking;
// once the last sender is gone they drain what is queued and then learn of the
// end. `reserve` takes n places at once or none, within a time limit, and
// holds them for a later `Permit::send`.
//
// Waiting coroutines must each run on one thread or a strand (see Wake).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/async_wake.hpp"
#include "engine/core/offer.hpp"

namespace velmora::async {

namespace detail {

struct SendWaiter {
    explicit SendWaiter(const asio::any_io_executor& ex, std::size_t places) : wake(ex), n(places) {}
    Wake wake;
    std::size_t n;
    bool granted = false;  // under the channel's lock
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable arrived;  // for blocking receivers: an item came, or the last sender went
    std::condition_variable room;     // for blocking senders: a place came free, or the channel closed
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t reserved = 0;  // places promised to permits
    std::size_t senders = 1;
    std::size_t receivers = 1;
    bool closed = false;  // a receiver closed it for everyone
    std::deque<std::shared_ptr<SendWaiter>> send_waiters;
    std::deque<std::shared_ptr<Wake>> receive_waiters;

    bool open() const { return receivers > 0 && !closed; }
    bool ended() const { return senders == 0 && items.empty(); }
    bool fits(std::size_t n) const { return items.size() + reserved + n <= capacity; }

    // Wakes are posted under the lock: a waiter that finds itself woken and goes on cannot
    // let its runtime end before the post has reached it.

    // Grants waiting reservations, oldest first, while the oldest fits.
    void grant() {
        room.notify_all();
        while (open() && !send_waiters.empty() && fits(send_waiters.front()->n)) {
            auto w = std::move(send_waiters.front());
            send_waiters.pop_front();
            reserved += w->n;
            w->granted = true;
            w->wake.wake();
        }
    }
    void wake_receiver() {
        arrived.notify_one();
        if (receive_waiters.empty()) return;
        receive_waiters.front()->wake();
        receive_waiters.pop_front();
    }
    void wake_all_receivers() {
        arrived.notify_all();
        for (auto& w : receive_waiters) w->wake();
        receive_waiters.clear();
    }
    void wake_all_senders() {
        room.notify_all();
        for (auto& w : send_waiters) w->wake.wake();
        send_waiters.clear();
    }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// Places held in a channel for later sends; unused places go back when the permit goes.
template <class T>
class Permit;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Puts the item in without waiting; refused when full (or senders are waiting) or closed.
    Offer try_send(T item) {
        if (!state_) return Offer::closed;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->open()) return Offer::closed;
            if (!state_->send_waiters.empty() || !state_->fits(1)) return Offer::full;
            state_->items.push_back(std::move(item));
            state_->wake_receiver();
        }
        return Offer::queued;
    }

    // Blocks the calling thread until there is room and puts the item in; false once the
    // channel is closed or every receiver is gone. For a plain thread, never a runtime's.
    bool send_blocking(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->room.wait(lock, [&] { return !state_->open() || (state_->send_waiters.empty() && state_->fits(1)); });
        if (!state_->open()) return false;
        state_->items.push_back(std::move(item));
        state_->wake_receiver();
        return true;
    }

    // Waits for room, in arrival order, and puts the item in; false once every receiver is gone.
    asio::awaitable<bool> send(T item) {
        auto permit = co_await reserve(1);
        if (!permit) co_return false;
        co_return permit->send(std::move(item));
    }

    // Holds `n` places, all or none, waiting at most `limit` in arrival order; nothing when the
    // time runs out, the channel closes, or `n` exceeds its capacity.
    asio::awaitable<std::optional<Permit<T>>> reserve(std::size_t n, std::chrono::steady_clock::duration limit =
                                                                           std::chrono::steady_clock::duration::max()) {
        auto state = state_;
        if (!state || n > state->capacity) co_return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = limit >= asio::steady_timer::time_point::max() - now
                                  ? asio::steady_timer::time_point::max()
                                  : now + limit;
        const Sender self = *this;  // this handle may go while the coroutine waits
        auto ex = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<detail::SendWaiter>(ex, n);
        bool at_once = false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->open()) co_return std::nullopt;
            at_once = state->send_waiters.empty() && state->fits(n);
            if (at_once)
                state->reserved += n;
            else
                state->send_waiters.push_back(waiter);
        }
        if (at_once) co_return std::optional<Permit<T>>(std::in_place, self, n);
        {
            Withdrawn parked(state->mutex, state->send_waiters, waiter);
            co_await waiter->wake.wait(deadline);
            parked.release();
        }
        bool granted = false;
        {
            std::lock_guard lock(state->mutex);
            granted = waiter->granted;
            if (!granted) {
                std::erase(state->send_waiters, waiter);
                // A smaller reservation behind this one may fit now.
                state->grant();
            }
        }
        std::optional<Permit<T>> permit;
        if (granted) permit.emplace(self, n);  // given back when the permit goes, if cancelled below
        co_await throw_if_cancelled();
        if (permit && permit->closed()) co_return std::nullopt;
        co_return permit;
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->open();
    }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }
    // The places an offer could take now.
    std::size_t free_places() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->open() ? state_->capacity - state_->items.size() - state_->reserved : 0;
    }
    // Lets go of the channel; the last sender to go ends it for the receivers, once drained.
    void reset() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->wake_all_receivers();
        }
        state_.reset();
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    bool same_channel(const Sender& other) const noexcept { return state_ && state_ == other.state_; }

private:
    friend class Permit<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Permit {
public:
    Permit(const Sender<T>& sender, std::size_t places) : sender_(sender), left_(places) {}
    Permit(Permit&& other) noexcept : sender_(std::move(other.sender_)), left_(std::exchange(other.left_, 0)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() { release(); }

    // Puts one item in a held place; false when none is left or the channel has closed.
    bool send(T item) {
        auto& state = sender_.state_;
        if (!state || left_ == 0) return false;
        {
            std::lock_guard lock(state->mutex);
            --left_;
            --state->reserved;
            if (!state->open()) return false;
            state->items.push_back(std::move(item));
            state->wake_receiver();
        }
        return true;
    }
    std::size_t left() const { return left_; }
    bool closed() const { return sender_.is_closed(); }

private:
    void release() noexcept {
        auto& state = sender_.state_;
        if (!state || left_ == 0) return;
        {
            std::lock_guard lock(state->mutex);
            state->reserved -= std::exchange(left_, 0);
            state->grant();
        }
    }

    Sender<T> sender_;
    std::size_t left_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { reset(); }

    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return std::nullopt;
            item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            state_->grant();
        }
        return item;
    }

    // The oldest item; nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto wake = std::make_shared<Wake>(ex);
            std::optional<T> item;
            {
                std::lock_guard lock(state->mutex);
                if (!state->items.empty()) {
                    item.emplace(std::move(state->items.front()));
                    state->items.pop_front();
                    state->grant();
                } else if (state->senders == 0) {
                    co_return std::nullopt;
                } else {
                    state->receive_waiters.push_back(wake);
                }
            }
            if (item) {
                co_return item;
            }
            {
                Withdrawn parked(state->mutex, state->receive_waiters, wake);
                co_await wake->wait();
                parked.release();
            }
            const auto cancellation = co_await asio::this_coro::cancellation_state;
            const bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
            {
                std::lock_guard lock(state->mutex);
                const bool taken = std::erase(state->receive_waiters, wake) == 0;
                // Woken for an item this receiver will not take: another waiting receiver may.
                if (taken && cancelled && !state->items.empty()) state->wake_receiver();
            }
            co_await throw_if_cancelled();
        }
    }

    // Waits, taking nothing, until an item is queued or every sender is gone, so that several
    // channels can be watched at once without losing an item to the race.
    asio::awaitable<void> ready() {
        auto state = state_;
        if (!state) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto wake = std::make_shared<Wake>(ex);
        {
            std::lock_guard lock(state->mutex);
            if (!state->items.empty() || state->senders == 0) co_return;
            state->receive_waiters.push_back(wake);
        }
        {
            Withdrawn parked(state->mutex, state->receive_waiters, wake);
            co_await wake->wait();
            parked.release();
        }
        {
            std::lock_guard lock(state->mutex);
            const bool taken = std::erase(state->receive_waiters, wake) == 0;
            // This waiter takes nothing: a receiver waiting behind it may take the item.
            if (taken && !state->items.empty()) state->wake_receiver();
        }
        co_await throw_if_cancelled();
    }

    // Blocks the calling thread for the oldest item; nothing once every sender is gone and the
    // queue is empty. For a worker thread of its own, never a runtime's thread.
    std::optional<T> receive_blocking() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take_locked();
    }
    // As `receive_blocking`, but gives up after `limit`: nothing, with `timed_out` set.
    std::optional<T> receive_blocking_for(std::chrono::milliseconds limit, bool& timed_out) {
        timed_out = false;
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        timed_out = !state_->arrived.wait_for(lock, limit,
                                              [&] { return !state_->items.empty() || state_->senders == 0; });
        return take_locked();
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Every sender is gone and nothing is left to take.
    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->ended();
    }
    // Refuses every later item, for every sender, and drops what is queued; waiting senders fail.
    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed without the lock
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->items);
        state_->wake_all_senders();
    }
    // Lets go of the channel; when the last receiver goes, what is queued is dropped and
    // waiting senders fail.
    void reset() noexcept {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed without the lock
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->receivers == 0) {
                dropped.swap(state_->items);
                state_->wake_all_senders();
            }
        }
        state_.reset();
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    std::optional<T> take_locked() {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->grant();
        return item;
    }

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel of at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::async
