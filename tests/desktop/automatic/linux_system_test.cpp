#include "desktop/automatic/linux_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

struct LinuxUpdateSystemTest : ::testing::Test {
    test::TempDir dir;
    LinuxLayout layout = [this] {
        LinuxLayout l;
        l.state_file = dir / "data" / "automatic-update" / "state.json";
        l.unit_folder = dir / "units";
        l.installed_viewer = dir / "opt" / "Velmora Viewer" / "Velmora-Viewer";
        l.running_program = l.installed_viewer;
        l.boot_id_file = dir / "boot_id";
        l.temp = dir / "tmp";
        return l;
    }();
    LinuxUpdateSystem system{layout};

    void install_viewer() {
        fs::create_directories(layout.installed_viewer.parent_path());
        test::write_text_file(layout.installed_viewer, "#!/bin/sh\n");
    }
};

TEST_F(LinuxUpdateSystemTest, StateIsAPrivateJsonFileReplacedWhole) {
    EXPECT_FALSE(system.read_state());
    State s = State::make("checking", "0.49.4");
    s.relaunch = {3};
    ASSERT_TRUE(system.write_state(s));
    EXPECT_EQ(system.read_state(), s);
    struct stat st {};
    ASSERT_EQ(::stat(layout.state_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(layout.state_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    test::write_text_file(layout.state_file, "{not json");
    EXPECT_FALSE(system.read_state());
    system.delete_state();
    EXPECT_FALSE(fs::exists(layout.state_file));

    // A folder where the state's folder should be: the write fails with the state's error.
    fs::remove_all(dir / "data");
    test::write_text_file(dir / "data", "file");
    const auto r = system.write_state(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cannot record the automatic update's state");
}

TEST_F(LinuxUpdateSystemTest, TheInstalledViewerIsTheProgramBelowProgramFiles) {
    EXPECT_FALSE(system.installed_viewer_path());
    EXPECT_FALSE(system.is_installed_viewer());
    install_viewer();
    EXPECT_EQ(system.installed_viewer_path(), layout.installed_viewer);
    EXPECT_TRUE(system.is_installed_viewer());
    // Reached through a link, it is still the installed program.
    fs::create_symlink(layout.installed_viewer, dir / "link");
    LinuxLayout linked = layout;
    linked.running_program = dir / "link";
    EXPECT_TRUE(LinuxUpdateSystem(linked).is_installed_viewer());
    // A copy elsewhere is not.
    fs::copy_file(layout.installed_viewer, dir / "copy");
    LinuxLayout copy = layout;
    copy.running_program = dir / "copy";
    EXPECT_FALSE(LinuxUpdateSystem(copy).is_installed_viewer());
}

TEST_F(LinuxUpdateSystemTest, BootIdIsReadFromTheKernelFile) {
    EXPECT_FALSE(system.boot_id());
    test::write_text_file(layout.boot_id_file, "1b2c-3d\n");
    EXPECT_EQ(system.boot_id(), "1b2c-3d");
    EXPECT_TRUE(LinuxUpdateSystem(LinuxLayout::of_this_machine()).boot_id());
}

TEST_F(LinuxUpdateSystemTest, TheTaskIsAnEnabledSystemdTimer) {
    install_viewer();
    EXPECT_FALSE(system.unregister_update_task());  // nothing registered yet
    ASSERT_TRUE(system.register_update_task(layout.installed_viewer));
    const std::string service = test::read_text_file(layout.unit_folder / "velmora-viewer-update.service");
    EXPECT_NE(service.find("ExecStart=\"" + layout.installed_viewer.string() + "\" --automatic-update\n"),
              std::string::npos)
        << service;
    EXPECT_NE(service.find("User=root\n"), std::string::npos);
    const std::string timer = test::read_text_file(layout.unit_folder / "velmora-viewer-update.timer");
    EXPECT_NE(timer.find("WantedBy=timers.target"), std::string::npos);
    const fs::path wants = layout.unit_folder / "timers.target.wants" / "velmora-viewer-update.timer";
    EXPECT_EQ(fs::read_symlink(wants), layout.unit_folder / "velmora-viewer-update.timer");
    ASSERT_TRUE(system.register_update_task(layout.installed_viewer));  // again: replaced in place

    ASSERT_TRUE(system.unregister_update_task());
    EXPECT_TRUE(fs::is_empty(layout.unit_folder / "timers.target.wants"));
    EXPECT_FALSE(fs::exists(layout.unit_folder / "velmora-viewer-update.service"));

    // A path systemd would expand is refused rather than written.
    for (const char* bad : {"relative/Velmora-Viewer", "/opt/a%n/Velmora-Viewer", "/opt/a\"b/V", "/opt/a\nb/V"}) {
        const auto r = system.register_update_task(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Task Scheduler refused the Viewer's update task");
    }
    EXPECT_FALSE(fs::exists(layout.unit_folder / "velmora-viewer-update.service"));
}

// Through the jobs: register, then unregister removes the task and the stored state.
TEST_F(LinuxUpdateSystemTest, JobsRegisterAndRemoveTheTaskAndState) {
    install_viewer();
    ASSERT_TRUE(run_job("--register-automatic-updates", runtime::LaunchMode::viewer, system));
    ASSERT_TRUE(system.write_state(State::make("installed", "0.49.4")));
    ASSERT_TRUE(run_job("--unregister-automatic-updates", runtime::LaunchMode::viewer, system));
    EXPECT_FALSE(fs::exists(layout.unit_folder / "velmora-viewer-update.timer"));
    EXPECT_FALSE(fs::exists(layout.state_file));
    EXPECT_FALSE(run_job("--unregister-automatic-updates", runtime::LaunchMode::viewer, system));
}

// The update run itself has no release feed here: it says so, and the job records the failure.
TEST_F(LinuxUpdateSystemTest, AnUpdateRunReportsThatItCannotCheckAndIsRecordedAsFailed) {
    install_viewer();
    EXPECT_FALSE(run_job("--automatic-update", runtime::LaunchMode::viewer, system));
    const auto s = system.read_state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "failed");
    EXPECT_EQ(s->detail,
              "The automatic update could not check for a newer Viewer: This build has no signed release feed for the "
              "Viewer");
}

}  // namespace
}  // namespace velmora::desktop::automatic
