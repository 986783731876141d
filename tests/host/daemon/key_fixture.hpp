#pragma once
// A Host with a real X25519 identity in a state folder of the test's own,
// registered with the development server (over HTTPS on loopback), and the
// daemon fields that the key upkeep and the key rotation change.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/keys.hpp"
#include "host/daemon/key_upkeep.hpp"
#include "host/identity/protection.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "tests/host/identity/fake_store.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::test {

class KeyFixture : public StateFolderTest {
protected:
    KeyFixture()
        : server(testing::start_devserver(testing::with_hooks())), storage(open()),
          guard(std::string(testing::kTenantId), std::string(testing::kHostId), "client", "") {
        clock.set_unix_seconds(static_cast<std::int64_t>(session::unix_now()));
        auto built = daemon::build_api_client(std::chrono::seconds(2));
        if (!built) throw std::runtime_error(built.error().chain());
        client = std::move(*built);
        auto keys = transport::generate_static_keypair();
        if (!keys) throw std::runtime_error(keys.error().chain());
        config.server = server->origin();
        config.tenant_id = testing::kTenantId;
        config.client_id = "client";
        config.host_id = testing::kHostId;
        config.credential = SecretBytes(testing::kHostSecret);
        config.issuer = "issuer";
        config.private_key = SecretBytes(std::string_view(base64::encode(keys->private_key.span())));
        config.public_key = keys->public_key;
        config.key_created_at = session::unix_now(clock);  // not due by schedule
        server->accounts().set_host_key(testing::kTenantId, testing::kHostId, config.public_key);
        guard = grants::ReplayGuard(config.tenant_id, config.host_id, config.client_id, config.public_key);
        if (!identity::save_state(storage, config)) throw std::runtime_error("cannot save the identity");
    }

    daemon::KeyServices services() { return daemon::KeyServices{storage, store, client, log, clock}; }
    daemon::KeyFields fields() {
        return daemon::KeyFields{config,       software_protected, tpm_retry_at, pending_rotation, next_key_check,
                                 guard,        protector_kind,     status};
    }
    template <class F>
    void run(F make) {
        runtime.run([&]() -> boost::asio::awaitable<int> {
            co_await make();
            co_return 0;
        }());
    }
    bool exists(std::string_view name) { return std::filesystem::exists(current() / name); }
    std::optional<identity::Config> stored() {
        auto loaded = identity::load_identity(storage, store);
        if (!loaded || !*loaded) return std::nullopt;
        return std::move((*loaded)->config);
    }
    // Whether the server takes `secret` as this Host's.
    bool server_takes(std::string_view secret) {
        return server->accounts().host_secret_matches(testing::kTenantId, testing::kHostId, secret);
    }
    std::string registered_key() {
        for (const auto& [id, key] : server->accounts().tenant_hosts(testing::kTenantId))
            if (id == testing::kHostId) return key;
        return {};
    }

    std::unique_ptr<devserver::DevServer> server;
    state::HostStorage storage;
    FakeStore store;
    testing::Runtime runtime;
    daemon::HttpClient client;
    identity::Config config;
    bool software_protected = true;
    std::optional<std::chrono::steady_clock::time_point> tpm_retry_at;
    std::optional<identity::Pending> pending_rotation;
    std::chrono::steady_clock::time_point next_key_check{};
    grants::ReplayGuard guard;
    daemon::SharedProtectorKind protector_kind;
    daemon::StatusRecord status;
};

}  // namespace velmora::test
