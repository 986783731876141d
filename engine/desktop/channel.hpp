#pragma once
// The channels between the session's asynchronous side and the desktop's
// worker threads: a bounded queue that the asynchronous side offers to
// without ever waiting (a full queue fails the request at once) and a worker
// thread blocks on, and a one-shot reply that the worker fills and the
// asynchronous side awaits. A reply dropped unanswered tells the waiting side
// that the worker stopped; a queue whose every sender or its receiver has
// gone is closed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::desktop {

enum class Offer { sent, full, closed };

template <class T>
class BoundedQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        std::size_t capacity = 0;
        std::size_t senders = 0;
        bool receiver = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard l(s_->mutex);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }
        void reset() {
            if (!s_) return;
            {
                std::lock_guard l(s_->mutex);
                --s_->senders;
            }
            s_->ready.notify_all();
            s_.reset();
        }
        explicit operator bool() const noexcept { return s_ != nullptr; }

        // Never waits: a full queue or a gone receiver refuses the item (it is dropped).
        Offer offer(T item) const {
            if (!s_) return Offer::closed;
            {
                std::lock_guard l(s_->mutex);
                if (!s_->receiver) return Offer::closed;
                if (s_->items.size() >= s_->capacity) return Offer::full;
                s_->items.push_back(std::move(item));
            }
            s_->ready.notify_one();
            return Offer::sent;
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() { reset(); }
        // Drops the receiving end and everything still queued.
        void reset() {
            if (!s_) return;
            std::deque<T> dropped;
            {
                std::lock_guard l(s_->mutex);
                s_->receiver = false;
                dropped.swap(s_->items);
            }
            s_.reset();
        }
        // The next item; nothing once every sender has gone and the queue is empty.
        std::optional<T> receive() {
            std::unique_lock l(s_->mutex);
            s_->ready.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }
        // As `receive`, but gives up after `limit`: nothing, with `timed_out` set.
        std::optional<T> receive_for(std::chrono::milliseconds limit, bool& timed_out) {
            std::unique_lock l(s_->mutex);
            timed_out = !s_->ready.wait_for(l, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto s = std::make_shared<State>();
        s->capacity = capacity;
        return {Sender(s), Receiver(s)};
    }
};

// A reply that one worker gives once and one coroutine awaits.
template <class T>
class OneShot {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            drop();
            c_ = std::move(o.c_);
            return *this;
        }
        ~Sender() { drop(); }
        // False when the waiting side has gone.
        bool send(T value) {
            if (!c_) return false;
            // Not closed after a send: closing would throw the buffered value away.
            return std::exchange(c_, nullptr)->try_send(boost::system::error_code{}, std::move(value));
        }

    private:
        void drop() {
            if (c_) std::exchange(c_, nullptr)->close();
        }
        std::shared_ptr<Channel> c_;
    };

    explicit OneShot(const boost::asio::any_io_executor& executor) : c_(std::make_shared<Channel>(executor, 1)) {}

    Sender sender() const { return Sender(c_); }

    // The value, or nothing when the sender was dropped unanswered.
    boost::asio::awaitable<std::optional<T>> wait() {
        auto [ec, value] = co_await c_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

private:
    std::shared_ptr<Channel> c_;
};

}  // namespace velmora::desktop
