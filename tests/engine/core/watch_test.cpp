// The watch channel and the notify signal on a runtime of the test's, with
// a sender on another thread where it matters.

#include "engine/core/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>

#include "support/async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using velmora::testing::Runtime;

TEST(WatchChannel, AReceiverTakesTheLatestValueAndWaitsForTheNextChange) {
    Runtime rt;
    std::optional<WatchSender<std::string>> tx;
    tx.emplace("first");
    auto rx = tx->subscribe();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), "first");
    tx->send("second");
    tx->send("third");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rt.run(rx.changed()));  // already there: at once
    EXPECT_EQ(rx.borrow_and_update(), "third");  // latest wins
    EXPECT_FALSE(rx.has_changed());

    // A change from another thread wakes a waiting receiver.
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        tx->send("fourth");
    });
    EXPECT_TRUE(rt.run(rx.changed()));
    sender.join();
    EXPECT_EQ(rx.borrow_and_update(), "fourth");

    // The sender's end closing is a change that gives false, and keeps giving it.
    tx.reset();
    EXPECT_FALSE(rt.run(rx.changed()));
    EXPECT_FALSE(rt.run(rx.changed()));
}

TEST(WatchChannel, AWaitThatLosesARaceLeavesNoWaiterBehind) {
    Runtime rt;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    auto raced = rt.run([&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        auto won = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(won.index());
    }());
    EXPECT_EQ(raced, 1);
    tx.send(1);
    EXPECT_TRUE(rt.run(rx.changed()));
}

TEST(NotifySignal, ANotificationWithNobodyWaitingIsKeptOnce) {
    Runtime rt;
    Notify notify;
    EXPECT_FALSE(notify.try_notified());
    notify.notify_one();
    notify.notify_one();
    EXPECT_TRUE(notify.try_notified());
    EXPECT_FALSE(notify.try_notified());  // two notifications keep one

    notify.notify_one();
    rt.run([&]() -> asio::awaitable<bool> {
        co_await notify.notified();  // takes the kept one at once
        co_return true;
    }());
    EXPECT_FALSE(notify.try_notified());

    // A waiter is woken and the notification is not kept besides.
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        notify.notify_one();
    });
    rt.run([&]() -> asio::awaitable<bool> {
        co_await notify.notified();
        co_return true;
    }());
    other.join();
    EXPECT_FALSE(notify.try_notified());
}

}  // namespace
}  // namespace velmora::async
