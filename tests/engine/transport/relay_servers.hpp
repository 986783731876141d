#pragma once
// Two development servers on loopback for the relay tests: the organisation's
// server "velmora.test" on 127.0.0.1:P and its relay "relay.velmora.test" on
// 127.0.0.2:P (a relay must share the server's port). A test resolver maps the
// names; everything else (TCP, TLS with the run's CA, WebSocket) is real.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>

#include "engine/transport/relay_origin.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::transport::test {

using Names = std::map<std::string, Addresses, std::less<>>;

inline asio::awaitable<Result<Addresses>> look_up(std::shared_ptr<const Names> names, std::chrono::milliseconds delay,
                                                  std::string host) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(use_tuple);
    }
    auto it = names->find(host);
    if (it == names->end()) co_return fail(std::string(kNoAddress));
    co_return it->second;
}

inline Resolver resolver_of(Names names, std::chrono::milliseconds delay = {}) {
    auto shared = std::make_shared<const Names>(std::move(names));
    return [shared, delay](std::string host) { return look_up(shared, delay, std::move(host)); };
}

inline Addresses address(const char* text) { return {asio::ip::make_address(text)}; }

class RelayServers : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 20 && !relay; ++attempt) {
            server = testing::start_devserver(testing::with_hooks());
            port = server->endpoint().port();
            devserver::Options options = testing::with_hooks();
            options.listen = "127.0.0.2:" + std::to_string(port);
            try {
                relay = testing::start_devserver(options);
            } catch (const std::exception&) {
                server.reset();  // that port is taken on 127.0.0.2; try another
            }
        }
        ASSERT_TRUE(relay) << "cannot start the relay on 127.0.0.2";
        answer_relay(R"({"relay":")" + relay_text() + R"("})");
    }

    std::string server_text() const { return "https://velmora.test:" + std::to_string(port); }
    std::string relay_text() const { return "https://relay.velmora.test:" + std::to_string(port) + "/"; }

    void answer_relay(std::string body, unsigned status = 200, std::string location = {}) {
        ASSERT_TRUE(server->set_lookup_answer({status, std::move(body), std::move(location)}));
    }

    Environment env() {
        Environment e;
        e.clock = &clock;
        e.relay_cache = cache.get();
        e.resolver = resolver_of({{"velmora.test", address("127.0.0.1")}, {"relay.velmora.test", address("127.0.0.2")}});
        return e;  // the real limits; tests of a limit shorten it
    }
    Environment env_with(Timeouts limits) {
        Environment e = env();
        e.timeouts = limits;
        return e;
    }

    // Connections made on it are dropped before it, at the end of each test.
    testing::Runtime runtime;
    std::unique_ptr<devserver::DevServer> server;
    std::unique_ptr<devserver::DevServer> relay;
    std::uint16_t port = 0;
    ManualClock clock;
    std::unique_ptr<RelayOriginCache> cache = std::make_unique<RelayOriginCache>();
    void fresh_cache() { cache = std::make_unique<RelayOriginCache>(); }
};

}  // namespace velmora::transport::test
