// The Host installed as its setup program installs it, through the service program's own setup
// forms: the protected folder made from the setup's folder, the files placed, both units defined
// and started by `--install-service`. A session runs on that installation end to end, and then
// `--stop-service`, `--remove-service` and `--purge-state` leave no unit, no Maintenance copy and
// nothing the Host wrote behind.

#include "tests/host/installed_e2e/installed_setup.hpp"

namespace velmora::main::installed_e2e {
namespace {

using SetupFormsSession = InstalledSetup;

TEST_F(SetupFormsSession, ASessionRunsOnTheSetupsInstallationWhichRemovalTakesAway) {
    start_host();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "UnitFileState"), "enabled");
    // No TPM here: the Host says so once in its own words, and the TPM library says nothing.
    if (!fs::exists("/dev/tpmrm0")) {
        const std::string noted = "The Host key stays protected by software key files only: No TPM key storage provider";
        ASSERT_TRUE(NamespacedSystemd::eventually(20s, [&] { return journal().find(noted) != std::string::npos; }))
            << journal();
        EXPECT_EQ(journal().find(noted), journal().rfind(noted)) << journal();
        EXPECT_EQ(journal().find("tcti"), std::string::npos) << journal();
    }
    EXPECT_TRUE(exists_inside("/usr/lib/velmora/system/cmd.exe"));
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
    // What the removal leaves, as the README lists it: the folders the setup made, its helper, the
    // program folder with every file the setup placed there (the System folder's ten programs
    // beside the service among them, for the setup to remove), and the two locks. The test's
    // revocation lists are its own, and a development server's trust that a run.sh put in the
    // machine's /etc (the namespaces' /etc shows it) is none of the Host's.
    const auto left = shell(
        "find /opt/velmora /opt/velmora-setup /var/lib/velmora /etc/velmora /run/velmora /usr/lib/velmora "
        "\\( -path /var/lib/velmora/crl -o -path /etc/velmora/development-trust.json \\) -prune -o -print 2> /dev/null | "
        "LC_ALL=C sort");
    EXPECT_EQ(left.out,
              "/etc/velmora\n/etc/velmora/registry.lock\n/opt/velmora\n/opt/velmora-setup\n"
              "/opt/velmora-setup/Velmora-Service\n/opt/velmora/Velmora Host\n"
              "/opt/velmora/Velmora Host/System\n/opt/velmora/Velmora Host/System/Taskmgr.exe\n"
              "/opt/velmora/Velmora Host/System/WindowsPowerShell\n/opt/velmora/Velmora Host/System/WindowsPowerShell/v1.0\n"
              "/opt/velmora/Velmora Host/System/WindowsPowerShell/v1.0/powershell.exe\n"
              "/opt/velmora/Velmora Host/System/bcdedit.exe\n/opt/velmora/Velmora Host/System/cmd.exe\n"
              "/opt/velmora/Velmora Host/System/control.exe\n/opt/velmora/Velmora Host/System/ipconfig.exe\n"
              "/opt/velmora/Velmora Host/System/mmc.exe\n/opt/velmora/Velmora Host/System/msiexec.exe\n"
              "/opt/velmora/Velmora Host/System/rundll32.exe\n/opt/velmora/Velmora Host/System/tool-console\n"
              "/opt/velmora/Velmora Host/Velmora-Service\n/opt/velmora/Velmora Host/Velmora-Service.p7s\n"
              "/opt/velmora/Velmora Host/velmora-message-box\n/run/velmora\n/run/velmora/relocation.lock\n"
              "/var/lib/velmora\n");
    ASSERT_TRUE(shell("rm -rf '/opt/velmora/Velmora Host'").ok());
    for (const char* unit : {"VelmoraHost.service", "VelmoraMaintenance.service"}) {
        EXPECT_EQ(systemd_->property(unit, "LoadState"), "not-found") << unit;
        EXPECT_FALSE(fs::exists(systemd_->unit_dir() / unit)) << unit;
    }
    EXPECT_FALSE(exists_inside("/opt/velmora/Velmora Maintenance"));
    EXPECT_FALSE(exists_inside("/opt/velmora/Velmora Host"));
    EXPECT_FALSE(exists_inside("/usr/lib/velmora")) << shell("ls -laR /usr/lib/velmora").out;
    // Nothing the Host wrote is left: no state file, no crash report, no machine key.
    EXPECT_FALSE(exists_inside("/var/lib/velmora/VelmoraHost")) << shell("ls -laR /var/lib/velmora").out;
    EXPECT_FALSE(exists_inside("/var/lib/velmora/secure-store-machine.key"));
    EXPECT_EQ(purged.err, "") << "nothing is said on a machine without a TPM";
}

}  // namespace
}  // namespace velmora::main::installed_e2e
