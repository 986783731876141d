#pragma once
// A bounded channel between two coroutines of one runtime thread. The sender
// waits while it is full; the receiver learns of the end when the sender is
// gone and the channel is empty. Several channels may share one `Readable`
// signal so that a receiver can wait on whichever of them fills first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "engine/transport/async.hpp"

namespace velmora::direct {

namespace asio = boost::asio;

// Wakes every coroutine waiting on it; waiters check their condition again.
class Readable {
public:
    explicit Readable(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(transport::use_tuple); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

template <class T>
class LocalChannel {
public:
    LocalChannel(const asio::any_io_executor& ex, std::size_t capacity,
                 std::shared_ptr<Readable> readable = nullptr)
        : capacity_(capacity), readable_(readable ? std::move(readable) : std::make_shared<Readable>(ex)), writable_(ex) {}

    // False when the receiver is gone (the item is dropped).
    asio::awaitable<bool> send(T item) {
        while (receiver_ && items_.size() >= capacity_) co_await writable_.wait();
        if (!receiver_) co_return false;
        items_.push_back(std::move(item));
        readable_->notify();
        co_return true;
    }
    std::optional<T> try_receive() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        writable_.notify();
        return item;
    }
    // The next item; none once the sender is gone and nothing is left.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_receive()) co_return item;
            if (!sender_) co_return std::nullopt;
            co_await readable_->wait();
        }
    }
    bool finished() const { return !sender_ && items_.empty(); }
    std::size_t size() const { return items_.size(); }
    void close_sender() {
        sender_ = false;
        readable_->notify();
    }
    void close_receiver() {
        receiver_ = false;
        items_.clear();
        writable_.notify();
    }
    Readable& readable() { return *readable_; }

private:
    std::size_t capacity_;
    std::deque<T> items_;
    bool sender_ = true;
    bool receiver_ = true;
    std::shared_ptr<Readable> readable_;
    Readable writable_;
};

}  // namespace velmora::direct

namespace velmora::direct {

// A channel for one value. Dropping the sender without a value tells the
// receiver at once; dropping the receiver releases a value it never took.
template <class T>
struct OneShotState {
    explicit OneShotState(const asio::any_io_executor& ex) : signal(ex) {}
    std::optional<T> value;
    bool sender = true;
    bool receiver = true;
    Readable signal;
};

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~OneShotSender() { release(); }
    // Delivers the value; when the receiver is gone it is released here.
    void send(T value) {
        if (!state_) return;
        if (state_->receiver) state_->value.emplace(std::move(value));
        release();
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    void release() {
        if (!state_) return;
        state_->sender = false;
        state_->signal.notify();
        state_.reset();
    }
    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // The value when it has come, without waiting.
    std::optional<T> try_take() {
        if (!state_ || !state_->value) return std::nullopt;
        std::optional<T> out = std::move(state_->value);
        state_->value.reset();
        return out;
    }
    bool sender_gone() const { return !state_ || (!state_->sender && !state_->value); }
    // Waits up to `limit` for the value; none when the sender went without one.
    asio::awaitable<std::optional<T>> wait(std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        auto state = state_;
        if (!state) co_return std::nullopt;
        asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
        bool expired = false;
        while (!state->value && state->sender && !expired) {
            auto winner = co_await (state->signal.wait() || deadline.async_wait(transport::use_tuple));
            expired = winner.index() == 1;
        }
        co_return try_take();
    }

private:
    void release() {
        if (!state_) return;
        state_->receiver = false;
        state_->value.reset();
        state_.reset();
    }
    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot(const asio::any_io_executor& ex) {
    auto state = std::make_shared<OneShotState<T>>(ex);
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velmora::direct
