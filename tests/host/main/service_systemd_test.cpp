// The service mains and the service control under a real systemd as PID 1 of namespaces of
// the test's own: units written, reloaded, started, stopped and restarted by systemd itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/services/systemd_manager.hpp"
#include "service_fixture.hpp"
#include "support/namespaced_systemd.hpp"

namespace velmora::main {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using test::NamespacedSystemd;
using test_support::Installation;

class SystemdService : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty private /var/lib: a program run at the machine's places leaves the machine's
        // data root alone.
        auto started = NamespacedSystemd::start("mount -t tmpfs tmpfs /var/lib && ");
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd = std::move(*started);
        services = std::make_unique<platform::SystemdServiceManager>(systemd->places());
        control = std::make_unique<installer::ServiceControl>(*services);
    }
    bool running_within(std::string_view name, std::chrono::milliseconds limit) {
        return NamespacedSystemd::eventually(limit, [&] {
            auto s = services->query_status(name);
            return s && s->state == ServiceState::running && s->process_id != 0;
        });
    }
    // Starts the Host of `install` as the installer does: its definition checked and registered.
    installer::ServiceDefinition start(Installation& install, std::string_view behaviour,
                                       const os::InstallNames& names = os::kCurrentNames) {
        install.behave(behaviour);
        auto definition = installer::host_service_info(names);
        EXPECT_TRUE(definition) << definition.error().message();
        auto started = installer::start_service_if_stopped(*control, *definition);
        EXPECT_TRUE(started) << started.error().message();
        return *definition;
    }

    std::unique_ptr<NamespacedSystemd> systemd;
    std::unique_ptr<platform::SystemdServiceManager> services;
    std::unique_ptr<installer::ServiceControl> control;
};

TEST_F(SystemdService, TheHostUnitReportsReadyAndStopsCleanlyOnRequest) {
    Installation install;
    const auto definition = start(install, "daemon ok\n");
    ASSERT_TRUE(running_within("VelmoraHost", 20s));
    EXPECT_EQ(systemd->property("VelmoraHost.service", "Type"), "notify");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "Restart"), "on-failure");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "UnitFileState"), "enabled");
    EXPECT_EQ(services->query_config("VelmoraHost")->command_line, definition.command_line());

    ASSERT_TRUE(installer::stop_and_remove_service(*control, definition, true, os::kCurrentNames));
    EXPECT_EQ(services->query_config("VelmoraHost").error().code(), platform::kErrorServiceDoesNotExist);
    EXPECT_EQ(install.event_text(), "");
}

TEST_F(SystemdService, AStopWhileTheDaemonTakesTwelveSecondsIsExtendedAndEndsWithExitZero) {
    Installation install;
    start(install, "daemon slow 12000\n");
    ASSERT_TRUE(running_within("VelmoraHost", 20s));
    // Without the service's extensions systemd would kill it after 7 s.
    test::write_text_file(systemd->unit_dir() / "VelmoraHost.service.d" / "stop.conf", "[Service]\nTimeoutStopSec=7\n");
    ASSERT_TRUE(systemd->systemctl({"daemon-reload"}).ok());
    ASSERT_TRUE(services->stop("VelmoraHost"));
    EXPECT_TRUE(NamespacedSystemd::eventually(
        5s, [&] { return services->query_status("VelmoraHost")->state == ServiceState::stop_pending; }));
    EXPECT_TRUE(NamespacedSystemd::eventually(
        30s, [&] { return services->query_status("VelmoraHost")->state == ServiceState::stopped; }));
    EXPECT_EQ(systemd->property("VelmoraHost.service", "Result"), "success");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "ExecMainStatus"), "0");
}

TEST_F(SystemdService, ADaemonErrorExitsWithStatusOneWritesOneEventAndIsRestarted) {
    Installation install;
    start(install, "daemon fail\n");
    // Status 1 stands until the restart 10 s later starts a new process.
    EXPECT_TRUE(NamespacedSystemd::eventually(
        10s, [&] { return systemd->property("VelmoraHost.service", "ExecMainStatus") == "1"; }));
    EXPECT_TRUE(NamespacedSystemd::eventually(
        30s, [&] { return systemd->property("VelmoraHost.service", "NRestarts") >= "1"; }));
    EXPECT_NE(install.event_text().find("Installed Host service stopped: The test daemon failed: its cause"),
              std::string::npos);
}

TEST_F(SystemdService, ARuntimeThatCannotBeBuiltAfterReadyLeavesTheUnitFailedAndRestarted) {
    Installation install;
    start(install, "runtime fail\n");
    EXPECT_TRUE(NamespacedSystemd::eventually(
        10s, [&] { return systemd->property("VelmoraHost.service", "ExecMainStatus") == "1"; }));
    EXPECT_TRUE(NamespacedSystemd::eventually(
        30s, [&] { return systemd->property("VelmoraHost.service", "NRestarts") >= "1"; }));
    EXPECT_NE(install.event_text().find("Installed Host service stopped: The test runtime failed"), std::string::npos);
}

TEST_F(SystemdService, AKilledServiceIsStartedAgainAfterItsRestartDelay) {
    Installation install;
    start(install, "daemon ok\n");
    ASSERT_TRUE(running_within("VelmoraHost", 20s));
    const auto first = services->query_status("VelmoraHost")->process_id;
    // The main process dies, as in a crash; the unit's other processes are systemd's to end.
    const auto killed = systemd->systemctl({"kill", "--kill-whom=main", "-s", "KILL", "VelmoraHost.service"});
    ASSERT_TRUE(killed.ok()) << killed.exit_code << ": " << killed.err;
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        auto s = services->query_status("VelmoraHost");
        return s && s->state == ServiceState::running && s->process_id != 0 && s->process_id != first;
    }));
}

TEST_F(SystemdService, AnExecutableInTheFormerHostFolderRegistersAsOlvenarHost) {
    Installation install(os::kFormerNames);
    const auto definition = start(install, "daemon ok\n", os::kFormerNames);
    EXPECT_EQ(definition.service_name, "OlvenarHost");
    EXPECT_EQ(definition.display_name, "Velmora Host");
    ASSERT_TRUE(running_within("OlvenarHost", 20s));

    // The same program registered under the current name finds no service of its own names.
    auto misplaced = definition;
    misplaced.service_name = "VelmoraHost";
    ASSERT_TRUE(installer::start_service_if_stopped(*control, misplaced));
    EXPECT_TRUE(NamespacedSystemd::eventually(
        20s, [&] { return systemd->property("VelmoraHost.service", "ExecMainStatus") == "1"; }));
    EXPECT_NE(install.event_text().find("does not run as the service OlvenarHost"), std::string::npos);
}

TEST_F(SystemdService, VelmoraServiceItselfRunsAsTheHostUnitAndStopsWithItsDaemonsError) {
    Installation install;
    // The program itself in place of the test program, with a file where the machine's data root
    // would be: its Host daemon finds no data folder it can use, so the unit comes up, ends with
    // status 1 and is started again.
    test::write_text_file(systemd->inside("/var/lib/velmora"), "not a folder");
    std::filesystem::remove(install.program());
    std::filesystem::copy_file(std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service", install.program());
    auto definition = installer::host_service_info(os::kCurrentNames);
    ASSERT_TRUE(definition);
    ASSERT_TRUE(installer::start_service_if_stopped(*control, *definition));
    EXPECT_TRUE(NamespacedSystemd::eventually(
        10s, [&] { return systemd->property("VelmoraHost.service", "ExecMainStatus") == "1"; }));
    // It had reported ready: the unit was active before it failed.
    EXPECT_NE(systemd->property("VelmoraHost.service", "ActiveEnterTimestampMonotonic"), "0");
    EXPECT_TRUE(NamespacedSystemd::eventually(
        30s, [&] { return systemd->property("VelmoraHost.service", "NRestarts") >= "1"; }));
}

TEST(ServiceDispatcher, FailsFromAConsoleAndRegistersNothing) {
    const auto result = velmora::test::run_process(
        {"/usr/bin/env", "-u", "NOTIFY_SOCKET", "-u", "VELMORA_SERVICE_SUPERVISOR",
         std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service", "--service"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: The service process could not connect to the service controller\n");
}

}  // namespace
}  // namespace velmora::main
