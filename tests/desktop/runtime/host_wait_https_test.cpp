// The Host's long poll over real HTTPS against a loopback server of the test that answers two
// versions and then holds the request open, as the organisation's server does until an event comes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/runtime/host_wait.hpp"
#include "support/test_ca.hpp"

namespace velmora::desktop::runtime {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

struct Seen {
    std::string target, tenant, secret;
};

class HoldingServer {
public:
    HoldingServer() {
        const testing::TestCa& ca = testing::test_ca();
        tls_.use_certificate_chain_file(ca.server_certificate.string());
        tls_.use_private_key_file(ca.server_key.string(), asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HoldingServer() {
        io_.stop();
        thread_.join();
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(transport::use_tuple);
            if (ec) co_return;
            asio::co_spawn(io_, answer(transport::TlsStream(std::move(socket), tls_)), asio::detached);
        }
    }
    asio::awaitable<void> answer(transport::TlsStream stream) {
        auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, transport::use_tuple);
        if (hs) co_return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [read_error, n] = co_await http::async_read(stream, buffer, req, transport::use_tuple);
        if (read_error) co_return;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({std::string(req.target()), std::string(req["X-Tenant-Id"]), std::string(req["X-Host-Secret"])});
            index = seen_.size();
        }
        if (index > 2) {
            asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
            co_await hold.async_wait(transport::use_tuple);
            co_return;
        }
        http::response<http::string_body> res(http::status::ok, 11);
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"version":)" + std::to_string(index) + "}";
        res.prepare_payload();
        co_await http::async_write(stream, res, transport::use_tuple);
        co_await stream.async_shutdown(transport::use_tuple);
    }

    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

TEST(HostWaitHttps, PollsWithTheHostsHeadersAndStopsAtOnceWhileHeld) {
    HoldingServer server;
    asio::io_context io;
    session::host::CancelToken cancel(io.get_executor());
    auto wake = std::make_shared<HostWake>(io.get_executor());
    HostConfig config{server.origin(), "tenant-1", "host-1", SecretBytes(std::string_view("host-secret"))};
    bool done = false;
    asio::co_spawn(io, watch_host_events(config, cancel, wake), [&](std::exception_ptr) { done = true; });
    // Cancels once the third poll is being held; the server never answers it.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (server.count() < 3) {
                asio::steady_timer tick(io, 10ms);
                co_await tick.async_wait(transport::use_tuple);
            }
            asio::steady_timer settle(io, 50ms);
            co_await settle.async_wait(transport::use_tuple);
            cancel.cancel();
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - started < 20s) io.run_one_for(1s);
    ASSERT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below the 40-second poll limit
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v1/remote/hosts/host-1/wait?seen=-1");
    EXPECT_EQ(seen[1].target, "/v1/remote/hosts/host-1/wait?seen=1");
    EXPECT_EQ(seen[2].target, "/v1/remote/hosts/host-1/wait?seen=2");
    EXPECT_EQ(seen[2].tenant, "tenant-1");
    EXPECT_EQ(seen[2].secret, "host-secret");
    EXPECT_TRUE(wake->pending());  // 1 -> 2, kept for the Host's event handling
}

}  // namespace
}  // namespace velmora::desktop::runtime
