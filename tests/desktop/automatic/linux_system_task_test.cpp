// The scheduled update task under a real systemd of the test's own: it is found only once its
// units are registered and loaded, and a run starts the service at once, without waiting for the
// update, one run at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/automatic/linux_system.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kService = "velmora-viewer-update.service";

class UpdateTaskUnderSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::NamespacedSystemd::start();
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd_ = std::move(*started);
        layout_.unit_folder = systemd_->unit_dir();
        layout_.systemd_bus = systemd_->places().bus_address;
        layout_.polkit_rules = dir_ / "polkit";
        // The test's Viewer notes each run and its arguments, then waits until the test lets it end.
        fs::create_directories(viewer_.parent_path());
        test::write_text_file(viewer_, "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "runs").string() +
                                           "'\nwhile [ ! -e '" + (dir_ / "release").string() +
                                           "' ]; do sleep 0.05; done\n");
        fs::permissions(viewer_, fs::perms::owner_all);
    }

    std::string runs() const { return fs::exists(dir_ / "runs") ? test::read_text_file(dir_ / "runs") : ""; }
    std::string state() const { return systemd_->property(kService, "ActiveState"); }

    test::TempDir dir_;
    fs::path viewer_ = dir_ / "Velmora Viewer" / "Velmora-Viewer";
    std::unique_ptr<test::NamespacedSystemd> systemd_;
    LinuxLayout layout_;
};

TEST_F(UpdateTaskUnderSystemd, ARunStartsTheServiceWithoutWaitingAndOneAtATime) {
    LinuxUpdateSystem system(layout_);
    EXPECT_FALSE(system.open_update_task());
    const auto unregistered = system.run_update_task();
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().message(), "The Viewer's update task is missing");
    EXPECT_NE(unregistered.error().cause(), nullptr);

    ASSERT_TRUE(system.register_update_task(viewer_));
    EXPECT_TRUE(system.open_update_task()) << system.open_update_task().error().chain();
    // The run is under way while the update still waits: the start did not wait for it.
    const auto run = system.run_update_task();
    ASSERT_TRUE(run) << run.error().chain();
    ASSERT_TRUE(test::NamespacedSystemd::eventually(20s, [&] { return runs() == "--automatic-update\n"; })) << runs();
    EXPECT_EQ(state(), "activating");
    // A start while it runs joins that run.
    ASSERT_TRUE(system.run_update_task());
    test::write_text_file(dir_ / "release", "");
    ASSERT_TRUE(test::NamespacedSystemd::eventually(20s, [&] { return state() == "inactive"; })) << state();
    EXPECT_EQ(runs(), "--automatic-update\n");

    // Each run is a new one once the last has ended.
    ASSERT_TRUE(system.run_update_task());
    EXPECT_TRUE(test::NamespacedSystemd::eventually(20s, [&] {
        return runs() == "--automatic-update\n--automatic-update\n" && state() == "inactive";
    })) << runs();
}

TEST_F(UpdateTaskUnderSystemd, ATaskSystemdCannotLoadOrWillNotStartIsNotRun) {
    LinuxUpdateSystem system(layout_);
    ASSERT_TRUE(system.register_update_task(viewer_));
    const fs::path unit = systemd_->unit_dir() / kService;
    const std::string registered = test::read_text_file(unit);

    struct Case {
        const char* what;
        std::string unit;
        bool opens;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a unit file systemd cannot load", "[Service]\nType=oneshot\n", false, "The Viewer's update task is missing"},
        {"a unit systemd will not start by hand",
         "[Unit]\nRefuseManualStart=yes\n" + registered.substr(registered.find('\n') + 1), true,
         "systemd did not start the Viewer's update task"},
    };
    for (const Case& c : cases) {
        test::write_text_file(unit, c.unit);
        ASSERT_TRUE(systemd_->systemctl({"daemon-reload"}).ok()) << c.what;
        EXPECT_EQ(static_cast<bool>(system.open_update_task()), c.opens) << c.what;
        const auto r = system.run_update_task();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        EXPECT_NE(r.error().cause(), nullptr) << c.what;
    }

    // Without systemd at the address, nothing can be found.
    LinuxLayout unreachable = layout_;
    unreachable.systemd_bus = "unix:path=" + (dir_ / "no-bus").string();
    const auto nobody = LinuxUpdateSystem(unreachable).run_update_task();
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(), "The Viewer's update task is missing");
    EXPECT_EQ(runs(), "");
}

// systemd reads the registered units as the task means them: the service's limit, the three
// triggers, and the sign-in timer that every user's manager wants.
TEST_F(UpdateTaskUnderSystemd, SystemdTakesTheUnitsTriggersAndLimit) {
    LinuxUpdateSystem system(layout_);
    ASSERT_TRUE(system.register_update_task(viewer_));
    // Registered, the daily timer runs at once; the boot timer waits for the next boot, the
    // sign-in timer for a sign-in.
    EXPECT_EQ(systemd_->property("velmora-viewer-update.timer", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("velmora-viewer-update-boot.timer", "ActiveState"), "inactive");
    EXPECT_EQ(systemd_->property("velmora-viewer-update-signin.timer", "ActiveState"), "inactive");
    EXPECT_EQ(state(), "inactive");
    EXPECT_EQ(systemd_->property(kService, "LoadState"), "loaded");
    EXPECT_EQ(systemd_->property(kService, "Type"), "oneshot");
    EXPECT_EQ(systemd_->property(kService, "User"), "root");
    EXPECT_EQ(systemd_->property(kService, "TimeoutStartUSec"), "1h");
    const std::string boot = systemd_->property("velmora-viewer-update-boot.timer", "TimersMonotonic");
    EXPECT_NE(boot.find("OnBootUSec=10min"), std::string::npos) << boot;
    const std::string daily = systemd_->property("velmora-viewer-update.timer", "TimersCalendar");
    EXPECT_NE(daily.find("OnCalendar=*-*-* 03:00:00"), std::string::npos) << daily;
    EXPECT_EQ(systemd_->property("velmora-viewer-update.timer", "RandomizedDelayUSec"), "2h");
    EXPECT_EQ(systemd_->property("velmora-viewer-update.timer", "Persistent"), "yes");
    const std::string signin = systemd_->property("velmora-viewer-update-signin.timer", "TimersMonotonic");
    EXPECT_NE(signin.find("OnActiveUSec=5min"), std::string::npos) << signin;
    EXPECT_EQ(systemd_->property("velmora-viewer-update-signin.timer", "RemainAfterElapse"), "no");
    for (const char* timer : {"velmora-viewer-update-boot.timer", "velmora-viewer-update.timer",
                              "velmora-viewer-update-signin.timer"})
        EXPECT_EQ(systemd_->property(timer, "Triggers"), kService) << timer;
    const std::string wants = systemd_->property("user@61001.service", "Wants");
    EXPECT_NE(wants.find("velmora-viewer-update-signin.timer"), std::string::npos) << wants;
    EXPECT_EQ(systemd_->property("velmora-viewer-update.timer", "UnitFileState"), "enabled");
    EXPECT_EQ(systemd_->property("velmora-viewer-update-boot.timer", "UnitFileState"), "enabled");

    // Removed, nothing of it is left for systemd; a drop-in folder of another's stays.
    test::write_text_file(systemd_->unit_dir() / "user@.service.d" / "other.conf", "[Unit]\n");
    ASSERT_TRUE(system.unregister_update_task());
    EXPECT_EQ(systemd_->property("velmora-viewer-update.timer", "ActiveState"), "inactive");
    for (const char* unit : {kService, "velmora-viewer-update-boot.timer", "velmora-viewer-update.timer",
                             "velmora-viewer-update-signin.timer"})
        EXPECT_EQ(systemd_->property(unit, "LoadState"), "not-found") << unit;
    EXPECT_EQ(systemd_->property("user@61001.service", "Wants").find("velmora-viewer-update"), std::string::npos);
    EXPECT_TRUE(fs::exists(systemd_->unit_dir() / "user@.service.d" / "other.conf"));
    EXPECT_TRUE(fs::is_empty(systemd_->unit_dir() / "timers.target.wants"));
}

// The units as written pass systemd's own check, the drop-in with user@.service.
TEST(UpdateTaskUnits, SystemdAnalyzeVerifiesTheRegisteredUnits) {
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempDir dir;
    LinuxLayout layout;
    layout.unit_folder = dir / "units";
    layout.polkit_rules = dir / "polkit";
    const fs::path viewer = dir / "Velmora Viewer" / "Velmora-Viewer";
    fs::create_directories(viewer.parent_path());
    test::write_text_file(viewer, "#!/bin/sh\n");
    fs::permissions(viewer, fs::perms::owner_all);
    ASSERT_TRUE(LinuxUpdateSystem(layout).register_update_task(viewer));
    std::vector<std::string> argv = {"env", "SYSTEMD_UNIT_PATH=" + layout.unit_folder.string() + ":",
                                     "/usr/bin/systemd-analyze", "verify"};
    for (const UnitFile& unit : update_task_units(viewer.string()))
        if (!fs::path(unit.path).has_parent_path()) argv.push_back((layout.unit_folder / unit.path).string());
    argv.push_back("user@61001.service");
    const auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velmora::desktop::automatic
