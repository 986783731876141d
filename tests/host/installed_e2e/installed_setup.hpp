#pragma once
// The Host installed as its setup program installs it, through the service program's own setup
// forms: the protected folder made from the setup's folder, the files placed (the service, its
// message box and the System folder's programs), both units defined and started by
// `--install-service`. The fixture of installed_setup_session_test.cpp and
// installed_system_folder_test.cpp.

#include "tests/host/installed_e2e/installed_session.hpp"

#include "engine/signature/publisher.hpp"
#include "support/test_publisher.hpp"

namespace velmora::main::installed_e2e {

inline constexpr const char* kSetupProgram = "/opt/velmora-setup/Velmora-Service";
inline constexpr const char* kInstalledProgram = "/opt/velmora/Velmora Host/Velmora-Service";

class InstalledSetup : public InstalledSession {
protected:
    // The setup's units take systemd's default dependencies, so the basic system is taken out of
    // the namespaces' copies of /usr and /etc.
    std::vector<std::string> machine_folders() const override { return {"/etc", "/var/lib", "/opt", "/usr"}; }
    std::string prepare_namespaces() const override { return NamespacedSystemd::without_basic_system(); }

    void start_unit() override {
        const std::string built = std::string(VELMORA_BINARY_DIR);
        // The setup runs its helper from a folder only root may change; the Host folder is the
        // helper's to make.
        ASSERT_TRUE(shell("rm -rf '/opt/velmora/Velmora Host' && mkdir -p /opt/velmora-setup && chmod 755 "
                          "/opt/velmora-setup && cp '" + built + "/host/Velmora-Service' " + kSetupProgram)
                        .ok());
        const auto prepared = systemd_->enter({kSetupProgram, "--prepare-install"});
        ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
        // The service, its message box and the System folder's programs, laid out as the build has them.
        ASSERT_TRUE(shell("cp '" + built + "/host/Velmora-Service' '" + built +
                          "/platform/velmora-message-box' '/opt/velmora/Velmora Host/' && chmod 755 "
                          "'/opt/velmora/Velmora Host/'* && cp -r '" + built + "/host/system' '/opt/velmora/Velmora Host/System'")
                        .ok());
        place_signed_program();
        const auto installed = systemd_->enter({kInstalledProgram, "--install-service"});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
    }

    // The installed program as the setup places it, signed by a maker with the built-in maker's
    // names, whom the namespaces' system roots and revocation lists trust.
    void place_signed_program() {
        const auto made = maker_.make("Velmora Host", {0, 49, 4, 0}, std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service");
        const fs::path program = systemd_->inside(kInstalledProgram);
        velmora::test::write_text_file(program, std::string(made.program.begin(), made.program.end()));
        velmora::test::write_text_file(program.string() + ".p7s", std::string(made.signature.begin(), made.signature.end()));
        fs::permissions(program, fs::perms(0755));
        const fs::path roots = systemd_->inside("/etc/ssl/certs/ca-certificates.crt");
        velmora::test::write_text_file(roots, velmora::test::read_text_file(roots) +
                                                  velmora::test::read_text_file(maker_.root()));
        ASSERT_TRUE(shell("mkdir -p /var/lib/velmora/crl").ok());
        for (const auto& crl : maker_.crls())
            fs::copy_file(crl, systemd_->inside("/var/lib/velmora/crl") / crl.filename(),
                          fs::copy_options::overwrite_existing);
    }

    velmora::test::ProcessResult shell(const std::string& script) const {
        return systemd_->enter({"/bin/sh", "-c", script});
    }
    bool exists_inside(const fs::path& path) const {
        std::error_code ec;
        return fs::exists(systemd_->inside(path), ec);
    }

    test::TestPublisher maker_{
        {signature::builtin_publisher().issuer_common_name, signature::builtin_publisher().organisation}};
};

}  // namespace velmora::main::installed_e2e
