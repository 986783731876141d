// The refusals of a server's power request, the one shutdown operation with its retry when other
// people are signed in, and the two restarts that never force anyone's work closed.

#include "host/power/power_actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/support/daemons.hpp"
#include "platform/support/logind_schedule.hpp"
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

TEST(InitiateShutdown, ForcedOnlyAfterOtherPeopleRefusedIt) {
    ScriptedShutdown s;
    s.refusals = {os::kOtherUsersSignedIn};
    ASSERT_TRUE(os::initiate_shutdown(s, true, 60s, "notice"));
    EXPECT_EQ(s.asked, (std::vector{asked(true, 60s, "notice", false), asked(true, 60s, "notice", true)}));

    ScriptedShutdown refused;
    refused.refusals = {os::kOtherUsersSignedIn, 5};
    auto out = os::initiate_shutdown(refused, false, 60s, "notice");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Windows refused the shutdown (error 5)");
    EXPECT_EQ(refused.asked.size(), 2u);

    ScriptedShutdown denied;
    denied.refusals = {5};
    out = os::initiate_shutdown(denied, true, 60s, "notice");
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
        threads.emplace_back([&] { (void)os::initiate_shutdown(backend, true, 60s, "job"); });
        threads.emplace_back([&] { (void)request_gentle_restart(backend); });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(backend.overlapped);
    EXPECT_EQ(backend.calls, 12);
}

TEST(InitiateShutdown, OtherAccounts) {
    EXPECT_FALSE(os::other_accounts_signed_in({}));
    EXPECT_FALSE(os::other_accounts_signed_in({1000}));
    EXPECT_FALSE(os::other_accounts_signed_in({1000, 1000}));
    EXPECT_TRUE(os::other_accounts_signed_in({1000, 1001}));
    EXPECT_TRUE(os::other_accounts_signed_in({0, 1000, 1000}));
}


void cancel_scheduled(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    (void)sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "CancelScheduledShutdown", &error, nullptr, "");
    sd_bus_error_free(&error);
}

// The test's own logind records the reboot or power-off it was asked for; it has no system
// manager to carry it out, and the test cancels it at once all the same.
TEST(InitiateShutdownWithLogind, RestartAndPowerOffAreScheduledAtTheGrace) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    char pattern[] = "/tmp/velmora-shutdown-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const std::string address = "unix:path=" + (dir / "system-bus").string();
    {
        auto bus_daemon = testing::start_dbus(dir, "system", dir / "system-bus");
        ASSERT_TRUE(bus_daemon) << bus_daemon.error().chain();
        auto logind_daemon = testing::start_logind(dir, address);
        ASSERT_TRUE(logind_daemon) << logind_daemon.error().chain();
        auto bus = testing::connect_bus(address);
        ASSERT_TRUE(bus) << bus.error().chain();
        os::LogindShutdown logind(address);
        for (bool restart : {true, false}) {
            const auto before = std::chrono::system_clock::now();
            auto done = os::initiate_shutdown(logind, restart, 60s, "Velmora: Ana is restarting this PC in 1 minute.");
            ASSERT_TRUE(done) << done.error().chain();
            const auto [kind, at_us] = testing::scheduled_shutdown(bus->get());
            cancel_scheduled(bus->get());
            EXPECT_EQ(kind, restart ? "reboot" : "poweroff");
            const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(at_us));
            EXPECT_GE(at, before + 60s);
            EXPECT_LE(at, std::chrono::system_clock::now() + 60s);
        }
    }
    std::filesystem::remove_all(dir);
}

// Sessions of two accounts restored by the test's own logind: a restart that promised to force
// nothing is refused with 1191, one that warned everybody is asked again with force and scheduled.
TEST(InitiateShutdownWithLogind, OtherAccountsSignedInAreNeverForcedByTheGentleRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    char pattern[] = "/tmp/velmora-shutdown-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const std::string address = "unix:path=" + (dir / "system-bus").string();
    {
        auto root_leader = testing::Daemon::start({"/bin/sleep", "600"}, {}, dir / "leader-0.log");
        ASSERT_TRUE(root_leader) << root_leader.error().chain();
        auto other_leader = testing::Daemon::start({"/bin/sleep", "600"}, {}, dir / "leader-65534.log");
        ASSERT_TRUE(other_leader) << other_leader.error().chain();
        const auto binds = testing::write_logind_session(dir, "5", root_leader->pid());
        testing::write_text_file(dir / "logind" / "sessions" / "6",
                                 "# This is private data. Do not parse.\nUID=65534\nUSER=nobody\nREALTIME=1\n"
                                 "MONOTONIC=1\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nREMOTE=0\n"
                                 "SCOPE=session-6.scope\nLEADER=" + std::to_string(other_leader->pid()) + "\n");
        testing::write_text_file(dir / "logind" / "users" / "65534",
                                 "NAME=nobody\nSTATE=active\nSTOPPING=no\nRUNTIME=/run/user/65534\n"
                                 "SLICE=user-65534.slice\nSERVICE=user@65534.service\nREALTIME=1\nMONOTONIC=1\n"
                                 "SESSIONS=6\n");
        auto bus_daemon = testing::start_dbus(dir, "system", dir / "system-bus");
        ASSERT_TRUE(bus_daemon) << bus_daemon.error().chain();
        auto logind_daemon = testing::start_logind(dir, address, binds);
        ASSERT_TRUE(logind_daemon) << logind_daemon.error().chain();
        auto bus = testing::connect_bus(address);
        ASSERT_TRUE(bus) << bus.error().chain();
        os::LogindShutdown logind(address);
        // logind restores the records after it owns its name.
        ASSERT_TRUE(logind_daemon->wait_until(
            [&] {
                auto refused = request_gentle_restart(logind);
                return !refused && refused.error().message() == "Windows refused the restart (error 1191)";
            },
            "both sessions restored"))
            << logind_daemon->output();
        EXPECT_EQ(testing::scheduled_shutdown(bus->get()).first, "");
        ASSERT_TRUE(os::initiate_shutdown(logind, true, 60s, "Velmora: this PC will restart in 1 minute, as scheduled."));
        EXPECT_EQ(testing::scheduled_shutdown(bus->get()).first, "reboot");
        cancel_scheduled(bus->get());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::power
