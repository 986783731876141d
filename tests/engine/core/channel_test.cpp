#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/watch.hpp"
#include "support/async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using velmora::testing::Runtime;

void run(Runtime& rt, asio::awaitable<void> op) {
    rt.run([](asio::awaitable<void> o) -> asio::awaitable<int> {
        co_await std::move(o);
        co_return 0;
    }(std::move(op)));
}

asio::awaitable<void> settle() {
    // Lets every coroutine that can run, run.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
        t.expires_after(0ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

TEST(Channel, ABlockingSendWaitsForRoomAndFailsOnceTheChannelCloses) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send_blocking(1));
    std::thread sender([tx = tx]() mutable {
        // Held until the first item is taken.
        EXPECT_TRUE(tx.send_blocking(2));
        // Held behind the second, until the channel closes.
        EXPECT_FALSE(tx.send_blocking(3));
    });
    EXPECT_EQ(rx.receive_blocking(), 1);
    while (rx.size() == 0) std::this_thread::yield();
    rx.close();
    sender.join();
    EXPECT_FALSE(tx.send_blocking(4));
}

TEST(Channel, TrySendRefusesWhenFullOrClosed) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), async::Offer::queued);
    EXPECT_EQ(tx.try_send(2), async::Offer::queued);
    EXPECT_EQ(tx.try_send(3), async::Offer::full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(tx.try_send(4), async::Offer::queued);
    rx.reset();
    EXPECT_EQ(tx.try_send(5), async::Offer::closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverDrainsAfterLastSenderGoes) {
    Runtime rt;
    auto [tx, rx] = channel<int>(4);
    auto second = tx;
    tx.try_send(1);
    second.try_send(2);
    tx.reset();
    EXPECT_FALSE(rx.finished());
    second.reset();
    auto got = rt.run([](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.receive()) out.push_back(*v);
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.finished());
}

TEST(Channel, WaitingSendersGoInArrivalOrderAndFailWhenTheReceiverGoes) {
    Runtime rt;
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_EQ(tx.try_send("first"), async::Offer::queued);
    std::vector<std::string> results;
    for (const char* name : {"a", "b", "c"}) {
        asio::co_spawn(rt.io(), [&, tx = tx, name]() mutable -> asio::awaitable<void> {
            const bool sent = co_await tx.send(name);
            results.push_back(std::string(name) + (sent ? "+" : "-"));
        }, asio::detached);
    }
    run(rt, settle());
    // Waiting senders come first: an offer is refused even though one taken item frees a place.
    EXPECT_EQ(rx.try_receive(), "first");
    EXPECT_EQ(tx.try_send("offered"), async::Offer::full);
    run(rt, settle());
    EXPECT_EQ(rx.try_receive(), "a");
    run(rt, settle());
    EXPECT_EQ(rx.try_receive(), "b");
    rx.reset();
    run(rt, settle());
    EXPECT_EQ(results, (std::vector<std::string>{"a+", "b+", "c-"}));
}

TEST(Channel, ReservationIsAllOrNothingWithinItsLimit) {
    Runtime rt;
    auto [tx, rx] = channel<int>(3);
    tx.try_send(0);
    tx.try_send(0);
    // Three places cannot be had while two are taken: none is held, and the time runs out.
    auto none = rt.run(tx.reserve(3, 20ms));
    EXPECT_FALSE(none);
    EXPECT_EQ(tx.try_send(9), async::Offer::queued);  // the failed reservation held nothing
    rx.try_receive();
    rx.try_receive();
    rx.try_receive();
    auto permit = rt.run(tx.reserve(3, 1s));
    ASSERT_TRUE(permit);
    EXPECT_EQ(tx.try_send(1), async::Offer::full);  // every place is promised
    EXPECT_TRUE(permit->send(7));
    EXPECT_TRUE(permit->send(8));
    permit.reset();  // the third place goes back
    EXPECT_EQ(tx.try_send(9), async::Offer::queued);
    EXPECT_EQ(tx.try_send(10), async::Offer::full);
    EXPECT_EQ(rx.try_receive(), 7);
    EXPECT_EQ(rx.try_receive(), 8);
    EXPECT_EQ(rx.try_receive(), 9);
    // More places than the channel has can never be met.
    EXPECT_FALSE(rt.run(tx.reserve(4, 1s)));
}

TEST(Channel, AWaitingReservationIsGrantedWhenRoomComes) {
    Runtime rt;
    auto [tx, rx] = channel<int>(2);
    tx.try_send(1);
    tx.try_send(2);
    std::optional<std::size_t> held;
    asio::co_spawn(rt.io(), [&, tx = tx]() mutable -> asio::awaitable<void> {
        auto p = co_await tx.reserve(2);
        if (p) held = p->left();
        if (p) p->send(3), p->send(4);
    }, asio::detached);
    run(rt, settle());
    rx.try_receive();
    run(rt, settle());
    EXPECT_FALSE(held);  // one place is not two
    rx.try_receive();
    run(rt, settle());
    EXPECT_EQ(held, 2u);
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_EQ(rx.try_receive(), 4);
}

TEST(Channel, SendersOnOtherThreadsReachAWaitingReceiver) {
    Runtime rt;
    auto [tx, rx] = channel<int>(8);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([tx = tx, t]() mutable {
            asio::io_context own;
            asio::co_spawn(own, [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) co_await tx.send(t * kEach + i);
                tx.reset();
            }, asio::detached);
            own.run();
        });
    }
    tx.reset();
    auto got = rt.run([](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.receive()) out.push_back(*v);
        co_return out;
    }(rx));
    for (auto& t : threads) t.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each sender's items arrive in its own order.
    std::vector<int> last(kThreads, -1);
    for (int v : got) {
        EXPECT_GT(v % kEach, last[v / kEach]);
        last[v / kEach] = v % kEach;
    }
}

TEST(Channel, ACancelledReceiverPassesItsItemOn) {
    Runtime rt;
    auto [tx, rx] = channel<int>(4);
    auto other = rx;
    std::optional<int> second;
    CancellationToken stop;
    asio::co_spawn(rt.io(), [&, r = rx]() mutable -> asio::awaitable<void> {
        co_await (r.receive() || stop.wait());
    }, asio::detached);
    asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> { second = co_await other.receive(); }, asio::detached);
    run(rt, settle());
    // The first receiver is woken for the item, but its race is lost before it runs.
    stop.cancel();
    tx.try_send(5);
    run(rt, settle());
    EXPECT_EQ(second, 5);
}

TEST(Channel, ABlockingReceiverOnAWorkerThreadTakesItemsInOrderAndEndsWithTheSenders) {
    auto [tx, rx] = channel<int>(2);
    std::vector<int> got;
    std::thread worker([&, r = std::move(rx)]() mutable {
        while (auto v = r.receive_blocking()) got.push_back(*v);
    });
    Runtime rt;
    // More items than places: the sends wait for the worker to take.
    run(rt, [](Sender<int> s) -> asio::awaitable<void> {
        for (int i = 1; i <= 5; ++i) co_await s.send(i);
    }(tx));
    tx.reset();
    worker.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Channel, ABlockingReceiveWithALimitTellsATimeOutFromAnEnd) {
    auto [tx, rx] = channel<int>(2);
    bool timed_out = false;
    EXPECT_FALSE(rx.receive_blocking_for(1ms, timed_out));
    EXPECT_TRUE(timed_out);
    tx.try_send(4);
    EXPECT_EQ(rx.receive_blocking_for(1ms, timed_out), 4);
    EXPECT_FALSE(timed_out);
    tx.reset();
    EXPECT_FALSE(rx.receive_blocking_for(1s, timed_out));
    EXPECT_FALSE(timed_out);
}

TEST(Channel, ReadyWaitsForAnItemWithoutTakingIt) {
    Runtime rt;
    auto [tx, rx] = channel<int>(2);
    bool ready = false;
    asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> {
        co_await rx.ready();
        ready = true;
    }, asio::detached);
    run(rt, settle());
    EXPECT_FALSE(ready);
    tx.try_send(3);
    run(rt, settle());
    EXPECT_TRUE(ready);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_receive(), 3);
    // The end is ready too, at once.
    tx.reset();
    run(rt, rx.ready());
    EXPECT_TRUE(rx.finished());
}

TEST(Channel, AReadyWaiterWokenForAnItemLeavesItToAReceiverBehindIt) {
    Runtime rt;
    auto [tx, rx] = channel<int>(2);
    auto other = rx;
    bool ready = false;
    std::optional<int> taken;
    asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> {
        co_await rx.ready();
        ready = true;
    }, asio::detached);
    asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> { taken = co_await other.receive(); }, asio::detached);
    run(rt, settle());
    tx.try_send(8);
    run(rt, settle());
    EXPECT_TRUE(ready);
    EXPECT_EQ(taken, 8);
}

TEST(Channel, CloseRefusesEverySenderDropsTheQueueAndFailsAWaitingSend) {
    Runtime rt;
    auto [tx, rx] = channel<std::shared_ptr<int>>(1);
    auto item = std::make_shared<int>(1);
    EXPECT_EQ(tx.free_places(), 1u);
    tx.try_send(item);
    EXPECT_EQ(tx.free_places(), 0u);
    std::optional<bool> sent;
    asio::co_spawn(rt.io(), [&, s = tx]() mutable -> asio::awaitable<void> {
        sent = co_await s.send(std::make_shared<int>(2));
    }, asio::detached);
    run(rt, settle());
    EXPECT_FALSE(sent);
    rx.close();
    run(rt, settle());
    EXPECT_EQ(sent, false);
    EXPECT_EQ(item.use_count(), 1);  // the queued one is gone
    EXPECT_EQ(tx.try_send(item), async::Offer::closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.free_places(), 0u);
}

TEST(CancellationToken, ParentCancelsChildrenNeverTheReverse) {
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();
    grandchild.cancel();
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled());  // made after the cancel
}

TEST(CancellationToken, AWaiterWakesWhenAnotherThreadCancels) {
    Runtime rt;
    CancellationToken root;
    auto child = root.child();
    std::thread canceller([root] {
        std::this_thread::sleep_for(10ms);
        root.cancel();
    });
    run(rt, child.wait());
    canceller.join();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, AWaitThatLosesARaceLeavesNoWaiter) {
    Runtime rt;
    CancellationToken token;
    auto winner = [&]() -> asio::awaitable<int> {
        auto r = co_await (token.wait() || [&]() -> asio::awaitable<int> { co_return 1; }());
        co_return static_cast<int>(r.index());
    };
    EXPECT_EQ(rt.run(winner()), 1);
    token.cancel();
    run(rt, token.wait());
}


// Waiters parked on a runtime that is destroyed leave their lists, so that the ends kept after
// it (a sender dropped, a token cancelled, a value sent) post nothing to the dead executor. The
// sanitizer build catches a use after free here.
TEST(ParkedWaiters, LeaveTheirListsWhenTheirRuntimeIsDestroyed) {
    auto [tx, rx] = channel<int>(1);
    auto [full_tx, full_rx] = channel<int>(1);
    ASSERT_EQ(full_tx.try_send(1), Offer::queued);
    CancellationToken token;
    WatchSender<int> watched(0);
    auto watcher = watched.subscribe();
    Notify notify;
    {
        asio::io_context io;
        asio::co_spawn(io, rx.receive(), asio::detached);
        asio::co_spawn(io, rx.ready(), asio::detached);
        asio::co_spawn(io, full_tx.send(2), asio::detached);
        asio::co_spawn(io, token.wait(), asio::detached);
        asio::co_spawn(io, watcher.changed(), asio::detached);
        asio::co_spawn(io, notify.notified(), asio::detached);
        io.poll();
    }
    tx.reset();
    full_rx.reset();
    token.cancel();
    watched.send(1);
    notify.notify_one();
    // The kept notification shows that no waiter was left to take it.
    EXPECT_TRUE(notify.try_notified());
}

}  // namespace
}  // namespace velmora::async
