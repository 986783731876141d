// The refusals of a server's power request, the one shutdown operation with its retry when other
// people are signed in, and the two restarts that never force anyone's work closed.

#include "host/power/power_actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/support/logind_schedule.hpp"
#include "platform/support/seeded_logind.hpp"
#include "support/signed_requests.hpp"

namespace velmora::power {
namespace {

using namespace std::chrono_literals;

TEST(PowerRequestRefusal, RulesInOrder) {
    struct Case {
        const char* name;
        std::string mode;
        std::uint32_t permissions;
        bool stopped;
        bool paused;
        std::optional<std::string> refusal;
    };
    const std::string policy_text(kPolicyRefusal);
    const Case cases[] = {
        {"paused and stopped", "Unattended", 0x43, true, true, std::string(kPausedRefusal)},
        {"stopped", "Unattended", 0x43, true, false, std::string(kStoppedRefusal)},
        {"unattended with the three", "Unattended", 0x43, false, false, std::nullopt},
        {"unattended with more", "Unattended", 0x1FF, false, false, std::nullopt},
        {"unattended without restart", "Unattended", 0x03, false, false, policy_text},
        {"unattended without control", "Unattended", 0x41, false, false, policy_text},
        {"unattended in other letters", "unattended", 0x43, false, false, policy_text},
        {"off", "Off", 0x43, false, false, std::string(kStoppedRefusal)},
        {"attended", "Attended", 0x1FF, false, false, policy_text},
        {"empty mode", "", 0x1FF, false, false, policy_text},
    };
    for (const Case& c : cases) {
        security::Policy p = test::host_policy(c.mode, c.permissions);
        p.stopped = c.stopped;
        EXPECT_EQ(power_request_refusal(p, c.paused), c.refusal) << c.name;
    }
}

// A backend that refuses what the test scripted, call by call, and records every request.
struct ScriptedShutdown final : os::Shutdown {
    std::vector<os::ShutdownRequest> asked;
    std::vector<std::optional<int>> refusals;  // per call: a code, or none for acceptance
    Status initiate(const os::ShutdownRequest& request) override {
        const std::size_t call = asked.size();
        asked.push_back(request);
        if (call < refusals.size() && refusals[call])
            return fail(Error::platform("refused", *refusals[call]));
        return {};
    }
};

os::ShutdownRequest asked(bool restart, std::chrono::seconds grace, std::string_view message, bool force) {
    return os::ShutdownRequest{restart, grace, std::string(message), force};
}

constexpr os::OtherSessions kForce = os::OtherSessions::kForceAfterRefusal;

TEST(InitiateShutdown, ForcedOnlyAfterOtherPeopleRefusedIt) {
    ScriptedShutdown s;
    s.refusals = {os::kOtherUsersSignedIn};
    ASSERT_TRUE(os::initiate_shutdown(s, true, 60s, "notice", kForce));
    EXPECT_EQ(s.asked, (std::vector{asked(true, 60s, "notice", false), asked(true, 60s, "notice", true)}));

    ScriptedShutdown refused;
    refused.refusals = {os::kOtherUsersSignedIn, 5};
    auto out = os::initiate_shutdown(refused, false, 60s, "notice", kForce);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Windows refused the shutdown (error 5)");
    EXPECT_EQ(refused.asked.size(), 2u);

    ScriptedShutdown denied;
    denied.refusals = {5};
    out = os::initiate_shutdown(denied, true, 60s, "notice", kForce);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Windows refused the restart (error 5)");
    EXPECT_EQ(denied.asked.size(), 1u);
}

TEST(InitiateShutdown, TechnicianAndGentleRestartsNeverForce) {
    struct Case {
        const char* name;
        Status (*restart)(os::Shutdown&);
        std::chrono::seconds grace;
        std::string_view notice;
    };
    const Case cases[] = {{"technician", restart_for_technician, kTechnicianGrace, kTechnicianNotice},
                          {"gentle", request_gentle_restart, kGentleGrace, kGentleNotice}};
    for (const Case& c : cases) {
        ScriptedShutdown s;
        ASSERT_TRUE(c.restart(s)) << c.name;
        EXPECT_EQ(s.asked, (std::vector{asked(true, c.grace, c.notice, false)})) << c.name;

        ScriptedShutdown others;
        others.refusals = {os::kOtherUsersSignedIn};
        auto out = c.restart(others);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message(), "Windows refused the restart (error 1191)") << c.name;
        ASSERT_NE(out.error().cause(), nullptr);
        EXPECT_EQ(out.error().cause()->code(), os::kOtherUsersSignedIn);
        EXPECT_EQ(others.asked.size(), 1u) << c.name;
    }
    EXPECT_EQ(kTechnicianGrace, 20s);
    EXPECT_EQ(kGentleGrace, 30s);
}

// Calls from several threads at once, a forced retry included, never overlap in the backend.
TEST(InitiateShutdown, CallsAtOnceDoNotInterleave) {
    struct Overlapping final : os::Shutdown {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> calls{0};
        Status initiate(const os::ShutdownRequest& r) override {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(2ms);
            inside.fetch_sub(1);
            ++calls;
            if (!r.force_others && r.grace == 60s) return fail(Error::platform("others", os::kOtherUsersSignedIn));
            return {};
        }
    } backend;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { (void)os::initiate_shutdown(backend, true, 60s, "job", kForce); });
        threads.emplace_back([&] { (void)request_gentle_restart(backend); });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(backend.overlapped);
    EXPECT_EQ(backend.calls, 12);
}

// Only people's own sessions sign them in: a greeter, a lock screen, a cron or lingering
// background session, or one that is closing, leaves nobody's work to lose.
TEST(InitiateShutdown, WhoCountsAsSignedIn) {
    struct Case {
        const char* name;
        std::vector<os::SignedInSession> sessions;
        bool others;
    };
    const os::SignedInSession ana{1000, "user", "active"};
    const Case cases[] = {
        {"nobody", {}, false},
        {"one person", {ana}, false},
        {"one person twice", {ana, {1000, "user", "online"}}, false},
        {"two people", {ana, {1001, "user", "active"}}, true},
        {"root signed in as a person beside them", {{0, "user", "online"}, ana, ana}, true},
        {"another person's session not in front", {ana, {1001, "user", "online"}}, true},
        {"a greeter", {ana, {65534, "greeter", "online"}}, false},
        {"a lock screen", {ana, {65534, "lock-screen", "active"}}, false},
        {"a cron or lingering session", {ana, {0, "background", "online"}}, false},
        {"another person signing out", {ana, {1001, "user", "closing"}}, false},
        {"only sessions that sign nobody in", {{0, "background", "online"}, {65534, "greeter", "active"}}, false},
        {"a second person beside a closing first", {{1000, "user", "closing"}, {1001, "user", "active"}}, false},
        {"two people and a greeter", {{65534, "greeter", "online"}, ana, {1001, "user", "online"}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(os::other_accounts_signed_in(c.sessions), c.others) << c.name;
}


// The test's own logind records the reboot or power-off it was asked for; nothing on its bus can
// carry it out, and the test cancels it at once all the same.
TEST(InitiateShutdownWithLogind, RestartAndPowerOffAreScheduledAtTheGrace) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    auto logind = testing::SeededLogind::start({});
    ASSERT_TRUE(logind) << logind.error().chain();
    os::LogindShutdown shutdown((*logind)->bus_address());
    for (bool restart : {true, false}) {
        const auto before = std::chrono::system_clock::now();
        auto done = os::initiate_shutdown(shutdown, restart, 60s, "Velmora: Ana is restarting this PC in 1 minute.",
                                            kForce);
        ASSERT_TRUE(done) << done.error().chain();
        const auto [kind, at_us] = testing::scheduled_shutdown((*logind)->bus());
        testing::cancel_scheduled_shutdown((*logind)->bus());
        EXPECT_EQ(kind, restart ? "reboot" : "poweroff");
        const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(at_us));
        EXPECT_GE(at, before + 60s);
        EXPECT_LE(at, std::chrono::system_clock::now() + 60s);
    }
}

// Sessions of two accounts restored by the test's own logind: a restart that promised to force
// nothing is refused with 1191, one that warned everybody is asked again with force and scheduled.
TEST(InitiateShutdownWithLogind, OtherAccountsSignedInAreNeverForcedByTheGentleRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    auto logind = testing::SeededLogind::start({{"5", 0, "root"}, {"6", 65534, "nobody"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    os::LogindShutdown shutdown((*logind)->bus_address());
    auto refused = request_gentle_restart(shutdown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Windows refused the restart (error 1191)");
    EXPECT_EQ(testing::scheduled_shutdown((*logind)->bus()).first, "");
    ASSERT_TRUE(
        os::initiate_shutdown(shutdown, true, 60s, "Velmora: this PC will restart in 1 minute, as scheduled.", kForce));
    EXPECT_EQ(testing::scheduled_shutdown((*logind)->bus()).first, "reboot");
    testing::cancel_scheduled_shutdown((*logind)->bus());
}

// What logind itself reports of each session decides: beside root's own session, another
// account's greeter, background session or closing session leaves the gentle restart to go on.
TEST(InitiateShutdownWithLogind, SessionsThatSignNobodyInDoNotRefuseTheRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    struct Case {
        const char* name;
        testing::SeededSession other;
        bool refused;
    };
    const Case cases[] = {
        {"a greeter", {"6", 65534, "nobody", "greeter", "active"}, false},
        {"a background session", {"6", 65534, "nobody", "background", "online"}, false},
        {"a closing session", {"6", 65534, "nobody", "user", "closing"}, false},
        {"a person's session", {"6", 65534, "nobody", "user", "online"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto logind = testing::SeededLogind::start({{"5", 0, "root"}, c.other});
        ASSERT_TRUE(logind) << logind.error().chain();
        // logind lists the other session: its class and state decide, not its absence.
        auto names = (*logind)->session_names();
        ASSERT_TRUE(names) << names.error().chain();
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"5", "6"}));
        os::LogindShutdown shutdown((*logind)->bus_address());
        auto done = request_gentle_restart(shutdown);
        const std::string scheduled = testing::scheduled_shutdown((*logind)->bus()).first;
        testing::cancel_scheduled_shutdown((*logind)->bus());
        if (c.refused) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "Windows refused the restart (error 1191)");
            EXPECT_EQ(scheduled, "");
        } else {
            EXPECT_TRUE(done) << done.error().chain();
            EXPECT_EQ(scheduled, "reboot");
        }
    }
}

}  // namespace
}  // namespace velmora::power
