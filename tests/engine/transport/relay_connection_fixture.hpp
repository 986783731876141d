#pragma once
// The relay connection tests' fixture: both ends through the two development
// servers of RelayServers, and one message each way between them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "relay_servers.hpp"

namespace velmora::transport::test {

inline Packet bytes(std::string_view text) { return Packet(text.begin(), text.end()); }

using Ends = std::pair<Result<RelayConnection>, Result<RelayConnection>>;

// The Viewer's end, then the Host's.
inline asio::awaitable<Ends> connect_both(std::string server, std::string session, Environment env) {
    auto viewer = co_await connect_relay(server, session, testing::viewer_headers(), env);
    auto host = co_await connect_relay(server, session, testing::host_headers(), env);
    co_return Ends(std::move(viewer), std::move(host));
}

// One message each way through the relay between the two ends.
inline asio::awaitable<Status> exchange(RelayConnection& viewer, RelayConnection& host) {
    const Packet hello = bytes("hello host"), answer = bytes("hello viewer");
    if (auto s = co_await write_packet(viewer, hello); !s) co_return s;
    auto got = co_await read_packet(host);
    if (!got) co_return std::unexpected(got.error());
    if (*got != hello) co_return fail("the Host got other bytes");
    if (auto s = co_await write_packet(host, answer); !s) co_return s;
    auto back = co_await read_packet(viewer);
    if (!back) co_return std::unexpected(back.error());
    if (*back != answer) co_return fail("the Viewer got other bytes");
    co_return Status{};
}

class RelayConnectionTest : public RelayServers {
protected:
    void expect_session_works(std::string server_address, Environment e) {
        auto [viewer, host] = runtime.run(connect_both(std::move(server_address), "session-1", std::move(e)));
        ASSERT_TRUE(viewer) << viewer.error().chain();
        ASSERT_TRUE(host) << host.error().chain();
        auto s = runtime.run(exchange(*viewer, *host));
        EXPECT_TRUE(s) << s.error().chain();
    }
};

}  // namespace velmora::transport::test
