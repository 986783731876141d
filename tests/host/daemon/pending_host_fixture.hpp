#pragma once
// A pending Host's daemon record in a state folder of its own, talking to a
// development server with test hooks whose issuer signs what the Host is
// handed: the ground of the enrolment tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "host/daemon/daemon.hpp"
#include "host/enrollment/staging.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::test {

class PendingHostTest : public StateFolderTest {
public:
    PendingHostTest() : server(testing::start_devserver(testing::with_hooks())), storage(open()) {
        clock.set_unix_seconds(static_cast<std::int64_t>(session::unix_now()));
        now = session::unix_now(clock);
        auto built = daemon::build_api_client(std::chrono::seconds(5));
        if (!built) throw std::runtime_error(built.error().chain());
        d.client = std::move(*built);
        identity::Config& c = d.config;
        c.server = server->origin();
        c.tenant_id = testing::kTenantId;
        c.host_id = testing::kHostId;
        c.credential = SecretBytes(testing::kHostSecret);
        c.issuer = server->signer().issuer_key();
        c.public_key = "host-public-key";
        c.private_key = SecretBytes(std::string_view("private"));
        c.pending = true;
        d.storage = &storage;
        d.status = std::make_shared<Guarded<daemon::HostStatus>>();
        d.times.clock = &clock;
    }

    // The payload as the server's issuer signs it.
    std::string sign(const std::string& payload) {
        auto envelope = server->signer().envelope(payload);
        if (!envelope) throw std::runtime_error(envelope.error().chain());
        return *envelope;
    }
    // What the Host posted to the server's enrolment route, in order.
    std::vector<devserver::EnrollmentAnswer> answers() {
        auto a = server->enrollment_answers(d.config.tenant_id, d.config.host_id);
        EXPECT_TRUE(a);
        return a ? *a : std::vector<devserver::EnrollmentAnswer>{};
    }
    // The approved enrolment kept on disk.
    std::optional<enrollment::EnrollmentOffer> kept() {
        auto read = state::read_approved_enrollment(storage);
        EXPECT_TRUE(read) << read.error().chain();
        return read ? *read : std::nullopt;
    }
    std::string problem() const { return d.status->lock()->problem; }

    std::unique_ptr<devserver::DevServer> server;
    state::HostStorage storage;
    testing::Runtime runtime;
    daemon::Daemon d;
    std::uint64_t now = 0;
};

}  // namespace velmora::test
