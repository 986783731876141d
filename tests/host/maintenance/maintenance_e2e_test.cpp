// The real Maintenance service updating an installed Host, end to end: Velmora-Service
// `--maintenance-service` from its installed Maintenance copy under a systemd of the test's own,
// with the machine's journald for its event log, the Host unit running the test Host program (or
// this build's own Velmora-Service) at 0.49.4, and the development server serving a signed
// 0.49.5, trusted through the development override file. The service keeps its real times (the first pass a minute after its start, 20 s
// of steady health, a health window of 75 s), so each run takes one to three minutes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/clock.hpp"
#include "engine/signature/publisher.hpp"
#include "host/main/installed_host_fixture.hpp"
#include "host/maintenance/service_info.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NamespacedSystemd;

constexpr std::string_view kMaintenanceFolder = "/opt/velmora/Velmora Maintenance";

class MaintenanceEndToEnd : public main::test_support::InstalledHost {
protected:
    // /var/log too: the namespaces' journald must not write into the machine's journal.
    std::vector<std::string> machine_folders() const override { return {"/etc", "/var/lib", "/opt", "/var/log"}; }

    void SetUp() override {
        InstalledHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The service's event log is journald's, and both services reach systemd over the system
        // bus: units that the systemd of our own keeps masked.
        for (const char* unit : {"systemd-journald.socket", "systemd-journald.service", "systemd-journald-dev-log.socket",
                                 "dbus.socket", "dbus.service"})
            fs::remove(systemd_->unit_dir() / unit);
        ASSERT_EQ(systemd_->systemctl({"daemon-reload"}).exit_code, 0);
        const auto journald = systemd_->systemctl({"start", "systemd-journald.socket", "systemd-journald.service"});
        ASSERT_EQ(journald.exit_code, 0) << journald.out << journald.err;
        const auto bus = systemd_->systemctl({"start", "dbus.socket", "dbus.service"});
        ASSERT_EQ(bus.exit_code, 0) << bus.out << bus.err;

        // Releases are trusted through the override file: the server's origin and this run's key.
        auto signer = devserver::ReleaseSigner::generate();
        ASSERT_TRUE(signer) << signer.error().chain();
        releases_.emplace(std::move(*signer));
        ASSERT_TRUE(trust::write_development_trust(
            systemd_->inside("/etc/velmora"), {server_->origin(), server_->signer().issuer_key(), releases_->key_text(),
                                               server_->origin(), std::nullopt, std::nullopt}));
        // Programs are trusted when the maker with the built-in maker's names signed them, whose
        // root and revocation lists only the namespaces' machine has.
        const fs::path roots = systemd_->inside("/etc/ssl/certs/ca-certificates.crt");
        test::write_text_file(roots, test::read_text_file(roots) + test::read_text_file(maker_.root()));
        const fs::path crl = systemd_->inside("/var/lib/velmora/crl");
        fs::create_directories(crl);
        for (const auto& file : maker_.crls()) fs::copy_file(file, crl / file.filename(), fs::copy_options::overwrite_existing);

        ASSERT_NO_FATAL_FAILURE(old_host_ = old_host());
        old_status_ = maker_.make("Velmora Host", {0, 49, 4, 0});
        install(old_host_, "Velmora-Service");
        install(old_status_, "Velmora-Host");
        ASSERT_TRUE(installer::start_service_if_stopped(*control_, host_definition())) << unit_state();
        // The real Host registers at the server before its first pass writes the record.
        ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return fs::exists(state_folder() / "update-health.dpapi"); }))
            << unit_state();
    }

    // The Host installed at 0.49.4 before the update.
    virtual test::SignedProgram old_host() { return host_program({0, 49, 4, 0}, "health machine\n"); }

    // Velmora-Service of this build at 0.49.4, signed as a release's program is (without its
    // debug information, which takes this build's program past the size limit of program files).
    const test::SignedProgram& real_service() {
        if (!real_service_.program.empty()) return real_service_;
        const fs::path stripped = files_ / "Velmora-Service";
        const auto strip = test::run_process(
            {"strip", "--strip-debug", "-o", stripped.string(), std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service"});
        EXPECT_TRUE(strip.ok()) << strip.err;
        real_service_ = maker_.make("Velmora Host", {0, 49, 4, 0}, stripped);
        return real_service_;
    }

    // The test Host program naming itself "Velmora Host" at `version` in its version note, with
    // behaviour `lines`, signed by the maker.
    test::SignedProgram host_program(signature::ProductVersion version, std::string_view lines) {
        return maker_.make("Velmora Host", version, std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-service", true,
                           "\n#velmora-test-behaviour\n" + std::string(lines));
    }
    void install(const test::SignedProgram& made, std::string_view name,
                 std::string_view folder = kProgramFolder) const {
        const fs::path program = systemd_->inside(std::string(folder)) / std::string(name);
        test::write_text_file(program, std::string(made.program.begin(), made.program.end()));
        test::write_text_file(signature::signature_path(program), std::string(made.signature.begin(), made.signature.end()));
        ::chmod(program.c_str(), 0755);
        ::chmod(signature::signature_path(program).c_str(), 0644);
    }

    // The Host release 0.49.5 of these two programs (the second also standing for the setup
    // program), on the server.
    void publish(const test::SignedProgram& service, const test::SignedProgram& status) {
        const auto now = static_cast<std::int64_t>(session::unix_now());
        devserver::HostRelease release;
        release.version = "0.49.5";
        release.service = {service.program, service.signature};
        release.status = {status.program, status.signature};
        release.setup = release.status;
        release.issued_at = now - 60;
        release.expires_at = now + 86400;
        auto files = releases_->host_release(release);
        ASSERT_TRUE(files) << files.error().chain();
        for (auto& file : *files) server_->releases().publish(file.path, std::move(file.bytes));
    }

    // Velmora-Service of this build as the installed Maintenance copy, its unit started.
    void start_maintenance() {
        const fs::path folder = systemd_->inside(std::string(kMaintenanceFolder));
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        maintenance_copy_ = real_service();
        ASSERT_FALSE(maintenance_copy_.program.empty());
        install(maintenance_copy_, os::kCurrentNames.maintenance_program, kMaintenanceFolder);
        auto definition = maintenance_service_info(os::kCurrentNames);
        ASSERT_TRUE(definition) << definition.error().chain();
        ASSERT_TRUE(installer::start_service_if_stopped(*control_, *definition));
    }

    // The events of `unit`'s processes in the namespaces' journal, one a line.
    std::string events(std::string_view unit = "VelmoraMaintenance.service") const {
        return systemd_
            ->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-t", "Velmora",
                     "_SYSTEMD_UNIT=" + std::string(unit)})
            .out;
    }
    // Whether `unit` wrote `line` within `limit`, asked every second.
    bool written(std::string_view line, std::chrono::seconds limit,
                 std::string_view unit = "VelmoraMaintenance.service") const {
        return test::eventually(
            limit, [&] { return events(unit).find(std::string(line) + "\n") != std::string::npos; }, 1s);
    }
    std::string situation() const {
        return unit_state() + "\nmaintenance: " + systemd_->property("VelmoraMaintenance.service", "ActiveState") +
               "\nevents:\n" + events() + "Host events:\n" + events("VelmoraHost.service") + "Host output:\n" +
               systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-u", "VelmoraHost.service"}).out;
    }
    fs::path maintenance_copy() const {
        return systemd_->inside(std::string(kMaintenanceFolder)) / std::string(os::kCurrentNames.maintenance_program);
    }

    fs::path installed(std::string_view name) const { return systemd_->inside(std::string(kProgramFolder)) / std::string(name); }
    fs::path state_folder() const { return systemd_->inside("/var/lib/velmora/VelmoraHost"); }
    bool installed_is(std::string_view name, const test::SignedProgram& made) const {
        return test::read_bytes(installed(name)) == made.program &&
               test::read_bytes(signature::signature_path(installed(name))) == made.signature;
    }
    // After a rollback: the old files in place, the old Host running as the unit, the hold gone.
    void expect_old_host_back() const {
        EXPECT_TRUE(installed_is("Velmora-Service", old_host_));
        EXPECT_TRUE(installed_is("Velmora-Host", old_status_));
        EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
        EXPECT_TRUE(running_host() == old_host_.program) << situation();
        EXPECT_FALSE(fs::exists(state_folder() / "update-hold.dpapi"));
    }

    // The bytes of the program the Host unit's main process runs.
    test::Bytes running_host() const {
        const std::string pid = systemd_->property("VelmoraHost.service", "MainPID");
        if (pid.empty() || pid == "0") return {};
        std::error_code ec;
        if (!fs::exists(systemd_->inside("/proc/" + pid + "/exe"), ec)) return {};
        return test::read_bytes(systemd_->inside("/proc/" + pid + "/exe"));
    }

    test::TestPublisher maker_{{signature::builtin_publisher().issuer_common_name, signature::builtin_publisher().organisation}};
    std::optional<devserver::ReleaseSigner> releases_;
    test::TempDir files_;
    test::SignedProgram old_host_, old_status_, maintenance_copy_, real_service_;
};

TEST_F(MaintenanceEndToEnd, TheServiceInstallsTheSignedReleaseAndCommitsItOnceTheNewHostIsHealthy) {
    const auto new_host = host_program({0, 49, 5, 0}, "health machine\n");
    const auto new_status = maker_.make("Velmora Host", {0, 49, 5, 0});
    ASSERT_NO_FATAL_FAILURE(publish(new_host, new_status));
    ASSERT_NO_FATAL_FAILURE(start_maintenance());
    // The first pass a minute after the start, then the stop, both files, 20 s of health.
    ASSERT_TRUE(written("Host automatic update Committed: 0.49.5", 180s)) << situation();
    EXPECT_TRUE(installed_is("Velmora-Service", new_host));
    EXPECT_TRUE(installed_is("Velmora-Host", new_status));
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_TRUE(running_host() == new_host.program) << situation();
    // The copies of the old programs stay beside the new ones, for a later rollback.
    const fs::path updates = state_folder() / "Updates";
    EXPECT_TRUE(test::read_bytes(updates / "Velmora-Service.previous") == old_host_.program);
    EXPECT_TRUE(test::read_bytes(updates / "Velmora-Host.previous") == old_status_.program);
    EXPECT_FALSE(fs::exists(state_folder() / "update-hold.dpapi"));
    EXPECT_EQ(events(), "Host automatic update Committed: 0.49.5\n");
}

TEST_F(MaintenanceEndToEnd, AfterwardsTheNewHostRefreshesTheMaintenanceCopyToItsVersion) {
    // The new Host tries the refresh from its start; it is due only once the update is committed.
    const auto new_host = host_program({0, 49, 5, 0}, "health machine\nrefresh maintenance\n");
    ASSERT_NO_FATAL_FAILURE(publish(new_host, maker_.make("Velmora Host", {0, 49, 5, 0})));
    ASSERT_NO_FATAL_FAILURE(start_maintenance());
    ASSERT_TRUE(written("Host automatic update Committed: 0.49.5", 180s)) << situation();
    // The swap stops the Maintenance service, installs the Host's program as its copy and starts
    // it, and commits once that reports its health at 0.49.5.
    ASSERT_TRUE(written("Host maintenance self-update Committed: 0.49.5", 90s, "VelmoraHost.service")) << situation();
    EXPECT_TRUE(test::read_bytes(maintenance_copy()) == new_host.program);
    EXPECT_TRUE(test::read_bytes(signature::signature_path(maintenance_copy())) == new_host.signature);
    EXPECT_EQ(systemd_->property("VelmoraMaintenance.service", "ActiveState"), "active") << situation();
    EXPECT_EQ(events("VelmoraHost.service"), "Host maintenance self-update Committed: 0.49.5\n");
}

// A new Host that never proves itself healthy, one that never writes its record and one that
// crashes after five seconds of health at each of its starts: the old bytes go back, and the
// old Host runs and is healthy again before the transaction closes.
struct UnhealthyRow {
    const char* name;
    const char* behaviour;
};
void PrintTo(const UnhealthyRow& row, std::ostream* out) { *out << row.name; }
class UnhealthyRelease : public MaintenanceEndToEnd, public ::testing::WithParamInterface<UnhealthyRow> {};

TEST_P(UnhealthyRelease, IsRolledBackToTheOldHost) {
    const auto new_host = host_program({0, 49, 5, 0}, GetParam().behaviour);
    const auto new_status = maker_.make("Velmora Host", {0, 49, 5, 0});
    ASSERT_NO_FATAL_FAILURE(publish(new_host, new_status));
    ASSERT_NO_FATAL_FAILURE(start_maintenance());
    // The minute, the stop, 75 s without 20 s of health, the stop and the old Host's health.
    ASSERT_TRUE(written("Host automatic update RolledBack: 0.49.5", 240s)) << situation();
    expect_old_host_back();
    ASSERT_TRUE(written("Host maintenance: Host update rolled back: Host failed its version, state and service health "
                        "checks",
                        5s))
        << situation();
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnhealthyRelease,
                         ::testing::Values(UnhealthyRow{"NeverHealthy", "health off\n"},
                                           UnhealthyRow{"CrashesAfterFiveSeconds", "health machine\ndaemon crash 5000\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The installed Host is this build's own Velmora-Service, the release's Host never becomes
// healthy: the rollback must bring back a real Host that proves its health with the hold's nonce.
class RealOldHost : public MaintenanceEndToEnd {
protected:
    test::SignedProgram old_host() override { return real_service(); }
};

TEST_F(RealOldHost, ARejectedReleaseIsRolledBackToTheRealHostWhichProvesItselfHealthy) {
    ASSERT_FALSE(old_host_.program.empty());
    const auto new_host = host_program({0, 49, 5, 0}, "health off\n");
    ASSERT_NO_FATAL_FAILURE(publish(new_host, maker_.make("Velmora Host", {0, 49, 5, 0})));
    ASSERT_NO_FATAL_FAILURE(start_maintenance());
    ASSERT_TRUE(written("Host automatic update RolledBack: 0.49.5", 240s)) << situation();
    expect_old_host_back();
    EXPECT_TRUE(written("Host maintenance: Host update rolled back: Host failed its version, state and service health "
                        "checks",
                        5s))
        << situation();
    // Past the hold the real Host goes on to the server again.
    const std::size_t before = heartbeats();
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return heartbeats() > before; })) << situation();
}

// The Maintenance service killed while it waits for the new Host's health, the new files in
// place and running: systemd starts it again, and its start rolls the update back.
TEST_F(MaintenanceEndToEnd, AfterAKillDuringTheHealthWaitItsRestartRollsTheUpdateBack) {
    const auto new_host = host_program({0, 49, 5, 0}, "health machine\n");
    const auto new_status = maker_.make("Velmora Host", {0, 49, 5, 0});
    ASSERT_NO_FATAL_FAILURE(publish(new_host, new_status));
    ASSERT_NO_FATAL_FAILURE(start_maintenance());
    // Killed before its 20 s of the new Host's health have passed.
    ASSERT_TRUE(NamespacedSystemd::eventually(120s, [&] { return running_host() == new_host.program; })) << situation();
    const auto killed = systemd_->systemctl(
        {"kill", "--kill-whom=main", "--signal=SIGKILL", "VelmoraMaintenance.service"});
    ASSERT_EQ(killed.exit_code, 0) << killed.out << killed.err;
    // Ten seconds to the restart, then the stop, the old files and the old Host's 20 s.
    ASSERT_TRUE(written("Host automatic update RolledBack: 0.49.5", 120s)) << situation();
    EXPECT_EQ(systemd_->property("VelmoraMaintenance.service", "NRestarts"), "1");
    EXPECT_EQ(systemd_->property("VelmoraMaintenance.service", "ActiveState"), "active");
    expect_old_host_back();
    EXPECT_EQ(events(), "Host automatic update RolledBack: 0.49.5\n");
}

}  // namespace
}  // namespace velmora::maintenance
