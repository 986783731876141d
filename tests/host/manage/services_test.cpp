// The service list and service control, under a real systemd as PID 1 of namespaces of the
// test's own with units of the test, and the supervising backend for the list's order.

#include "host/manage/services.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/services/supervisor.hpp"
#include "platform/services/systemd_manager.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/process.hpp"

namespace velmora::manage {
namespace {

using namespace std::chrono_literals;
using test::NamespacedSystemd;

std::string answer(const Result<json::Value>& r) { return r ? json::to_text(*r) : r.error().message(); }

const json::Value* row_named(const std::vector<json::Value>& rows, std::string_view name) {
    for (const json::Value& row : rows) {
        const json::Value* n = row.find("name");
        if (n != nullptr && n->as_string() != nullptr && *n->as_string() == name) return &row;
    }
    return nullptr;
}

class ManageServices : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = NamespacedSystemd::start();
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd = std::move(*started);
        services = std::make_unique<platform::SystemdServiceManager>(systemd->places());
        unit("mgr-alpha", "Alpha test unit", "", "[Install]\nWantedBy=multi-user.target\n");
        unit("mgr-beta", "beta test unit", "", "");
        // Its stop never finishes: systemd keeps it "deactivating".
        unit("mgr-stuck", "Stuck test unit", "ExecStop=/bin/sleep 100000\nTimeoutStopSec=infinity\n", "");
        ASSERT_TRUE(systemd->systemctl({"daemon-reload"}).ok());
        ASSERT_TRUE(systemd->systemctl({"enable", "mgr-alpha.service"}).ok());
        ASSERT_TRUE(systemd->systemctl({"start", "mgr-alpha.service", "mgr-stuck.service"}).ok());
    }
    void unit(const std::string& name, const std::string& description, const std::string& service,
              const std::string& install) {
        test::write_text_file(systemd->unit_dir() / (name + ".service"),
                              "[Unit]\nDescription=" + description + "\nDefaultDependencies=no\n[Service]\n" +
                                  "ExecStart=/bin/sleep 100000\n" + service + install);
    }

    std::unique_ptr<NamespacedSystemd> systemd;
    std::unique_ptr<platform::SystemdServiceManager> services;
};

TEST_F(ManageServices, UnitsAreListedWithTheirStatesAndStartTypes) {
    auto rows = collect_services(*services);
    ASSERT_TRUE(rows) << rows.error().chain();
    const json::Value* alpha = row_named(*rows, "mgr-alpha");
    const json::Value* beta = row_named(*rows, "mgr-beta");
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
    const std::string pid = systemd->property("mgr-alpha.service", "MainPID");
    EXPECT_EQ(json::to_text(*alpha), R"({"displayName":"Alpha test unit","name":"mgr-alpha","pid":)" + pid +
                                         R"(,"startType":"automatic","state":"running"})");
    EXPECT_EQ(json::to_text(*beta),
              R"({"displayName":"beta test unit","name":"mgr-beta","pid":null,"startType":"manual","state":"stopped"})");
    // Alpha before beta whatever the letter case.
    EXPECT_LT(alpha, beta);
}

TEST_F(ManageServices, StopStartAndRestartWaitForTheirStates) {
    const std::string before = systemd->property("mgr-alpha.service", "MainPID");
    EXPECT_EQ(answer(control_service(*services, "mgr-alpha", ServiceAction::restart, always_go_ahead)),
              R"({"state":"running"})");
    EXPECT_NE(systemd->property("mgr-alpha.service", "MainPID"), before);
    EXPECT_EQ(answer(control_service(*services, "mgr-alpha", ServiceAction::stop, always_go_ahead)),
              R"({"state":"stopped"})");
    EXPECT_EQ(systemd->property("mgr-alpha.service", "ActiveState"), "inactive");
    // Stopped already: nothing is sent.
    EXPECT_EQ(answer(control_service(*services, "mgr-alpha", ServiceAction::stop, always_go_ahead)),
              R"({"state":"stopped"})");
    EXPECT_EQ(answer(control_service(*services, "mgr-alpha", ServiceAction::start, always_go_ahead)),
              R"({"state":"running"})");
    // Running already counts as started.
    EXPECT_EQ(answer(control_service(*services, "mgr-alpha", ServiceAction::start, always_go_ahead)),
              R"({"state":"running"})");
    EXPECT_EQ(systemd->property("mgr-alpha.service", "ActiveState"), "active");
}

TEST_F(ManageServices, RefusalsComeBeforeAnythingIsTouched) {
    for (const char* name : {"velmorahost", "VelmoraMaintenance", "OLVENARHOST", "olvenarmaintenance"}) {
        for (ServiceAction action : {ServiceAction::start, ServiceAction::stop, ServiceAction::restart}) {
            EXPECT_EQ(answer(control_service(*services, name, action, always_go_ahead)),
                      "Stopping Velmora would end this session");
        }
    }
    // Not an embedded Host: the integration's agent is a service like any other.
    EXPECT_EQ(answer(control_service(*services, "quessard", ServiceAction::stop, always_go_ahead)),
              "No service with that name");
    EXPECT_EQ(answer(control_service(*services, "mgr-nothing", ServiceAction::start, always_go_ahead)),
              "No service with that name");
    EXPECT_EQ(answer(control_service(*services, "mgr-alpha", ServiceAction::stop,
                                     [] { return Status(fail("Held by the check")); })),
              "Held by the check");
    EXPECT_EQ(systemd->property("mgr-alpha.service", "ActiveState"), "active");
}

TEST_F(ManageServices, AUnitThatNeverStopsTimesOut) {
    // Each look at the clock moves it on 20 seconds: the second look is past the 30 seconds.
    auto t = std::chrono::steady_clock::now();
    const ServiceClock clock = [&t] { return t += 20s; };
    EXPECT_EQ(answer(control_service(*services, "mgr-stuck", ServiceAction::restart, always_go_ahead, clock)),
              "The service did not stop within 30 seconds");
    auto rows = collect_services(*services);
    ASSERT_TRUE(rows);
    const json::Value* stuck = row_named(*rows, "mgr-stuck");
    ASSERT_NE(stuck, nullptr);
    EXPECT_EQ(*stuck->find("state")->as_string(), "stopping");
}

TEST(ManageServiceList, SortedByLowerCasedDisplayNameInListingOrder) {
    platform::SupervisedServiceManager services;
    for (const auto& [name, display] : std::vector<std::pair<std::string, std::string>>{
             {"s1", "beta"}, {"s2", "Alpha"}, {"s3", "alpha"}, {"s4", "Beta"}}) {
        platform::ServiceConfig config;
        config.display_name = display;
        config.command_line = "/bin/true";
        config.start_type = platform::StartType::manual;
        ASSERT_TRUE(services.create(name, config));
    }
    auto rows = collect_services(services);
    ASSERT_TRUE(rows) << rows.error().chain();
    std::string names;
    for (const json::Value& row : *rows) names += *row.find("name")->as_string() + " ";
    EXPECT_EQ(names, "s2 s3 s1 s4 ");
    EXPECT_EQ(json::to_text(rows->front()),
              R"({"displayName":"Alpha","name":"s2","pid":null,"startType":"manual","state":"stopped"})");
}

}  // namespace
}  // namespace velmora::manage
