// The admission on the development server's relay, each watcher's Host side
// on a relay session of its own named by its grant: the limit of three, the
// server's end of a watcher and the refusal the caller hears about.

#include <boost/asio/steady_timer.hpp>

#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/transport/static_keys.hpp"
#include "engine/session/host/watcher_admission.hpp"
#include "support/devserver.hpp"
#include "watcher_harness.hpp"

namespace velmora::session::host::test {
namespace {

using transport::test::new_keys;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(transport::use_tuple);
}

class WatcherConnectionTest : public WatcherHarness {
protected:
    void build_on_relay(std::uint32_t permissions) {
        grant.host_key = host_keys.public_key;
        build(permissions);
        s->server = server->origin();
        s->relay_headers = relay_headers(testing::kTenantId, testing::kHostId, SecretBytes(testing::kHostSecret));
        s->relay_env.relay_cache = &cache;
        s->host_key = std::make_shared<const transport::StaticKeyPair>(host_keys);
    }

    security::Grant watcher_grant(std::string id, std::string name, std::uint32_t control) {
        security::Grant g;
        g.observer_of = grant.session_id;
        g.session_id = std::move(id);
        g.technician_name = std::move(name);
        g.tenant_id = grant.tenant_id;
        g.host_id = grant.host_id;
        g.host_key = grant.host_key;
        g.viewer_key = watcher_keys.public_key;
        g.permissions = kPermissionView;
        g.control = control;
        g.expires_at = 1'700'000'000 + 60;
        return g;
    }

    // Waits, on the runtime, until `done` holds (at most five seconds).
    static asio::awaitable<bool> until(std::function<bool()> done) {
        for (int i = 0; i < 500 && !done(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
        co_return done();
    }

    std::vector<std::string> audit_texts() const {
        std::vector<std::string> out;
        for (const Audited& a : audited) out.push_back(a.name + ": " + a.detail);
        return out;
    }

    std::unique_ptr<devserver::DevServer> server = testing::start_devserver();
    transport::RelayOriginCache cache;
    transport::StaticKeyPair host_keys = new_keys(), watcher_keys = new_keys();
};

TEST_F(WatcherConnectionTest, AtMostThreeWatchersAndTheServersEndsAreObeyed) {
    build_on_relay(7);
    auto [grants, grants_rx] = async::channel<security::Grant>(4);
    auto [ends, ends_rx] = async::channel<std::string>(4);
    s->watcher_grants.emplace(std::move(grants_rx));
    s->watcher_ends.emplace(std::move(ends_rx));
    auto count = [&](std::string_view name) {
        return std::count_if(audited.begin(), audited.end(), [&](const Audited& a) { return a.name == name; });
    };
    std::vector<std::string> event_texts;
    auto driving = [&]() -> asio::awaitable<Status> {
        // Three colleagues whose Viewers never answer the handshake stay admitted.
        for (const char* id : {"w1", "w2", "w3"}) grants.try_send(watcher_grant(id, id, 0));
        {
            auto waiting = until([&] { return count("session.watcher_joined") == 3; });
            const bool reached = co_await std::move(waiting);
            if (!reached) co_return fail(std::string("3"));
        }
        grants.try_send(watcher_grant("w4", "Dan", 0));
        {
            auto waiting = until([&] { return count("session.watcher_refused") == 1; });
            const bool reached = co_await std::move(waiting);
            if (!reached) co_return fail(std::string("4"));
        }
        // The server ends one; the place it leaves is taken by the next.
        ends.try_send("w1");
        {
            auto waiting = until([&] { return count("session.watcher_left") == 1; });
            const bool reached = co_await std::move(waiting);
            if (!reached) co_return fail(std::string("end"));
        }
        grants.try_send(watcher_grant("w5", "Eve", 0));
        {
            auto waiting = until([&] { return count("session.watcher_joined") == 4; });
            const bool reached = co_await std::move(waiting);
            if (!reached) co_return fail(std::string("5"));
        }
        ends.try_send("w1");  // already gone: nothing happens
        co_await sleep_for(std::chrono::milliseconds(50));
        while (auto event = events.try_receive()) event_texts.push_back(json::to_text(*event));
        co_return Status{};
    };
    const Status ended = run([&]() -> asio::awaitable<Status> {
        auto admitting = admit_watchers(*s);
        auto first = co_await (std::move(admitting) || driving());
        co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    }());
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(count("session.watcher_left"), 1);
    const auto refused = std::find_if(audited.begin(), audited.end(),
                                      [](const Audited& a) { return a.name == "session.watcher_refused"; });
    ASSERT_NE(refused, audited.end());
    EXPECT_EQ(refused->detail, "Dan could not join this session: The session cannot take another watcher now");
    EXPECT_NE(std::find(event_texts.begin(), event_texts.end(),
                        R"({"error":"The session cannot take another watcher now","sessionId":"w4",)"
                        R"("type":"watcherRefused"})"),
              event_texts.end());
    // The leaving watcher was announced again to the caller.
    EXPECT_NE(std::find_if(event_texts.begin(), event_texts.end(),
                           [](const std::string& t) { return t.find("\"participants\"") != std::string::npos; }),
              event_texts.end());
}

}  // namespace
}  // namespace velmora::session::host::test
