// Blocking jobs on a real thread pool, awaited from a runtime on the test's
// thread: one result per job, escaping exceptions as join failures, jobs
// that run to their end when nobody waits any more, and jobs side by side.

#include "engine/core/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/async.hpp"

namespace velmora::async {
namespace {

using velmora::testing::Runtime;

TEST(BlockingJobs, AJobRunsOnAPoolThreadAndAnswersItsAwaitingTask) {
    asio::thread_pool threads(2);
    const BlockingPool pool = blocking_pool(threads);
    Runtime rt;
    const auto runtime_thread = std::this_thread::get_id();
    auto handle = spawn_blocking(pool, [] { return std::this_thread::get_id(); });
    auto joined = rt.run(handle.join());
    ASSERT_TRUE(joined);
    EXPECT_NE(*joined, runtime_thread);
    threads.join();
}

TEST(BlockingJobs, AnEscapingExceptionIsAJoinFailure) {
    asio::thread_pool threads(1);
    const BlockingPool pool = blocking_pool(threads);
    Runtime rt;
    auto handle = spawn_blocking(pool, []() -> int { throw std::runtime_error("the message box failed"); });
    auto joined = rt.run(handle.join());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, "the message box failed");
    // The desktop's form throws it into the awaiting coroutine instead.
    EXPECT_THROW(rt.run(run_blocking(pool, []() -> int { throw std::runtime_error("x"); })), std::runtime_error);
    auto thrown_other = rt.run(spawn_blocking(pool, [] { throw 7; }).join());
    ASSERT_FALSE(thrown_other);
    EXPECT_FALSE(thrown_other.error().text.empty());
    threads.join();
}

TEST(BlockingJobs, ADroppedHandlesJobStillRunsToItsEndAndReleasesItsInputs) {
    asio::thread_pool threads(1);
    const BlockingPool pool = blocking_pool(threads);
    std::promise<void> go;
    std::promise<int> ended;
    auto input = std::make_shared<int>(41);
    std::weak_ptr<int> watched = input;
    {
        auto handle = spawn_blocking(pool, [input = std::move(input), gate = go.get_future(), &ended]() mutable {
            gate.wait();
            ended.set_value(*input + 1);
            return 0;
        });
    }  // nobody awaits it any more
    go.set_value();
    EXPECT_EQ(ended.get_future().get(), 42);
    threads.join();
    EXPECT_TRUE(watched.expired());
}

TEST(BlockingJobs, TwoJobsRunAtOnce) {
    asio::thread_pool threads(2);
    const BlockingPool pool = blocking_pool(threads);
    Runtime rt;
    // Each job waits for the other to have started: they finish only side by side.
    std::latch both(2);
    auto job = [&both] {
        both.arrive_and_wait();
        return true;
    };
    auto first = spawn_blocking(pool, job);
    auto second = spawn_blocking(pool, job);
    EXPECT_TRUE(*rt.run(first.join()));
    EXPECT_TRUE(*rt.run(second.join()));
    threads.join();
}

TEST(BlockingJobs, AJobThePoolDropsUnrunIsAJoinFailureAndItsInputsAreReleased) {
    const BlockingPool dropping = [](std::function<void()>) {};
    Runtime rt;
    auto input = std::make_shared<int>(1);
    std::weak_ptr<int> watched = input;
    auto handle = spawn_blocking(dropping, [input = std::move(input)] { return *input; });
    EXPECT_TRUE(watched.expired());
    auto joined = rt.run(handle.join());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, kPoolStopped);
    EXPECT_THROW(rt.run(run_blocking(dropping, [] { return 1; })), std::runtime_error);
}

TEST(BlockingJobs, AMoveOnlyJobRunsOnce) {
    std::function<void()> task;
    const BlockingPool keeping = [&task](std::function<void()> t) { task = std::move(t); };
    Runtime rt;
    auto handle = spawn_blocking(keeping, [owned = std::make_unique<int>(5)] { return *owned; });
    ASSERT_TRUE(task);
    task();
    task();  // a second call finds the job spent
    auto joined = rt.run(handle.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, 5);
}

}  // namespace
}  // namespace velmora::async
