#pragma once
// Velmora-Service installed at the machine's own places inside a real systemd of the test's own
// (private copies of /etc, /var/lib and /opt in the namespaces' mounts), trusting the
// development server through the development override file, as the Host unit "VelmoraHost".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/trust/development_trust.hpp"
#include "host/installer/services.hpp"
#include "platform/services/systemd_manager.hpp"
#include "support/devserver.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/test_ca.hpp"

namespace velmora::main::test_support {

class InstalledHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trust::development_trust_compiled())
            GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT, so it cannot trust the development "
                            "server";
        auto started =
            test::NamespacedSystemd::start(test::NamespacedSystemd::private_folders(layers_.path(), machine_folders()) +
                                           prepare_namespaces());
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd_ = std::move(*started);
        services_ = std::make_unique<platform::SystemdServiceManager>(systemd_->places());
        control_ = std::make_unique<installer::ServiceControl>(*services_);
        server_ = testing::start_devserver(testing::with_hooks());
        // The installed Host trusts the server's certificate through the machine's roots, here
        // the service manager's environment, and the server itself through the override file,
        // which also names the organisation when it is not the built-in one.
        ASSERT_EQ(systemd_->systemctl({"set-environment", "SSL_CERT_FILE=" + testing::test_ca().ca_certificate.string()})
                      .exit_code,
                  0);
        ASSERT_TRUE(trust::write_development_trust(
            systemd_->inside("/etc/velmora"),
            {server_->origin(), server_->signer().issuer_key(), std::nullopt, std::nullopt,
             tenant_ == "development" ? std::nullopt : std::optional(tenant_), std::nullopt}));
        const std::filesystem::path folder = systemd_->inside(std::string(kProgramFolder));
        std::filesystem::create_directories(folder);
        // The machine's data root exists before any Host, as ProgramData does.
        std::filesystem::create_directories(systemd_->inside("/var/lib/velmora"));
        ::chmod(systemd_->inside("/var/lib/velmora").c_str(), 0755);
        ::chmod(systemd_->inside("/opt/velmora").c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        install_program("host/Velmora-Service");
    }

    // The machine's folders the Host writes to, each a private copy inside the namespaces.
    virtual std::vector<std::string> machine_folders() const { return {"/etc", "/var/lib", "/opt"}; }
    // Shell commands run in the namespaces once those copies are made, before systemd starts.
    virtual std::string prepare_namespaces() const { return {}; }

    // A program of the build copied into the Host folder under its own name.
    void install_program(std::string_view built) const {
        const std::filesystem::path from = std::string(VELMORA_BINARY_DIR) + "/" + std::string(built);
        const std::filesystem::path to = systemd_->inside(std::string(kProgramFolder)) / from.filename();
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
    }

    // The Host unit as the installer defines it.
    static installer::ServiceDefinition host_definition() {
        installer::ServiceDefinition definition;
        definition.service_name = "VelmoraHost";
        definition.display_name = installer::kHostDisplayName;
        definition.program_path = std::filesystem::path(kProgramFolder) / "Velmora-Service";
        definition.arguments = {"--service"};
        return definition;
    }
    std::string unit_state() const {
        return "state: " + systemd_->property("VelmoraHost.service", "ActiveState") + ", main status " +
               systemd_->property("VelmoraHost.service", "ExecMainStatus") + ", restarts " +
               systemd_->property("VelmoraHost.service", "NRestarts");
    }

    std::string host_id() {
        const auto hosts = server_->accounts().tenant_hosts(tenant_);
        return hosts.size() == 1 ? hosts[0].first : std::string();
    }
    std::size_t heartbeats() {
        const std::string host = host_id();
        if (host.empty()) return 0;
        auto records = server_->host_records(tenant_, host);
        return records ? records->heartbeats.size() : 0;
    }

    static constexpr std::string_view kProgramFolder = "/opt/velmora/Velmora Host";
    // The organisation the Host joins at the server; set before the set-up to be another.
    std::string tenant_ = "development";
    test::TempDir layers_;
    std::unique_ptr<test::NamespacedSystemd> systemd_;
    std::unique_ptr<platform::SystemdServiceManager> services_;
    std::unique_ptr<installer::ServiceControl> control_;
    std::unique_ptr<devserver::DevServer> server_;
};

}  // namespace velmora::main::test_support
