#pragma once
// The daemon record of the development server's Host "host-1" (of "tenant-1",
// policy revision 7, the server's issuer pinned) at the fixtures' time, for the
// tests of the work its heartbeat answers bring; saves can be made to fail.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "host/daemon/daemon.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/signed_requests.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::test {

class ServerWorkTest : public StateFolderTest {
protected:
    ServerWorkTest() : server(testing::start_devserver(testing::with_hooks())), storage(open()) {
        clock.set_unix_seconds(static_cast<std::int64_t>(kNow));
        auto built = daemon::build_api_client(std::chrono::seconds(5));
        if (!built) throw std::runtime_error(built.error().chain());
        d.client = std::move(*built);
        identity::Config& c = d.config;
        c.server = server->origin();
        c.tenant_id = "tenant-1";
        c.client_id = "client-1";
        c.host_id = "host-1";
        c.credential = SecretBytes(testing::kHostSecret);
        c.issuer = server->signer().issuer_key();
        c.public_key = "host-key";
        c.private_key = SecretBytes(std::string_view("private"));
        c.revision = 7;
        d.storage = &storage;
        d.status = std::make_shared<Guarded<daemon::HostStatus>>();
        d.times.clock = &clock;
        d.policy = host_policy();
        d.steps.save_identity = [this](daemon::Daemon& dd) -> Status {
            if (fail_save) return fail("Injected save failure");
            return identity::save_state(storage, dd.config);
        };
    }

    std::string signed_by_server(const json::Value& payload) {
        auto envelope = server->signer().envelope(json::to_text(payload));
        if (!envelope) throw std::runtime_error(envelope.error().chain());
        return *envelope;
    }
    std::string problem() const { return d.status->lock()->problem; }

    std::unique_ptr<devserver::DevServer> server;
    state::HostStorage storage;
    testing::Runtime runtime;
    daemon::Daemon d;
    bool fail_save = false;
};

}  // namespace velmora::test
