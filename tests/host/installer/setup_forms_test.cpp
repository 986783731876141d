// The setup forms of Velmora-Service itself, run as the setup program runs them on this
// machine: inside namespaces of the test's own, with a real systemd and its system bus, and
// the machine's folders (/opt, /var/lib, /etc, /usr) as copy-on-write overlays, so that the
// program's own paths are used and nothing outside the test changes. A moved installation
// keeps its identity: the same Host heartbeats to the development server before and after; a
// move whose new Host never proves itself is undone and the former Host runs again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/signature/publisher.hpp"
#include "engine/trust/development_trust.hpp"
#include "support/devserver.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/process.hpp"
#include "support/test_publisher.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test::NamespacedSystemd;

constexpr const char* kHostFolder = "/opt/velmora/Velmora Host";
constexpr const char* kProgram = "/opt/velmora/Velmora Host/Velmora-Service";
constexpr const char* kFormerProgram = "/opt/velmora/Olvenar Host/Olvenar-Service";

class SetupForms : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the setup forms change the machine's services; they need root";
        std::string prepare;
        for (const char* d : {"/opt", "/var/lib", "/etc", "/usr"}) {
            const fs::path upper = overlays.path() / (std::string(d).substr(1) + "-upper");
            const fs::path work = overlays.path() / (std::string(d).substr(1) + "-work");
            fs::create_directories(upper);
            fs::create_directories(work);
            prepare += "mount -t overlay overlay -o 'lowerdir=" + std::string(d) + ",upperdir=" + upper.string() +
                       ",workdir=" + work.string() + "' " + d + " && ";
        }
        // The program's units take systemd's default dependencies.
        prepare += NamespacedSystemd::without_basic_system();
        auto started = NamespacedSystemd::start(prepare);
        if (!started) GTEST_SKIP() << "no systemd of our own with overlays here: " << started.error().message();
        systemd = std::move(*started);
        // The system bus, as the machine's own units start it, without the basic system (its
        // socket is one of those masked).
        fs::remove(systemd->unit_dir() / "dbus.socket");
        fs::remove(systemd->unit_dir() / "dbus.service");
        velmora::test::write_text_file(systemd->unit_dir() / "dbus.socket",
                                       "[Unit]\nDefaultDependencies=no\n[Socket]\n"
                                       "ListenStream=/run/dbus/system_bus_socket\n");
        velmora::test::write_text_file(
            systemd->unit_dir() / "dbus.service",
            "[Unit]\nDefaultDependencies=no\nRequires=dbus.socket\n[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile "
            "--systemd-activation --syslog-only\n");
        ASSERT_TRUE(systemd->systemctl({"daemon-reload"}).ok());
        ASSERT_EQ(systemd->property("systemd-tmpfiles-setup.service", "LoadState"), "masked");
        const auto bus = systemd->systemctl({"start", "dbus.socket", "dbus.service"});
        if (!bus.ok()) GTEST_SKIP() << "no system bus in the namespaces: " << bus.err;
        // Program Files and ProgramData, as Windows has them; the setup's own protected folder
        // with its helper.
        ASSERT_TRUE(shell("mkdir -p /opt/velmora /var/lib/velmora /opt/setup && chmod 755 /opt/velmora "
                          "/var/lib/velmora /opt/setup && cp '" +
                          binary() + "' /opt/setup/Velmora-Service")
                        .ok());
        trust_maker(maker);
    }

    static std::string binary() { return std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service"; }
    velmora::test::ProcessResult shell(const std::string& script) const {
        return systemd->enter({"/bin/sh", "-c", script});
    }
    velmora::test::ProcessResult service_program(const std::string& form) const {
        return systemd->enter({kProgram, form});
    }
    // The setup program places (or replaces) the files: this build, signed by the maker unless
    // `signed_by_maker` is false.
    void place_files(bool signed_by_maker = true) const {
        if (signed_by_maker) {
            place_signed(maker.make("Velmora Host", {0, 49, 4, 0}, binary()));
            return;
        }
        ASSERT_TRUE(shell("cp '" + binary() + "' '" + kProgram + ".new' && chmod 755 '" + kProgram + ".new' && mv '" +
                          kProgram + ".new' '" + kProgram + "'")
                        .ok());
    }
    // The former installation, installed by the same program run from the former Host folder,
    // with the former state folder, where a Host under the former names keeps its state.
    void install_former() const {
        ASSERT_TRUE(shell(std::string("mkdir -p '/opt/velmora/Olvenar Host' /var/lib/velmora/OlvenarHost && chmod 755 "
                                      "'/opt/velmora/Olvenar Host' && chmod 700 /var/lib/velmora/OlvenarHost && cp '") +
                          binary() + "' '" + kFormerProgram + "'")
                        .ok());
        place_signed(maker.make("Velmora Host", {0, 49, 4, 0}, binary()), kFormerProgram);
        auto installed = systemd->enter({kFormerProgram, "--install-service"});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
    }
    // A maker with the built-in maker's names, trusted as the publisher check finds its trust:
    // its root among the namespaces' system roots, its revocation lists in their folder.
    void trust_maker(const test::TestPublisher& publisher) const {
        ASSERT_TRUE(shell("mkdir -p /var/lib/velmora/crl").ok());
        const fs::path roots = systemd->inside("/etc/ssl/certs/ca-certificates.crt");
        velmora::test::write_text_file(roots, velmora::test::read_text_file(roots) +
                                                  velmora::test::read_text_file(publisher.root()));
        for (const auto& crl : publisher.crls())
            fs::copy_file(crl, systemd->inside("/var/lib/velmora/crl") / crl.filename());
    }
    // The setup places a program signed by the maker as the installed one.
    void place_signed(const test::SignedProgram& made, const std::string& program = kProgram) const {
        velmora::test::write_text_file(systemd->inside(program), std::string(made.program.begin(), made.program.end()));
        velmora::test::write_text_file(systemd->inside(program + ".p7s"),
                                       std::string(made.signature.begin(), made.signature.end()));
        fs::permissions(systemd->inside(program), fs::perms(0755));
        fs::permissions(systemd->inside(program + ".p7s"), fs::perms(0644));
    }
    bool exists_inside(const fs::path& path) const {
        std::error_code ec;
        return fs::exists(systemd->inside(path), ec);
    }
    std::string active(const std::string& unit) const { return systemd->property(unit, "ActiveState"); }
    bool active_within(const std::string& unit, std::chrono::milliseconds limit) const {
        return NamespacedSystemd::eventually(limit, [&] { return active(unit) == "active"; });
    }

    void TearDown() override {
        // Nothing inside touched the machine's temporary files.
        if (systemd) {
            EXPECT_TRUE(fs::exists(marker)) << "a unit inside the namespaces emptied /tmp";
        }
    }

    velmora::test::TempDir overlays;
    fs::path marker = [this] {
        const auto path = overlays.path() / "marker";
        velmora::test::write_text_file(path, "kept");
        return path;
    }();
    std::unique_ptr<NamespacedSystemd> systemd;
    // A maker with the built-in maker's names, trusted from the start: the installed programs
    // carry its signature, as the setup places them.
    mutable test::TestPublisher maker{
        {signature::builtin_publisher().issuer_common_name, signature::builtin_publisher().organisation}};
};

TEST_F(SetupForms, PrepareInstallStopReinstallRemoveAndPurge) {
    // From a folder that ordinary users may write the helper refuses.
    ASSERT_TRUE(shell("mkdir -p /opt/open && chmod 777 /opt/open && cp /opt/setup/Velmora-Service /opt/open/").ok());
    auto refused = systemd->enter({"/opt/open/Velmora-Service", "--prepare-install"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Error: The Host setup helper must run from the installer's protected setup folder: "),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(exists_inside(kHostFolder));

    auto prepared = systemd->enter({"/opt/setup/Velmora-Service", "--prepare-install"});
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    ASSERT_TRUE(exists_inside(kHostFolder));
    EXPECT_EQ(fs::status(systemd->inside(kHostFolder)).permissions(), fs::perms(0755));
    place_files();

    auto installed = service_program("--install-service");
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(systemd->property("VelmoraHost.service", "UnitFileState"), "enabled");
    EXPECT_EQ(systemd->property("VelmoraMaintenance.service", "UnitFileState"), "enabled");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "ExecStart").find("{ path=/opt/velmora/Velmora Host/Velmora-Service ;"),
              0u)
        << systemd->property("VelmoraHost.service", "ExecStart");
    EXPECT_TRUE(active_within("VelmoraMaintenance.service", 20s));
    EXPECT_TRUE(exists_inside("/opt/velmora/Velmora Maintenance/Velmora-Maintenance"));
    // The Host came up (what its daemon does then is the daemon's).
    EXPECT_TRUE(NamespacedSystemd::eventually(
        20s, [&] { return systemd->property("VelmoraHost.service", "ActiveEnterTimestampMonotonic") != "0"; }));

    auto stopped = service_program("--stop-service");
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(active("VelmoraHost.service"), "active");
    EXPECT_NE(active("VelmoraMaintenance.service"), "active");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "LoadState"), "loaded");
    place_files();
    auto again = service_program("--install-service");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(active_within("VelmoraMaintenance.service", 20s));

    auto removed = service_program("--remove-service");
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(systemd->property("VelmoraHost.service", "LoadState"), "not-found");
    EXPECT_EQ(systemd->property("VelmoraMaintenance.service", "LoadState"), "not-found");
    EXPECT_FALSE(exists_inside("/opt/velmora/Velmora Maintenance"));
    auto purged = service_program("--purge-state");
    ASSERT_EQ(purged.exit_code, 0) << purged.err;
    // Nothing is said on a machine without a TPM, and nothing the Host wrote stays: its state, its
    // crash reports, the machine key that sealed them.
    EXPECT_EQ(purged.err, "");
    EXPECT_FALSE(exists_inside("/var/lib/velmora/VelmoraHost"));
    EXPECT_FALSE(exists_inside("/var/lib/velmora/secure-store-machine.key"));
    // (The publisher's revocation lists in crl/ are the machine's, which the test placed.)
    EXPECT_EQ(shell("find /var/lib/velmora -mindepth 1 -not -path '/var/lib/velmora/crl*'").out, "");
    // The setup removes its own files last.
    ASSERT_TRUE(shell(std::string("rm -rf '") + kHostFolder + "'").ok());
    EXPECT_FALSE(exists_inside(kHostFolder));
    EXPECT_FALSE(fs::exists(systemd->unit_dir() / "VelmoraHost.service"));
    EXPECT_FALSE(fs::exists(systemd->unit_dir() / "VelmoraMaintenance.service"));
}

TEST_F(SetupForms, ACopyOutsideTheInstallationAndAMoveWithoutAFormerHostAreRefused) {
    ASSERT_EQ(systemd->enter({"/opt/setup/Velmora-Service", "--prepare-install"}).exit_code, 0);
    place_files();
    auto copy = systemd->enter({"/opt/setup/Velmora-Service", "--install-service"});
    EXPECT_EQ(copy.exit_code, 1);
    EXPECT_EQ(copy.err, "Error: Service configuration must run from its installed executable\n");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "LoadState"), "not-found");

    auto moved = service_program("--adopt-legacy");
    EXPECT_EQ(moved.exit_code, 1);
    EXPECT_EQ(moved.err, "");
    // Nothing of the current names is registered: the setup's files went with the refusal.
    EXPECT_FALSE(exists_inside(kHostFolder));
}

TEST_F(SetupForms, AMoveOfAFormerInstallationWhoseProgramIsNotSignedIsUndone) {
    install_former();
    EXPECT_EQ(systemd->property("OlvenarHost.service", "UnitFileState"), "enabled");
    EXPECT_TRUE(active_within("OlvenarMaintenance.service", 20s));
    ASSERT_EQ(systemd->enter({"/opt/setup/Velmora-Service", "--prepare-install"}).exit_code, 0);
    place_files(false);

    // The setup places this build as built, without the maker's signature: the new program
    // fails its check, the move is undone and the former installation stays registered.
    auto moved = service_program("--adopt-legacy");
    EXPECT_EQ(moved.exit_code, 1);
    EXPECT_EQ(systemd->property("OlvenarHost.service", "UnitFileState"), "enabled");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "LoadState"), "not-found");
    EXPECT_EQ(systemd->property("VelmoraMaintenance.service", "LoadState"), "not-found");
    EXPECT_TRUE(exists_inside(kFormerProgram));
    // The former Host was started again and proved itself; the setup's own files are gone.
    EXPECT_EQ(active("OlvenarHost.service"), "active");
    EXPECT_FALSE(exists_inside(kHostFolder));
}

TEST_F(SetupForms, AMoveWhoseNewHostNeverProvesHealthyIsUndoneWithTheFormerHostRunningAgain) {
    // The move's outcome goes to the event log, the namespaces' own journal.
    for (const char* unit : {"systemd-journald.socket", "systemd-journald.service", "systemd-journald-dev-log.socket"})
        fs::remove(systemd->unit_dir() / unit);
    ASSERT_TRUE(systemd->systemctl({"daemon-reload"}).ok());
    const auto journal = systemd->systemctl({"start", "systemd-journald.socket", "systemd-journald.service"});
    if (!journal.ok()) GTEST_SKIP() << "no journal in the namespaces: " << journal.err;
    install_former();
    ASSERT_TRUE(active_within("OlvenarHost.service", 20s));
    ASSERT_TRUE(active_within("OlvenarMaintenance.service", 20s));
    // A file of the former Host's state, which travels with its folder.
    const fs::path kept = systemd->inside("/var/lib/velmora/OlvenarHost/kept.dpapi");
    velmora::test::write_text_file(kept, "kept");
    fs::permissions(kept, fs::perms(0600));
    ASSERT_EQ(systemd->enter({"/opt/setup/Velmora-Service", "--prepare-install"}).exit_code, 0);
    // The new program passes the publisher's check and runs as a service, but it is the test's
    // service program, which writes no health record: it never proves itself. The setup's own
    // copy of this build runs the move.
    place_signed(
        maker.make("Velmora Host", {0, 49, 4, 0}, std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-service"));

    // The proof waits its full two minutes, silently: longer than a tool may stay quiet here, so
    // the move runs apart and leaves its exit code behind.
    ASSERT_TRUE(shell("(/opt/setup/Velmora-Service --adopt-legacy; echo $? > /run/adopt.rc.new && "
                      "mv /run/adopt.rc.new /run/adopt.rc) </dev/null >/dev/null 2>&1 &")
                    .ok());
    ASSERT_TRUE(NamespacedSystemd::eventually(240s, [&] { return exists_inside("/run/adopt.rc"); }));
    EXPECT_EQ(velmora::test::read_text_file(systemd->inside("/run/adopt.rc")), "1\n");
    const auto log = systemd->enter({"/usr/bin/journalctl", "--no-pager"}).out;
    EXPECT_NE(log.find("Velmora Host: The Host was not moved and runs as before: The Host service did not prove "
                       "healthy"),
              std::string::npos)
        << log;
    EXPECT_EQ(systemd->property("VelmoraHost.service", "LoadState"), "not-found");
    EXPECT_EQ(systemd->property("VelmoraMaintenance.service", "LoadState"), "not-found");
    EXPECT_EQ(active("OlvenarHost.service"), "active");
    EXPECT_EQ(systemd->property("OlvenarHost.service", "UnitFileState"), "enabled");
    EXPECT_TRUE(active_within("OlvenarMaintenance.service", 20s));
    // The state folder went to the new name and came back; the setup's files are gone.
    EXPECT_EQ(velmora::test::read_text_file(kept), "kept");
    EXPECT_FALSE(exists_inside("/var/lib/velmora/VelmoraHost"));
    EXPECT_FALSE(exists_inside(kHostFolder));
    EXPECT_FALSE(exists_inside("/opt/velmora/Velmora Maintenance"));
}

TEST_F(SetupForms, AMovedInstallationKeepsItsIdentityAndHeartbeatsAsTheSameHost) {
    if (!trust::development_trust_compiled())
        GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT, so it cannot trust the development "
                        "server";
    // The development server, trusted as a development build trusts it, and its certificate's
    // authority and a maker with the built-in maker's names in the system roots; all of it in
    // the namespaces' own /etc and /var/lib.
    const auto server = testing::start_devserver(testing::with_hooks());
    ASSERT_TRUE(shell("mkdir -p /etc/velmora && chmod 755 /etc/velmora").ok());
    ASSERT_TRUE(trust::write_development_trust(
        systemd->inside("/etc/velmora"),
        {server->origin(), server->signer().issuer_key(), std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    const fs::path roots = systemd->inside("/etc/ssl/certs/ca-certificates.crt");
    velmora::test::write_text_file(roots, velmora::test::read_text_file(roots) +
                                              velmora::test::read_text_file(testing::test_ca().ca_certificate));

    // The former installation, which registers with the server and heartbeats.
    install_former();
    const auto heartbeats = [&](const std::string& host) {
        auto records = server->host_records("development", host);
        return records ? records->heartbeats.size() : 0u;
    };
    std::string host;
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] {
        const auto hosts = server->accounts().tenant_hosts("development");
        if (hosts.size() == 1 && heartbeats(hosts[0].first) > 0) host = hosts[0].first;
        return !host.empty();
    })) << systemd->enter({"/usr/bin/journalctl", "-u", "OlvenarHost.service", "--no-pager"}).out;
    const fs::path former_identity = systemd->inside("/var/lib/velmora/OlvenarHost/identity.dpapi");
    ASSERT_TRUE(fs::exists(former_identity));
    // The heartbeat is recorded before the former Host has taken its answer, whose policy revision
    // it saves into its identity: the identity to compare is the one it keeps once that is over.
    std::string identity = velmora::test::read_text_file(former_identity);
    for (int unchanged = 0, reads = 0; unchanged < 6 && reads < 120; ++reads) {
        std::this_thread::sleep_for(500ms);
        std::string now = velmora::test::read_text_file(former_identity);
        unchanged = now == identity ? unchanged + 1 : 0;
        identity = std::move(now);
    }

    // The setup places the new program, signed by the maker, and moves the installation.
    ASSERT_EQ(systemd->enter({"/opt/setup/Velmora-Service", "--prepare-install"}).exit_code, 0);
    place_signed(maker.make("Velmora Host", {0, 49, 4, 0}, binary()));
    const std::size_t before = heartbeats(host);
    auto moved = service_program("--adopt-legacy");
    ASSERT_EQ(moved.exit_code, 0)
        << moved.err << systemd->enter({"/usr/bin/journalctl", "--no-pager", "-n", "80"}).out;

    EXPECT_EQ(systemd->property("OlvenarHost.service", "LoadState"), "not-found");
    EXPECT_EQ(systemd->property("OlvenarMaintenance.service", "LoadState"), "not-found");
    EXPECT_EQ(systemd->property("VelmoraHost.service", "UnitFileState"), "enabled");
    EXPECT_EQ(active("VelmoraHost.service"), "active");
    EXPECT_TRUE(active_within("VelmoraMaintenance.service", 20s));
    EXPECT_FALSE(exists_inside("/var/lib/velmora/OlvenarHost"));
    EXPECT_FALSE(exists_inside(kFormerProgram));
    EXPECT_EQ(velmora::test::read_text_file(systemd->inside("/var/lib/velmora/VelmoraHost/identity.dpapi")),
              identity);
    // The same Host goes on heartbeating, now from the current names.
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return heartbeats(host) > before; }));
    EXPECT_EQ(server->accounts().tenant_hosts("development").size(), 1u);
}

}  // namespace
}  // namespace velmora::installer
