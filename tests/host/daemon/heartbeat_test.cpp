// The heartbeat report: its capability list over the kinds of Host and
// identity, its sessions, layout, ring and vitals, and its post to the
// development server, which checks every member and the capability order.

#include "host/daemon/heartbeat.hpp"

#include <gtest/gtest.h>


#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/machine_values.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using Caps = std::vector<std::string>;

// Captures its own copy of the sessions, so the callable stays valid after the argument is gone
// and gives the same list at each call.
SessionListing listing(std::vector<os::WindowsSession> sessions) {
    return [sessions] { return Result<std::vector<os::WindowsSession>>(sessions); };
}
const SessionListing kFailing = [] { return Result<std::vector<os::WindowsSession>>(fail("no sessions")); };

// Compares whole lists, so the order is checked as well. An embedded Host lacks the script,
// command, tool and shell history entries, and a pending one lacks power jobs, updates and the
// sign-in screen. The two password entries need a Host that is pending, not embedded and has a PC
// password.
TEST(HeartbeatCapabilities, FollowTheHostAndItsIdentity) {
    // An absent setting acts like 1: only an explicit 0 turns "signinScreen" into
    // "signinScreenOff".
    const std::optional<std::uint32_t> absent, off = 0u, on = 1u;
    struct Case {
        bool embedded, pending, password;
        std::optional<std::uint32_t> sign_in;
        Caps expected;
    } cases[] = {
        {false, false, false, absent,
         {"scriptJobs", "power", "powerJobs", "updates", "signinScreen", "commands", "tools", "shellHistory", "resume"}},
        {false, false, false, off,
         {"scriptJobs", "power", "powerJobs", "updates", "signinScreenOff", "commands", "tools", "shellHistory", "resume"}},
        {false, false, true, on,
         {"scriptJobs", "power", "powerJobs", "updates", "signinScreen", "commands", "tools", "shellHistory", "resume"}},
        {false, true, false, off, {"scriptJobs", "power", "commands", "tools", "shellHistory", "resume"}},
        {false, true, true, absent,
         {"scriptJobs", "power", "commands", "tools", "shellHistory", "pcPassword", "powerPassword", "resume"}},
        {true, false, false, absent, {"power", "powerJobs", "updates", "signinScreen", "resume"}},
        {true, false, true, off, {"power", "powerJobs", "updates", "signinScreenOff", "resume"}},
        {true, true, true, on, {"power", "resume"}},
        {true, true, false, absent, {"power", "resume"}},
    };
    for (const Case& c : cases) {
        HeartbeatFacts f;
        f.embedded = c.embedded;
        f.pending = c.pending;
        f.pc_password_set = c.password;
        f.sign_in_screen_access = c.sign_in;
        EXPECT_EQ(heartbeat_capabilities(f), c.expected) << c.embedded << c.pending << c.password;
    }
    // The Host actions come after the updates, for an enrolled Host only.
    HeartbeatFacts joined;
    // They are inserted in the order given, between "updates" and the sign-in entry.
    joined.host_actions = {"rename", "domainJoined"};
    EXPECT_EQ(heartbeat_capabilities(joined), (Caps{"scriptJobs", "power", "powerJobs", "updates", "rename",
                                                    "domainJoined", "signinScreen", "commands", "tools",
                                                    "shellHistory", "resume"}));
    joined.pending = true;
    EXPECT_EQ(heartbeat_capabilities(joined), (Caps{"scriptJobs", "power", "commands", "tools", "shellHistory", "resume"}));
    // These short lists match the start of the heartbeat's list for a Host that is not embedded
    // and for an embedded one.
    EXPECT_EQ(host_capabilities(false), (Caps{"scriptJobs", "power"}));
    EXPECT_EQ(host_capabilities(true), (Caps{"power"}));
}

TEST(HeartbeatReport, CarriesSessionsLayoutRingAndVitals) {
    const os::WindowsSession console{std::string(64, 'a'), "ann (session 2)", 2, true};
    HeartbeatFacts f;
    f.vitals.cpu_percent = 7;
    f.vitals.memory_total_bytes = 100;
    f.update_ring = "lab";
    // Changes one set of facts step by step from here on, so each later report still carries what
    // was set before.
    json::Value report = heartbeat_report(f, listing({console}));
    EXPECT_EQ(json::to_text(*report.find("windowsSessions")),
              R"([{"epoch":")" + std::string(64, 'a') + R"js(","id":2,"name":"ann (session 2)","screen":true}])js");
    // Only the two values that were set appear. A vital without a value is left out, whereas a
    // missing update ring is sent as null.
    EXPECT_EQ(json::to_text(*report.find("vitals")), R"({"cpuPercent":7,"memoryTotalBytes":100})");
    EXPECT_EQ(*report.find("hostLayout")->as_string(), "new");
    EXPECT_EQ(*report.find("updateRing")->as_string(), "lab");
    EXPECT_EQ(*report.find("hostVersion")->as_string(), "0.49.4");
    EXPECT_EQ(json::to_text(*report.find("screens")), R"(["Windows desktop"])");
    EXPECT_EQ(*report.find("encoder")->as_string(), "DXGI / JPEG; installed service");

    // A listing that fails gives an empty array and does not spoil the report.
    EXPECT_EQ(json::to_text(*heartbeat_report(f, kFailing).find("windowsSessions")), "[]");
    f.pending = true;
    bool asked = false;
    const SessionListing counting = [&] {
        asked = true;
        return Result<std::vector<os::WindowsSession>>(std::vector<os::WindowsSession>{});
    };
    // A pending Host sends null instead of an array, and the flag shows that the listing was not
    // even called.
    EXPECT_TRUE(heartbeat_report(f, counting).find("windowsSessions")->is_null());
    EXPECT_FALSE(asked);
    f.legacy_layout = true;
    EXPECT_EQ(*heartbeat_report(f, kFailing).find("hostLayout")->as_string(), "old");
    // The legacy flag is still set, so this shows that "embedded" takes precedence over "old".
    f.embedded = true;
    EXPECT_EQ(*heartbeat_report(f, kFailing).find("hostLayout")->as_string(), "embedded");
    f.update_ring.reset();
    f.vitals = {};
    report = heartbeat_report(f, kFailing);
    EXPECT_TRUE(report.find("updateRing")->is_null());
    EXPECT_EQ(json::to_text(*report.find("vitals")), "{}");
}

// First with nothing configured, where each optional fact must stay without a value, then with all
// of them set.
TEST(HeartbeatFacts, ComeFromTheIdentityAndTheMachineSettings) {
    identity::Config config;
    testing::MachineValues settings;
    HeartbeatFacts f = heartbeat_facts(config, false, settings, false, {});
    EXPECT_FALSE(f.update_ring);
    EXPECT_FALSE(f.sign_in_screen_access);
    EXPECT_FALSE(f.pc_password_set);
    // The ring is read without regard to its spelling: "LAB" becomes "lab" in the facts.
    settings.texts[{"SOFTWARE\\Velmora", "UpdateRing"}] = u"LAB";
    // Lies under the policies key, not beside the ring. The 0 has to arrive as a value that is
    // present, since an absent one means access is on.
    settings.dwords[{"SOFTWARE\\Policies\\Velmora", "SignInScreenAccess"}] = 0;
    config.pending = true;
    // The presence of a verifier is what counts as a set password, whatever it holds.
    config.pc_password = pc_password::Verifier{};
    f = heartbeat_facts(config, true, settings, true, SystemLoad{5, 1, 2});
    EXPECT_EQ(f.update_ring, "lab");
    EXPECT_EQ(f.sign_in_screen_access, 0u);
    EXPECT_TRUE(f.pending);
    EXPECT_TRUE(f.pc_password_set);
    EXPECT_TRUE(f.embedded);
    EXPECT_TRUE(f.legacy_layout);
    EXPECT_EQ(f.vitals.cpu_percent, 5);
}

TEST(HeartbeatPost, ReachesTheServerAsBuilt) {
    auto server = testing::start_devserver(testing::with_hooks());
    auto client = *build_api_client(5s);
    identity::Config config;
    config.server = server->origin();
    config.tenant_id = testing::kTenantId;
    config.host_id = testing::kHostId;
    config.credential = SecretBytes(testing::kHostSecret);
    testing::Runtime runtime;
    const os::WindowsSession session{std::string(64, 'c'), "Windows sign-in (session 1)", 1, false};
    std::vector<json::Value> sent;
    // Variant 0 is a plain enrolled Host, 1 a pending one with a PC password, 2 has the sign-in
    // screen off and a ring, and 3 is embedded. Together they send the server quite different
    // capability lists.
    for (int variant = 0; variant < 4; ++variant) {
        HeartbeatFacts f;
        f.embedded = variant == 3;
        f.pending = variant == 1;
        f.pc_password_set = variant == 1;
        f.sign_in_screen_access = variant == 2 ? std::optional<std::uint32_t>(0) : std::nullopt;
        f.update_ring = variant == 2 ? std::optional<std::string>("lab") : std::nullopt;
        f.vitals = SystemLoad{12, 100, 200};
        auto answer = runtime.run(send_heartbeat(config, client, f, listing({session})));
        ASSERT_TRUE(answer) << variant << ": " << answer.error().text();
        EXPECT_TRUE(answer->find("sessions")) << json::to_text(*answer);
        // Builds the report a second time from the same facts, to compare it with what the server
        // recorded.
        sent.push_back(heartbeat_report(f, listing({session})));
    }
    auto records = server->host_records(std::string(testing::kTenantId), std::string(testing::kHostId));
    // The counts must agree before the loop, which indexes the server's records by the sent ones.
    ASSERT_EQ(records->heartbeats.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(json::to_text(records->heartbeats[i]), json::to_text(sent[i]));
}

}  // namespace
}  // namespace velmora::daemon
