// The side tasks the desktop program gives its in-process Host: the inventory report, as the
// program starts it, ends with the Host that stops it, leaving its state whole.

#include "desktop/pellwin/program_host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "desktop/runtime/api_proxy.hpp"
#include "support/async.hpp"
#include "support/memory_key_store.hpp"

namespace velmora::desktop::pellwin {
namespace {

namespace asio = boost::asio;

TEST(ProgramSideTasks, TheInventoryReportEndsWithTheHostThatStopsIt) {
    asio::thread_pool threads{1};
    HostServices host;
    host.api = runtime::https_transport();
    host.blocking = async::blocking_pool(threads);
    test::MemoryKeyStore keys;
    HostSideTasks side = program_side_tasks(host, keys, runtime::LaunchMode::pellwin);
    ASSERT_TRUE(side.inventory);

    // A Host already stopped: one pass against a server that is not there, then the end.
    async::CancellationToken stop;
    stop.cancel();
    runtime::HostConfig config{"https://127.0.0.1:1", "tenant-1", "0123456789abcdef0123456789abcdef",
                               SecretBytes(std::string_view("secret"))};
    testing::Runtime rt;
    auto task = [&]() -> asio::awaitable<bool> {
        auto reporting = side.inventory(std::move(config), stop);
        co_await std::move(reporting);
        co_return true;
    };
    EXPECT_TRUE(rt.run(task()));
}

}  // namespace
}  // namespace velmora::desktop::pellwin
