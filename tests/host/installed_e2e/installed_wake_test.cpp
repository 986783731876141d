// A technician's wake-up through the installed Host, end to end: the Host, online for its client,
// is the PC the development server's wake route picks to wake another, sleeping PC of that client
// on a network they share; the signed request reaches the service in its heartbeat's answer and
// its magic packets arrive on the wake ports. Everything (the server, the systemd of the test's
// own and the service under it) runs in a private network the test makes, so no packet leaves it.

#include <arpa/inet.h>
#include <net/if.h>

#include "host/power/wake.hpp"
#include "support/private_network.hpp"
#include "tests/host/installed_e2e/installed_session.hpp"
#include "tests/host/power/wake_receiver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::main::installed_e2e {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kSleeping = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSleepingSecret = "secret-of-the-sleeping-pc-0123";
// The sleeping PC's Wake-on-LAN adapters as its last inventory named them: one on the network of
// the Host's "va" (10.77.0.1/24), one elsewhere.
constexpr std::string_view kSleepingAdapters =
    R"([{"ipv4":"10.77.0.20","mac":"02-00-5e-10-20-0a","prefix":24},)"
    R"({"ipv4":"192.168.5.5","mac":"02-00-5E-10-20-0B","prefix":24}])";
const std::vector<power::MacAddress> kSleepingMacs = {{0x02, 0x00, 0x5e, 0x10, 0x20, 0x0a},
                                                      {0x02, 0x00, 0x5e, 0x10, 0x20, 0x0b}};

class InstalledWake : public InstalledSession {
protected:
    // The technician's console acts for its own organisation, so the Host joins that one.
    InstalledWake() { tenant_ = std::string(testing::kTenantId); }

    void SetUp() override {
        // Before the server and systemd start: they, and the service, are made in this network.
        if (!network_.enter()) GTEST_SKIP() << "needs root to make a network namespace";
        InstalledSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The organisation's ready-made PC of the server would be a second Host of the
        // organisation before the service's own.
        ASSERT_TRUE(server_->accounts().remove_host(tenant_, testing::kHostId));
    }

    // The sleeping PC: enrolled in the Host's client, never heard from since its inventory.
    void add_sleeping_pc() {
        devserver::Accounts::Registration registration;
        registration.name = "back-office";
        registration.client_id = "client-9";
        server_->accounts().register_host(tenant_, std::string(kSleeping), SecretBytes(kSleepingSecret),
                                          "key-of-the-sleeping-pc", registration);
        ASSERT_TRUE(server_->set_host_noise(tenant_, std::string(kSleeping), devserver::HostNoise{"", "client-9", 1}));
        const std::string body = devserver::with_member(
            devserver::with_member(devserver::kInventoryBody, "machineName", R"("back-office")"), "wake",
            std::string(kSleepingAdapters));
        const auto posted = call(devserver::host_path("/inventory", kSleeping), body,
                                 devserver::host_auth(kSleepingSecret, tenant_));
        ASSERT_EQ(posted.status, 200u) << posted.body;
    }

    // The Host's last inventory, once it names a Wake-on-LAN adapter on the network of "va".
    std::optional<json::Value> inventory_on_va() {
        auto records = server_->host_records(tenant_, host_);
        if (!records || records->inventories.empty()) return std::nullopt;
        const json::Value& last = records->inventories.back();
        const json::Value* wake = last.find("wake");
        if (wake == nullptr || !wake->is_array()) return std::nullopt;
        for (const json::Value& adapter : *wake->as_array())
            if (const json::Value* ip = adapter.find("ipv4"); ip != nullptr && *ip == json::Value(testing::kNetA))
                return last;
        return std::nullopt;
    }

    // What each wake port should see of one send of `macs`: three rounds of every address to the
    // limited broadcast, then to the directed broadcasts of "va" and "vb" in the kernel's order of
    // the links.
    static power::test::Datagrams sent_to_every_target(const std::vector<power::MacAddress>& macs) {
        std::uint32_t va = ::inet_addr("10.77.0.255"), vb = ::inet_addr("10.77.1.255");
        if (::if_nametoindex("vb") < ::if_nametoindex("va")) std::swap(va, vb);
        return power::test::expected_datagrams(macs, {::inet_addr("255.255.255.255"), va, vb});
    }
    // Why `got` is not the magic packets of `macs` (102 bytes: six 0xFF, then the address sixteen
    // times), empty when it is; read apart from the sender's own packet maker.
    static std::string not_magic(const power::test::Datagrams& got, const std::vector<power::MacAddress>& macs) {
        for (const auto& [to, payload] : got) {
            if (payload.size() != 102) return "a datagram of " + std::to_string(payload.size()) + " bytes";
            if (!std::all_of(payload.begin(), payload.begin() + 6, [](std::uint8_t b) { return b == 0xFF; }))
                return "a datagram without the six 0xFF bytes";
            const auto mac = std::find_if(macs.begin(), macs.end(), [&](const power::MacAddress& m) {
                for (std::size_t i = 6; i < 102; i += 6)
                    if (!std::equal(m.begin(), m.end(), payload.begin() + static_cast<std::ptrdiff_t>(i))) return false;
                return true;
            });
            if (mac == macs.end()) return "a datagram for another MAC address";
        }
        return {};
    }

    testing::HttpAnswer call(std::string path, std::string body, devserver::HeaderList headers) {
        return devserver::RemoteApiClient(server_->origin())
            .call(http::verb::post, std::move(path), std::move(body), std::move(headers));
    }

    testing::PrivateNetworkScope network_;
};

TEST_F(InstalledWake, ATechniciansWakeUpIsSentOnceByTheInstalledHostOnItsNetwork) {
    ASSERT_NO_FATAL_FAILURE(start_host()) << journal();
    // The client's signed policy in every answer, without which the Host takes no server work;
    // it is also where the server learns the Host's client.
    allow_unattended_work();
    // The service's inventory names its adapters, from which the server learns its networks.
    std::optional<json::Value> inventory;
    ASSERT_TRUE(NamespacedSystemd::eventually(120s, [&] { return (inventory = inventory_on_va()).has_value(); }))
        << unit_state() << "\n" << journal();
    ASSERT_NO_FATAL_FAILURE(add_sleeping_pc());

    power::test::WakeReceiver nine(9), seven(7);
    const auto asked = call(devserver::host_path("/wake", kSleeping), "{}", devserver::viewer_auth());
    ASSERT_EQ(asked.status, 200u) << asked.body;
    // Through the Host, by the name it reported.
    const json::Value* name = inventory->find("machineName");
    ASSERT_TRUE(name != nullptr && name->is_string());
    EXPECT_EQ(asked.body, json::to_text(json::Value(json::Object{{"through", *name->as_string()}})));

    // The server's bump answers the Host's long poll; its next heartbeat fetches the request.
    const power::test::Datagrams expected = sent_to_every_target(kSleepingMacs);
    for (auto [port, receiver] : {std::pair{9, &nine}, std::pair{7, &seven}}) {
        SCOPED_TRACE(port);
        const power::test::Datagrams got = receiver->take(expected.size() + 1);
        EXPECT_EQ(not_magic(got, kSleepingMacs), "");
        EXPECT_EQ(got, expected) << got.size() << " datagrams; " << unit_state() << "\n" << journal();
    }
    // Handed over once: the Host's later passes send nothing more.
    ASSERT_TRUE(heartbeats_pass(2));
    EXPECT_TRUE(nine.take(1).empty());
    EXPECT_TRUE(seven.take(1).empty());

    // One signed request listed in two answers in a row is served once.
    const std::string id(32, '7');
    const json::Object payload{{"version", 1},
                               {"purpose", "olvenar-wake"},
                               {"id", id},
                               {"tenantId", tenant_},
                               {"hostId", host_},
                               {"hostKey", host_key_},
                               {"targetId", std::string(kSleeping)},
                               {"macs", json::Array{"02-00-5E-10-20-0C"}},
                               {"expiresAt", static_cast<std::uint64_t>(std::time(nullptr)) + 60}};
    auto envelope = server_->signer().envelope(json::to_text(json::Value(payload)));
    ASSERT_TRUE(envelope) << envelope.error().chain();
    for (int answer = 0; answer < 2; ++answer)
        ASSERT_TRUE(server_->queue_heartbeat_members(tenant_, host_, json::Object{{"wakes", json::Array{*envelope}}}));
    ASSERT_TRUE(heartbeats_pass(3));
    const std::vector<power::MacAddress> other = {{0x02, 0x00, 0x5e, 0x10, 0x20, 0x0c}};
    for (auto [port, receiver] : {std::pair{9, &nine}, std::pair{7, &seven}}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(receiver->take(sent_to_every_target(other).size() + 1), sent_to_every_target(other));
    }
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
}

}  // namespace
}  // namespace velmora::main::installed_e2e
