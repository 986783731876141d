// Velmora-Service itself as the Host unit of a real systemd in namespaces of the test's own,
// installed at the machine's own places (private copies of /etc, /var/lib and /opt in the
// namespaces' mounts): its Host daemon registers at the development server, which it trusts
// through the development override file, heartbeats, and stops cleanly on systemctl stop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/trust/development_trust.hpp"
#include "host/installer/services.hpp"
#include "platform/services/systemd_manager.hpp"
#include "support/devserver.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/test_ca.hpp"

namespace velmora::main {
namespace {

using namespace std::chrono_literals;
using test::NamespacedSystemd;

class InstalledHostService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trust::development_trust_compiled())
            GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT, so it cannot trust the development "
                            "server";
        auto started = NamespacedSystemd::start(NamespacedSystemd::private_folders(layers_.path(), {"/etc", "/var/lib", "/opt"}));
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd_ = std::move(*started);
        services_ = std::make_unique<platform::SystemdServiceManager>(systemd_->places());
        control_ = std::make_unique<installer::ServiceControl>(*services_);
        server_ = testing::start_devserver(testing::with_hooks());
        // The installed Host trusts the server's certificate through the machine's roots, here
        // the service manager's environment, and the server itself through the override file.
        ASSERT_EQ(systemd_->systemctl({"set-environment", "SSL_CERT_FILE=" + testing::test_ca().ca_certificate.string()})
                      .exit_code,
                  0);
        ASSERT_TRUE(trust::write_development_trust(
            systemd_->inside("/etc/velmora"),
            {server_->origin(), server_->signer().issuer_key(), std::nullopt, std::nullopt}));
        const std::filesystem::path folder = systemd_->inside(std::string(kProgramFolder));
        std::filesystem::create_directories(folder);
        // The machine's data root exists before any Host, as ProgramData does.
        std::filesystem::create_directories(systemd_->inside("/var/lib/velmora"));
        ::chmod(systemd_->inside("/var/lib/velmora").c_str(), 0755);
        ::chmod(systemd_->inside("/opt/velmora").c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        std::filesystem::copy_file(std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service", folder / "Velmora-Service");
        ::chmod((folder / "Velmora-Service").c_str(), 0755);
    }

    std::string host_id() {
        const auto hosts = server_->accounts().tenant_hosts("development");
        return hosts.size() == 1 ? hosts[0].first : std::string();
    }
    std::size_t heartbeats() {
        const std::string host = host_id();
        if (host.empty()) return 0;
        auto records = server_->host_records("development", host);
        return records ? records->heartbeats.size() : 0;
    }

    static constexpr std::string_view kProgramFolder = "/opt/velmora/Velmora Host";
    test::TempDir layers_;
    std::unique_ptr<NamespacedSystemd> systemd_;
    std::unique_ptr<platform::SystemdServiceManager> services_;
    std::unique_ptr<installer::ServiceControl> control_;
    std::unique_ptr<devserver::DevServer> server_;
};

TEST_F(InstalledHostService, RegistersHeartbeatsAndStopsCleanlyOnSystemctlStop) {
    installer::ServiceDefinition definition;
    definition.service_name = "VelmoraHost";
    definition.display_name = installer::kHostDisplayName;
    definition.program_path = std::filesystem::path(kProgramFolder) / "Velmora-Service";
    definition.arguments = {"--service"};
    ASSERT_TRUE(installer::start_service_if_stopped(*control_, definition));

    const bool heartbeat = NamespacedSystemd::eventually(60s, [&] { return heartbeats() >= 1; });
    EXPECT_TRUE(heartbeat) << "state: " << systemd_->property("VelmoraHost.service", "ActiveState")
                           << ", main status " << systemd_->property("VelmoraHost.service", "ExecMainStatus")
                           << ", restarts " << systemd_->property("VelmoraHost.service", "NRestarts");
    ASSERT_TRUE(heartbeat);
    // Its daemon goes on: once the server holds its long poll, a wake brings the next pass.
    const std::string host = host_id();
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        auto held = server_->held_waits("development", host);
        return held && *held > 0;
    }));
    const std::size_t before = heartbeats();
    ASSERT_TRUE(server_->wake_host("development", host));
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return heartbeats() > before; }));
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
    // Its identity went to the machine's own state folder.
    EXPECT_TRUE(std::filesystem::exists(systemd_->inside("/var/lib/velmora")));

    EXPECT_EQ(systemd_->systemctl({"stop", "VelmoraHost.service"}).exit_code, 0);
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "inactive");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "Result"), "success");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ExecMainStatus"), "0");
}

}  // namespace
}  // namespace velmora::main
