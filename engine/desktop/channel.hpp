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

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "engine/core/channel.hpp"

namespace velmora::desktop {

using async::Offer;

// The engine's channel, named as the desktop side uses it: a worker blocks on its
// receiver, the asynchronous side only ever offers.
template <class T>
struct BoundedQueue {
    using Sender = async::Sender<T>;
    using Receiver = async::Receiver<T>;
    static std::pair<Sender, Receiver> make(std::size_t capacity) { return async::channel<T>(capacity); }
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
