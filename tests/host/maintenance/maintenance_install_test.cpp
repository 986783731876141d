// The Maintenance service installed, opened and removed under a real systemd: its copy made
// from the installed Host program, a foreign service of its name refused, and a removal that
// meets a copy in use.

#include "host/maintenance/install.hpp"

#include <gtest/gtest.h>

#include "host/maintenance/service_info.hpp"
#include "platform/os/delete_on_reboot.hpp"
#include "running_program.hpp"
#include "tests/host/relocation/move_fixture.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

// Adds to the move fixture a publisher check that approves every program and remembers what it was
// asked, so a test can assert which files were checked and in what order.
class MaintenanceInstall : public relocation::test::MoveFixture {
protected:
    // The test publisher check: every program it is asked about, in order.
    ProgramCheck recording_check() {
        // The lambda appends to the fixture's own list through `this`, so every check made from
        // one fixture shares that list and must not outlive the fixture.
        return [this](const fs::path& p) -> Status {
            checked.push_back(p);
            return {};
        };
    }
    // Grows across calls; a test that installs more than once clears it before comparing.
    std::vector<fs::path> checked;
};

// Both name sets run on one fixture, and the first round's service is not removed before the
// second round installs its own.
TEST_F(MaintenanceInstall, TheFormerNamesInstallTheirOwnServiceAndCopy) {
    for (const os::InstallNames& names : {os::kCurrentNames, os::kFormerNames}) {
        SCOPED_TRACE(names.maintenance_service);
        checked.clear();
        place_program(host_program(names));
        ASSERT_TRUE(install_and_start_maintenance(*control, names, recording_check()));
        const std::string service(names.maintenance_service);
        ASSERT_TRUE(runs_within(service, 20s));
        auto config = services->query_config(service);
        ASSERT_TRUE(config);
        // The quotes keep the program path one argument, since the folder name contains a space.
        EXPECT_EQ(config->command_line, "\"" + maintenance_program(names).string() + "\" --maintenance-service");
        EXPECT_EQ(config->display_name, "Velmora Host Maintenance");
        EXPECT_EQ(config->account, "LocalSystem");
        EXPECT_EQ(config->start_type, platform::StartType::automatic);
        EXPECT_EQ(velmora::test::read_text_file(maintenance_program(names)),
                  velmora::test::read_text_file(host_program(names)));
        // The source is checked before the copy, and each exactly once: a repeated, missing or
        // reversed check makes the vectors differ.
        EXPECT_EQ(checked, (std::vector<fs::path>{host_program(names), maintenance_program(names)}));
        auto opened = open_maintenance_service(*control, names);
        ASSERT_TRUE(opened) << opened.error().chain();
        EXPECT_EQ(opened->service_name, service);
    }
    // Spelled out as literals, so a change to the former names' constants fails here; the loop,
    // which takes both sides from those constants, would not notice it.
    EXPECT_EQ(folder("Olvenar Maintenance").filename(), os::kFormerNames.maintenance_folder);
    EXPECT_TRUE(fs::exists(folder("Olvenar Maintenance") / "Olvenar-Maintenance"));
}

TEST_F(MaintenanceInstall, ASourceThatFailsItsCheckLeavesTheCopyAlone) {
    place_program(host_program(os::kCurrentNames));
    fs::create_directories(maintenance_program(os::kCurrentNames).parent_path());
    velmora::test::write_text_file(maintenance_program(os::kCurrentNames), "the old copy");
    // Refuses whatever path it is given. The message must come back unchanged, and the text "the
    // old copy" shows that the destination was not overwritten first.
    auto refused = install_maintenance_copy(os::kCurrentNames, [](const fs::path&) -> Status {
        return fail("Installer was signed by a different publisher");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Installer was signed by a different publisher");
    EXPECT_EQ(velmora::test::read_text_file(maintenance_program(os::kCurrentNames)), "the old copy");
}

TEST_F(MaintenanceInstall, AForeignServiceWithTheMaintenanceNameIsRefusedAndLeftUnchanged) {
    place_program(host_program(os::kCurrentNames));
    platform::ServiceConfig foreign;
    foreign.display_name = "Somebody else's service";
    foreign.command_line = "/bin/sleep 600";
    foreign.start_type = platform::StartType::manual;
    ASSERT_TRUE(services->create("VelmoraMaintenance", foreign));
    // The whole configuration is the baseline, so a call that refuses but still alters a single
    // compared field is caught.
    const auto before = services->query_config("VelmoraMaintenance");
    ASSERT_TRUE(before);

    // Brings four entry points to one signature; opening returns a value, so its lambda keeps just
    // the error. They run in turn against the same service, and each must leave it as the baseline
    // has it.
    const std::pair<const char*, std::function<Status()>> calls[] = {
        {"install", [&] { return install_and_start_maintenance(*control, os::kCurrentNames, recording_check()); }},
        {"open", [&]() -> Status {
             auto opened = open_maintenance_service(*control, os::kCurrentNames);
             if (!opened) return fail(opened.error());
             return {};
         }},
        {"stop", [&] { return remove_maintenance_service(*control, os::kCurrentNames, false); }},
        {"remove", [&] { return remove_maintenance_service(*control, os::kCurrentNames, true); }},
    };
    for (const auto& [name, call] : calls) {
        auto result = call();
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().message(), installer::kForeignService) << name;
        EXPECT_EQ(services->query_config("VelmoraMaintenance"), before) << name;
    }
}

TEST_F(MaintenanceInstall, ABusyCopyIsTriedTwentySixTimesThenMarkedForDeletionAtTheNextStart) {
    // Nothing registered: the stop counts as done. The copy is a program that runs.
    const fs::path copy = maintenance_program(os::kCurrentNames);
    fs::create_directories(copy.parent_path());
    ::chmod(copy.parent_path().c_str(), 0755);
    // A real executable is needed here, because the copy has to be running to count as busy.
    fs::copy_file("/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    velmora::test::RunningProgram running(copy);
    ASSERT_TRUE(running.running());

    std::vector<std::chrono::milliseconds> pauses;
    // The pause function records its argument instead of sleeping, so 25 pauses of 200 ms, five
    // seconds in all, cost the test no time.
    installer::ServiceControl counting(*faulty, clock, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    auto removed = remove_maintenance_service(counting, os::kCurrentNames, true);
    // Removal succeeds although the copy is still on disk: marking it for the next start is an
    // accepted outcome.
    ASSERT_TRUE(removed) << removed.error().chain();
    // 26 attempts: one at once, then 25 after a pause of 200 ms each.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(25, 200ms));
    EXPECT_TRUE(fs::exists(copy));
    // The program first, then its folder, each on a line of its own after this boot's id.
    const std::string listed = relocation::test::read_or_empty(os::reboot_list_path());
    // The tab and the newline pin a whole path. The folder's path is a prefix of the program's, so
    // without the newline the folder search would already match on the program's line.
    const auto program_at = listed.find("\t" + copy.string() + "\n");
    const auto folder_at = listed.find("\t" + copy.parent_path().string() + "\n");
    ASSERT_NE(program_at, std::string::npos) << listed;
    ASSERT_NE(folder_at, std::string::npos) << listed;
    // A folder can be removed plainly only once it is empty, so the program has to come first.
    EXPECT_LT(program_at, folder_at);

    // Once it no longer runs, the next removal deletes copy and folder.
    running.stop();
    ASSERT_TRUE(remove_maintenance_service(counting, os::kCurrentNames, true));
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}

TEST_F(MaintenanceInstall, RemovalTable) {
    struct Case {
        const char* name;
        bool remove;
        bool other_file;  // the Maintenance folder holds another file
        bool copy_stays;
        bool folder_stays;
    };
    // The rows build on each other: the second installs over the service that the first left
    // stopped but registered, and the third starts with no service, copy or folder.
    const Case cases[] = {
        {"stop only", false, false, true, true},
        {"remove", true, false, false, false},
        {"remove, folder holds another file", true, true, false, true},
    };
    place_program(host_program(os::kCurrentNames));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(install_and_start_maintenance(*control, os::kCurrentNames, recording_check()));
        ASSERT_TRUE(runs_within("VelmoraMaintenance", 20s));
        const fs::path copy = maintenance_program(os::kCurrentNames);
        // Written after the install, which creates the folder again once the second row has
        // removed it.
        if (c.other_file) velmora::test::write_text_file(copy.parent_path() / "notes.txt", "kept");
        ASSERT_TRUE(remove_maintenance_service(*control, os::kCurrentNames, c.remove));
        EXPECT_EQ(registered("VelmoraMaintenance"), !c.remove);
        // The state is asked only while the service is still registered.
        if (!c.remove) {
            EXPECT_EQ(state_of("VelmoraMaintenance"), ServiceState::stopped);
        }
        EXPECT_EQ(fs::exists(copy), c.copy_stays);
        EXPECT_EQ(fs::exists(copy.parent_path()), c.folder_stays);
        // Does nothing when the file or its folder is missing, as after the first two rows.
        fs::remove(copy.parent_path() / "notes.txt");
    }
}

}  // namespace
}  // namespace velmora::maintenance
