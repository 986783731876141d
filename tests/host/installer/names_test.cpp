// The current product name applied at a Host start, and shortcuts pointed at another program,
// in temporary roots with the supervising service backend.

#include "host/installer/names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/paths/paths.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/registry/values.hpp"
#include "platform/services/supervisor.hpp"
#include "support/process.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

// Runs the renaming and retargeting code against a temporary machine that still carries the former
// names. SetUp lays out the former Host folder, and each test adds the services, registry key or
// shortcuts it needs. Two tests then call refresh(), which hands the fixture's services, registry
// and log to apply_current_names; the third calls retarget_shortcuts directly. Results are read
// back from those same objects and folders.
class Names : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "program folders belong to root; these tests need root";
        ::chmod(dir.path().c_str(), 0755);
        // The modes are set with chmod afterwards, since create_directories leaves them to the
        // umask of whoever runs the test.
        fs::create_directories(host_folder());
        ::chmod((dir.path() / "program-files").c_str(), 0755);
        ::chmod(host_folder().c_str(), 0755);
        velmora::test::write_text_file(host_folder() / "Olvenar-Service", "#!/bin/sh\n");
        ::chmod((host_folder() / "Olvenar-Service").c_str(), 0755);
        fs::create_directories(desktop());
        fs::create_directories(menu() / "Morvath");
    }
    fs::path host_folder() const { return dir.path() / "program-files" / "Olvenar Host"; }
    fs::path desktop() const { return dir.path() / "public-desktop"; }
    fs::path menu() const { return dir.path() / "start-menu"; }
    std::string events() const { return fs::exists(log.path()) ? velmora::test::read_text_file(log.path()) : ""; }
    void refresh() {
        ServiceControl control(services);
        apply_current_names({control, registry, log, os::kFormerNames});
    }
    // The read's status is dropped, so a value that cannot be read shows only as a failed
    // comparison in the test. The 64-bit view is the one the test creates its key in.
    std::u16string uninstall_value(std::string_view name) {
        std::u16string out;
        registry::get_string_value(registry, registry::Store::predefined(registry::Predefined::local_machine),
                                   std::string(kUninstallKey) + "Olvenar Host", name, registry::kWow64_64Key, 4096, out);
        return out;
    }

    // Declared first because roots and log are built from its path; destruction runs in reverse,
    // so the folder outlasts both.
    velmora::test::TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    platform::SupervisedServiceManager services;
    registry::Store registry;
    platform::FileEventLog log{dir.path() / "events.log"};
};

TEST_F(Names, AHostUnderTheFormerNamesGetsTheCurrentNameEverywhere) {
    const std::string host_line = "\"" + (host_folder() / "Olvenar-Service").string() + "\" --service";
    const std::string maintenance_line =
        "\"" + (dir.path() / "program-files" / "Olvenar Maintenance" / "Olvenar-Maintenance").string() +
        "\" --maintenance-service";
    ASSERT_TRUE(services.create("OlvenarHost", {"Olvenar Host", host_line, "LocalSystem", platform::StartType::automatic}));
    ASSERT_TRUE(services.create("OlvenarMaintenance", {"Olvenar Host Maintenance", maintenance_line, "LocalSystem",
                                                       platform::StartType::automatic}));
    registry::Key key;
    std::uint32_t disposition = 0;
    // The key is made without values, so the DisplayName and DisplayVersion read later can only
    // come from refresh().
    ASSERT_EQ(registry.create_key(registry::Store::predefined(registry::Predefined::local_machine),
                                  std::string(kUninstallKey) + "Olvenar Host", registry::kWrite | registry::kWow64_64Key,
                                  key, disposition),
              registry::kSuccess);
    // Exec names a program outside the Host folder: the rename goes by the shortcut's file name,
    // not its target.
    velmora::test::write_text_file(desktop() / "Olvenar Host.desktop", "[Desktop Entry]\nExec=/x\n");

    refresh();
    EXPECT_EQ(services.query_config("OlvenarHost")->display_name, "Velmora Host");
    EXPECT_EQ(services.query_config("OlvenarMaintenance")->display_name, "Velmora Host Maintenance");
    EXPECT_EQ(uninstall_value("DisplayName"), u"Velmora Host");
    EXPECT_EQ(uninstall_value("DisplayVersion"), u"0.49.4");
    EXPECT_TRUE(fs::exists(desktop() / "Velmora Host.desktop"));
    EXPECT_FALSE(fs::exists(desktop() / "Olvenar Host.desktop"));
    EXPECT_EQ(events(), "");
}

TEST_F(Names, BothShortcutsLeaveTheCurrentOneAndAFolderNamedLikeOneIsNoShortcut) {
    // The two Exec lines differ so that the test can tell a kept current shortcut from one
    // overwritten by the former.
    velmora::test::write_text_file(desktop() / "Velmora Host.desktop", "[Desktop Entry]\nExec=/current\n");
    velmora::test::write_text_file(desktop() / "Olvenar Host.desktop", "[Desktop Entry]\nExec=/former\n");
    fs::create_directories(menu() / "Velmora Host.desktop");
    // No service of either name is registered: skipped without a word.
    refresh();
    EXPECT_FALSE(fs::exists(desktop() / "Olvenar Host.desktop"));
    EXPECT_EQ(velmora::test::read_text_file(desktop() / "Velmora Host.desktop"), "[Desktop Entry]\nExec=/current\n");
    // The folder made in the menu has a shortcut's name, yet the list holds the desktop file
    // alone.
    EXPECT_EQ(shortcut_paths(), (std::vector<fs::path>{desktop() / "Velmora Host.desktop"}));
    EXPECT_EQ(events(), "");
}

TEST_F(Names, RetargetingMatchesTheOldPathIgnoringCaseAndSkipsADamagedFile) {
    // In lower case this Exec path is /opt/olvenar host/olvenar-host, exactly the old path passed
    // below, so it matches.
    velmora::test::write_text_file(menu() / "Morvath" / "Olvenar Host.desktop",
                                   "[Desktop Entry]\nName=Olvenar Host\nExec=\"/Opt/OLVENAR Host/Olvenar-Host\" --open\n"
                                   "Icon=/old\n");
    velmora::test::write_text_file(desktop() / "Velmora Host.desktop", "not a desktop entry\n");
    const fs::path target = "/opt/velmora/Velmora Host/Velmora-Host";
    // Two shortcuts exist but one is rewritten, so the count is 1; the damaged one neither counts
    // nor stops the run.
    EXPECT_EQ(retarget_shortcuts("/opt/olvenar host/olvenar-host", target), 1);
    EXPECT_FALSE(fs::exists(menu() / "Morvath" / "Olvenar Host.desktop"));
    // Exec keeps its quotes and the --open argument, Icon becomes the target, and a Path line with
    // the target's folder is added. Name keeps the former text although the file itself is
    // renamed.
    EXPECT_EQ(velmora::test::read_text_file(menu() / "Morvath" / "Velmora Host.desktop"),
              "[Desktop Entry]\nName=Olvenar Host\nExec=\"/opt/velmora/Velmora Host/Velmora-Host\" --open\n"
              "Icon=/opt/velmora/Velmora Host/Velmora-Host\nPath=/opt/velmora/Velmora Host\n");
    EXPECT_EQ(velmora::test::read_text_file(desktop() / "Velmora Host.desktop"), "not a desktop entry\n");
}

}  // namespace
}  // namespace velmora::installer
