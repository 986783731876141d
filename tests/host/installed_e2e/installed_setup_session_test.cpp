// The Host installed as its setup program installs it, through the service program's own setup
// forms: the protected folder made from the setup's folder, the files placed, both units defined
// and started by `--install-service`. A session runs on that installation end to end, and then
// `--stop-service`, `--remove-service` and `--purge-state` leave no unit, no Maintenance copy and no
// Host state file behind.

#include "tests/host/installed_e2e/installed_session.hpp"

#include "engine/signature/publisher.hpp"
#include "support/test_publisher.hpp"

namespace velmora::main::installed_e2e {
namespace {

constexpr const char* kSetupProgram = "/opt/velmora-setup/Velmora-Service";
constexpr const char* kInstalledProgram = "/opt/velmora/Velmora Host/Velmora-Service";

class SetupFormsSession : public InstalledSession {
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
        ASSERT_TRUE(shell("cp '" + built + "/host/Velmora-Service' '" + built +
                          "/platform/velmora-message-box' '/opt/velmora/Velmora Host/' && chmod 755 "
                          "'/opt/velmora/Velmora Host/'*")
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

TEST_F(SetupFormsSession, ASessionRunsOnTheSetupsInstallationWhichRemovalTakesAway) {
    start_host();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "UnitFileState"), "enabled");
    EXPECT_TRUE(NamespacedSystemd::eventually(
        20s, [&] { return systemd_->property("VelmoraMaintenance.service", "ActiveState") == "active"; }));

    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.rectangle(400, 300, 100, 100, 0xFF0000);
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    testing::ClientWindow window(display_, 320, 240);
    e2e::test::InputSeen input;
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto message = co_await v.message("ready");
            if (!message) co_return "ready: " + message.error().chain();
            auto seeing = see_red_square(v);
            if (std::string unseen = co_await std::move(seeing); !unseen.empty()) co_return unseen;
            input = co_await e2e::test::point_and_type(v, window);
            const session::Command end = session::Command::End{};
            auto ending = v.send(end);
            if (auto sent = co_await std::move(ending); sent) co_await read_to_end(v);
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "") << listing(events(session));
    }
    EXPECT_EQ(input.typed, (std::vector<KeySym>{XK_h, XK_e, XK_l, XK_l, XK_o}));
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(session), "session.ended"); }))
        << listing(events(session));
    const auto seen = events(session);
    ASSERT_GE(seen.size(), 3u) << listing(seen);
    EXPECT_EQ(seen[0].kind, "consent.accepted") << listing(seen);
    EXPECT_EQ(seen[1].kind, "session.started") << listing(seen);
    expect_nothing_left();

    const auto stopped = systemd_->enter({kInstalledProgram, "--stop-service"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    const auto removed = systemd_->enter({kInstalledProgram, "--remove-service"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    const auto purged = systemd_->enter({kInstalledProgram, "--purge-state"});
    ASSERT_EQ(purged.exit_code, 0) << purged.err;
    ASSERT_TRUE(shell("rm -rf '/opt/velmora/Velmora Host'").ok());
    for (const char* unit : {"VelmoraHost.service", "VelmoraMaintenance.service"}) {
        EXPECT_EQ(systemd_->property(unit, "LoadState"), "not-found") << unit;
        EXPECT_FALSE(fs::exists(systemd_->unit_dir() / unit)) << unit;
    }
    EXPECT_FALSE(exists_inside("/opt/velmora/Velmora Maintenance"));
    EXPECT_FALSE(exists_inside("/opt/velmora/Velmora Host"));
    // No state file is left; the service's crash reports are not state and stay for the next Host.
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(systemd_->inside("/var/lib/velmora/VelmoraHost"), ec))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"crash-reports"})
        << shell("ls -laR /var/lib/velmora/VelmoraHost").out;
}

}  // namespace
}  // namespace velmora::main::installed_e2e
