#pragma once
// The daemon of the server-work steps against a development server with its test hooks: the
// Host "host-1" of "tenant-1" and "client-1" at policy revision 7, its identity saved in a state
// folder of the test's own (or refused, when the test says so), on the test's clock.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "host/daemon/daemon.hpp"
#include "host/identity/protection.hpp"
#include "platform/os/sessions.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/signed_requests.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::test {

// The Windows sessions a test lists.
struct ListedSessions final : os::SessionProvider {
    std::vector<os::SessionRecord> records;
    Result<std::vector<os::SessionRecord>> sessions() override { return records; }
};

// Session 2, the console's, where somebody (uid 65534) is signed in.
inline os::SessionRecord signed_in_session() {
    os::SessionRecord r;
    r.id = 2;
    r.name = "2";
    r.uid = 65534;
    r.active = true;
    r.console = true;
    r.created_us = 1'700'000'000'000'001;
    r.user_name = "person";
    return r;
}

class ServerWorkTest : public StateFolderTest {
public:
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

    // The payload as an envelope signed by the server's issuer.
    std::string signed_by_server(const json::Value& payload) {
        auto envelope = server->signer().envelope(json::to_text(payload));
        if (!envelope) throw std::runtime_error(envelope.error().chain());
        return *envelope;
    }

    // What the Host sent the server's routes of one kind of work, oldest first.
    std::vector<devserver::WorkReport> reports_of(std::string_view kind) {
        std::vector<devserver::WorkReport> out;
        const auto all = server->work_reports("tenant-1", "host-1");
        EXPECT_TRUE(all);
        if (all)
            for (const auto& r : *all)
                if (r.kind == kind) out.push_back(r);
        return out;
    }

    // Runs the runtime, for tasks started beside a step, until `done` or about five seconds.
    void run_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        runtime.run([](std::function<bool()> done, std::chrono::milliseconds limit) -> boost::asio::awaitable<int> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (auto waited = std::chrono::milliseconds(0); waited < limit && !done(); waited += std::chrono::milliseconds(10)) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            co_return 0;
        }(std::move(done), limit));
    }
    std::string problem() const { return d.status->lock()->problem; }

    std::unique_ptr<devserver::DevServer> server;
    state::HostStorage storage;
    testing::Runtime runtime;
    daemon::Daemon d;
    bool fail_save = false;
};

}  // namespace velmora::test
