#pragma once
// A bounded channel between two coroutines of one runtime thread. The sender
// waits while it is full; the receiver learns of the end when the sender is
// gone and the channel is empty. Several channels may share one `Readable`
// signal so that a receiver can wait on whichever of them fills first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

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
