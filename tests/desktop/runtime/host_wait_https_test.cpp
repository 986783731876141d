// The Host's long poll over real HTTPS against the development server, which holds a poll until
// the Host's version moves, as the organisation's server does until an event comes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/runtime/host_wait.hpp"
#include "support/devserver.hpp"

namespace velmora::desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> tick() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(transport::use_tuple);
}

TEST(HostWaitHttps, IsWokenWhenTheServersVersionMovesAndStopsAtOnceWhileHeld) {
    auto server = testing::start_devserver(testing::with_hooks());
    const std::string tenant(testing::kTenantId), host(testing::kHostId);
    const auto held = [&] { return *server->held_waits(tenant, host) == 1; };
    asio::io_context io;
    async::CancellationToken cancel;
    auto wake = std::make_shared<HostWake>(io.get_executor());
    HostConfig config{server->origin(), tenant, host, SecretBytes(testing::kHostSecret)};
    bool done = false;
    asio::co_spawn(io, watch_host_events(config, cancel, wake), [&](std::exception_ptr) { done = true; });
    bool woken_before_move = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The first answer (version 0) is only noted; the poll for 0 is then held.
            while (!held()) co_await tick();
            woken_before_move = wake->pending();
            EXPECT_EQ(*server->wake_host(tenant, host), 1);
            while (!wake->pending()) co_await tick();
            // The poll for the new version is held in turn, and cancelling ends the watcher at once.
            while (!held()) co_await tick();
            cancel.cancel();
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - started < 20s) io.run_one_for(1s);
    ASSERT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below the server's hold and the poll limit
    EXPECT_FALSE(woken_before_move);
    EXPECT_TRUE(wake->pending());
}

}  // namespace
}  // namespace velmora::desktop::runtime
