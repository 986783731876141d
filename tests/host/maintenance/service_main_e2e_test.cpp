// The real Velmora-Service as the Maintenance service under a systemd of the test's own: from
// its installed copy it settles, records its health and stops with success on request; from
// anywhere else it ends before it opens the state folder (the text it ends with is the unit
// tests' to check: this systemd keeps no journal).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/main/installed_host_fixture.hpp"
#include "host/maintenance/service_info.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NamespacedSystemd;

class InstalledMaintenance : public main::test_support::InstalledHost {
protected:
    // The service program copied to `folder` (inside the namespaces) as the Maintenance program,
    // and the Maintenance unit registered to run it.
    installer::ServiceDefinition register_at(const fs::path& folder) {
        const fs::path inside = systemd_->inside(folder);
        fs::create_directories(inside);
        ::chmod(inside.c_str(), 0755);
        const fs::path program = inside / std::string(os::kCurrentNames.maintenance_program);
        fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service", program,
                      fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        auto definition = maintenance_service_info(os::kCurrentNames);
        EXPECT_TRUE(definition) << definition.error().chain();
        definition->program_path = folder / std::string(os::kCurrentNames.maintenance_program);
        return *definition;
    }
    std::string unit() const {
        return systemd_->property("VelmoraMaintenance.service", "ActiveState") + ", main status " +
               systemd_->property("VelmoraMaintenance.service", "ExecMainStatus") + ", restarts " +
               systemd_->property("VelmoraMaintenance.service", "NRestarts");
    }
    fs::path state_folder() const { return systemd_->inside("/var/lib/velmora/VelmoraHost"); }
};

TEST_F(InstalledMaintenance, FromItsInstalledCopyItRecordsItsHealthAndStopsWithSuccess) {
    const auto definition = register_at("/opt/velmora/Velmora Maintenance");
    ASSERT_TRUE(installer::start_service_if_stopped(*control_, definition));
    // Start steps done: the state folder opened, the update journal settled, the health written.
    const fs::path health = state_folder() / "maintenance-health.dpapi";
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return fs::exists(health); }))
        << unit();
    EXPECT_EQ(systemd_->property("VelmoraMaintenance.service", "ActiveState"), "active");
    // A stop during the minute's wait ends the run with success.
    ASSERT_TRUE(services_->stop("VelmoraMaintenance"));
    ASSERT_TRUE(NamespacedSystemd::eventually(
        30s, [&] { return systemd_->property("VelmoraMaintenance.service", "ActiveState") == "inactive"; }))
        << unit();
    EXPECT_EQ(systemd_->property("VelmoraMaintenance.service", "ExecMainStatus"), "0");
    EXPECT_EQ(systemd_->property("VelmoraMaintenance.service", "NRestarts"), "0");
}

TEST_F(InstalledMaintenance, ACopyElsewhereEndsBeforeTheStateFolderIsOpened) {
    // The installed copy exists, but the unit runs another one.
    register_at("/opt/velmora/Velmora Maintenance");
    const auto elsewhere = register_at("/opt/velmora/elsewhere");
    (void)installer::start_service_if_stopped(*control_, elsewhere);
    // It fails at every start (systemd starts it again only after a failure), and never reaches the state folder that
    // the installed copy opens within its first second.
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] {
        const std::string restarts = systemd_->property("VelmoraMaintenance.service", "NRestarts");
        return !restarts.empty() && restarts != "0" && restarts != "1";
    })) << unit();
    EXPECT_FALSE(fs::exists(state_folder()));
}

}  // namespace
}  // namespace velmora::maintenance
