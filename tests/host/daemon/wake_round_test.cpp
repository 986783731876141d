// A technician's wake-up through the development server's wake route: the signed request in the
// waking Host's heartbeat answer, the Host's wake step verifying it with the server's issuer key,
// and the magic packets arriving in a network namespace of the test's own; and the route's refusals.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/session/clock.hpp"
#include "host/daemon/heartbeat.hpp"
#include "host/daemon/wake_requests.hpp"
#include "host/inventory/network.hpp"
#include "host/power/wake.hpp"
#include "support/netns.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/host/power/wake_receiver.hpp"
#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/wake_routes.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

// The sleeping PC's adapters: one on the waker's network (its veth "va", 10.77.0.1/24) and one elsewhere.
constexpr std::string_view kSleepingWake =
    R"([{"ipv4":"10.77.0.20","mac":"02-00-5e-10-20-0a","prefix":24},)"
    R"({"ipv4":"192.168.5.5","mac":"02-00-5E-10-20-0B","prefix":24},)"
    R"({"ipv4":"10.77.0.21","mac":"02-00-5E-10-20-0A","prefix":24}])";
constexpr std::string_view kWakerWake = R"([{"ipv4":"10.77.0.1","mac":"02-00-5E-10-20-01","prefix":24}])";

class WakeRoundTest : public ServerWorkTest {
public:
    WakeRoundTest() {
        // The server signs with its own clock; the Host checks with the test's.
        clock.set_unix_seconds(static_cast<std::int64_t>(session::unix_now()));
        server->accounts().set_host_key("tenant-1", "host-1", "host-key");
        post_inventory("host-1", testing::kHostSecret, "front-desk", kWakerWake);
        add_pc("host-2", "back-office", std::string(kSleepingWake));
    }

    void post_inventory(const std::string& host, std::string_view secret, std::string_view name, std::string_view wake) {
        const std::string body = devserver::with_member(
            devserver::with_member(devserver::kInventoryBody, "machineName", "\"" + std::string(name) + "\""), "wake",
            std::string(wake));
        const auto answer = console.call(http::verb::post, devserver::host_path("/inventory", host), body,
                                         devserver::host_auth(secret));
        ASSERT_EQ(answer.status, 200u) << answer.body;
    }
    // An enrolled PC of client-1 (unless `registration` says otherwise) that has sent an inventory.
    void add_pc(const std::string& host, std::string_view name, const std::string& wake,
                devserver::Accounts::Registration registration = {}) {
        const std::string secret = "secret-of-" + host + "-0123456789";
        registration.name = std::string(name);
        if (registration.client_id.empty()) registration.client_id = "client-1";
        server->accounts().register_host("tenant-1", host, SecretBytes(secret), "key-of-" + host, registration);
        post_inventory(host, secret, name, wake);
    }
    testing::HttpAnswer wake(const std::string& host, std::string body = "{}", std::string query = "",
                             devserver::HeaderList auth = devserver::viewer_auth()) {
        return console.call(http::verb::post, devserver::host_path("/wake", host) + query, std::move(body),
                            std::move(auth));
    }
    // The waker's heartbeat, posted by the daemon's own call; its answer.
    json::Value heartbeat() {
        auto answer = runtime.run(daemon::send_heartbeat(
            d.config, d.client, daemon::HeartbeatFacts{},
            []() -> Result<std::vector<os::WindowsSession>> { return std::vector<os::WindowsSession>{}; }));
        if (!answer) throw std::runtime_error(answer.error().text());
        return std::move(*answer);
    }

    devserver::RemoteApiClient console{server->origin()};
};

TEST_F(WakeRoundTest, AWakeUpReachesTheWakerOnceAndItsPacketsArriveOnBothPorts) {
    (void)heartbeat();  // the waker is online
    const auto asked = wake("host-2");
    ASSERT_EQ(asked.status, 200u) << asked.body;
    EXPECT_EQ(asked.body, R"({"through":"front-desk"})");

    const json::Value answer = heartbeat();
    const json::Value* wakes = answer.find("wakes");
    ASSERT_TRUE(wakes != nullptr && wakes->is_array() && wakes->as_array()->size() == 1) << json::to_text(answer);
    // Signed for this Host, naming the sleeping PC and its addresses once each, expiring in time.
    const std::uint64_t now = session::unix_now();
    auto verified = power::verify_wake_request(*(*wakes->as_array())[0].as_string(), daemon::identity_fields(d.config), now);
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->wake.target_id, "host-2");
    EXPECT_EQ(verified->wake.macs, (std::vector<std::string>{"02-00-5E-10-20-0A", "02-00-5E-10-20-0B"}));
    EXPECT_LE(verified->wake.expires_at, now + 90);

    const std::vector<power::MacAddress> macs = {{0x02, 0x00, 0x5e, 0x10, 0x20, 0x0a}, {0x02, 0x00, 0x5e, 0x10, 0x20, 0x0b}};
    std::vector<std::uint32_t> targets;
    std::map<std::uint16_t, power::test::Datagrams> got;
    int sends = 0;
    const daemon::WakeSender real = daemon::wake_sender();
    const daemon::WakeSender counted = [&](std::vector<power::MacAddress> m) {
        ++sends;
        real(std::move(m));
    };
    VELMORA_IN_PRIVATE_NETWORK([&] {
        targets = power::wake_broadcasts(inventory::network_adapters());
        power::test::WakeReceiver nine(9);
        power::test::WakeReceiver seven(7);
        // No blocking pool: the job runs in the step, on this thread and in this network.
        daemon::handle_wake_requests(d, wakes, counted);
        // The same request in a later answer is not served again.
        daemon::handle_wake_requests(d, wakes, counted);
        const std::size_t per_port = 3 * macs.size() * targets.size();
        got[9] = nine.take(per_port + 1);
        got[7] = seven.take(per_port + 1);
    });
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(d.seen_wakes, std::vector<std::string>{verified->wake.id});
    ASSERT_EQ(std::set<std::uint32_t>(targets.begin(), targets.end()).size(), 3u);
    for (const std::uint16_t port : {9, 7}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(got[port], power::test::expected_datagrams(macs, targets));
    }
    // The server hands a request over once.
    EXPECT_EQ(heartbeat().find("wakes"), nullptr);
}

TEST_F(WakeRoundTest, TheRouteRefusesWhatCannotBeWokenAndAnyOtherShape) {
    devserver::Accounts::Registration pending;
    pending.pending = true;
    add_pc("host-3", "not-enrolled", std::string(kSleepingWake), pending);
    add_pc("host-4", "no-adapter", "[]");
    add_pc("host-5", "elsewhere", R"([{"ipv4":"10.77.1.20","mac":"02-00-5E-10-20-05","prefix":24}])");
    add_pc("host-6", "other-client", std::string(kSleepingWake));
    ASSERT_TRUE(server->set_host_noise("tenant-1", "host-6", devserver::HostNoise{"", "client-2", 1}));
    (void)heartbeat();

    struct Case {
        const char* what;
        std::string host, body, query;
        devserver::HeaderList auth;
        unsigned status;
        std::string message;
    };
    const devserver::HeaderList signed_in = devserver::viewer_auth();
    const Case cases[] = {
        {"an unknown PC", "host-9", "{}", "", signed_in, 404, std::string(devserver::kWakeNoSuchPc)},
        {"a PC not enrolled", "host-3", "{}", "", signed_in, 409, std::string(devserver::kWakeNotEnrolled)},
        {"an online PC", "host-1", "{}", "", signed_in, 409, std::string(devserver::kWakeOnline)},
        {"no MAC address", "host-4", "{}", "", signed_in, 409, std::string(devserver::kWakeNoAddress)},
        {"nobody online on its network", "host-5", "{}", "", signed_in, 409, std::string(devserver::kWakeNoWaker)},
        {"nobody of its client online", "host-6", "{}", "", signed_in, 409, std::string(devserver::kWakeNoWaker)},
        {"a member in the body", "host-2", R"({"through":"host-1"})", "", signed_in, 400, "A wake-up has an empty body"},
        {"an array", "host-2", "[]", "", signed_in, 400, ""},
        {"no body", "host-2", "", "", signed_in, 400, ""},
        {"a query", "host-2", "{}", "?now=1", signed_in, 400, "Unknown or repeated query parameter"},
        {"no product header", "host-2", "{}", "", {signed_in[0]}, 400, "Missing product header"},
        {"no sign-in", "host-2", "{}", "", {signed_in[1]}, 401, "Sign in first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = wake(c.host, c.body, c.query, c.auth);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (!c.message.empty()) {
            EXPECT_EQ(devserver::member_text(answer.body, "message"), c.message) << answer.body;
        }
    }
    // None of them left work for the waker.
    EXPECT_EQ(heartbeat().find("wakes"), nullptr);
}

}  // namespace
}  // namespace velmora::test
