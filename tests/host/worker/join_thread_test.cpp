// The worker thread join as a blocking job: the thread's own result once it
// has ended, and what it ended with as a join failure.

#include "host/worker/join_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <stdexcept>
#include <string>

#include "support/async.hpp"

namespace velmora::worker {
namespace {

TEST(JoinThread, GivesTheThreadsResultOnceItHasEnded) {
    boost::asio::thread_pool threads(1);
    const async::BlockingPool pool = async::blocking_pool(threads);
    testing::Runtime rt;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto worker = start_worker_thread([gate] {
        gate.wait();
        return std::string("pipe closed");
    });
    auto handle = join_thread(pool, std::move(worker));
    release.set_value();
    auto joined = rt.run(handle.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, "pipe closed");

    auto failing = join_thread(pool, start_worker_thread([]() -> int { throw std::runtime_error("pipe broken"); }));
    auto failed = rt.run(failing.join());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "pipe broken");
    threads.join();
}

}  // namespace
}  // namespace velmora::worker
