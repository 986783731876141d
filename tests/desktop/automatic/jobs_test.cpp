/*
 * Runs the jobs behind the four update switches through run_job against a scripted machine, so no
 * real task, session or installer is involved. A test sets the machine's answers, runs a job with
 * a switch and a launch mode, then compares the result with the changes the machine recorded. The
 * stored state carries over between runs on one object: a write replaces it, and the next run
 * reads it back. Cases that must not affect each other therefore build a new ScriptedSystem. The
 * folder cleanup is the exception to the scripting, as it deletes real folders below a temporary
 * directory.
 */
#include "desktop/automatic/jobs.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;
using runtime::LaunchMode;

// A scripted machine: every answer is a member, every change is recorded.
struct ScriptedSystem final : UpdateSystem {
    bool local_system = true;
    bool elevated = true;
    bool installed = true;
    bool installer_alive = false;
    std::optional<fs::path> viewer = fs::path("/opt/velmora/Velmora Viewer/Velmora-Viewer");
    std::optional<State> stored;
    // Empty means the machine cannot tell its boot, which is a different case from a boot that
    // differs from the recorded one.
    std::optional<std::uint32_t> boot;
    bool write_fails = false;
    bool task_fails = false;
    Status update_result;
    // Stays empty except in the cleanup test, which points it at a real directory.
    fs::path temp;

    int writes = 0;
    int updates = 0;
    int deletes = 0;
    // Sessions a launch was tried in, including a launch that failed.
    std::vector<std::uint32_t> launched;
    std::vector<fs::path> registered;
    int unregistered = 0;
    // Each process question with both of its arguments. An empty list shows that a job decided
    // without looking for the installer.
    std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> looked_for;

    Status require_local_system() override {
        return local_system ? Status{} : fail("This operation requires the installed LocalSystem service");
    }
    Status require_elevation() override {
        return elevated ? Status{} : fail("Administrator elevation is required by the Host installer");
    }
    // The answer ignores both arguments, so a job asking about the wrong process would still get
    // it. Tests check `looked_for` for that.
    bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) override {
        looked_for.emplace_back(pid, created);
        return installer_alive;
    }
    std::optional<std::uint64_t> process_creation_time(std::uint32_t) override { return std::nullopt; }
    Result<std::vector<RunningViewer>> running_viewers() override { return std::vector<RunningViewer>{}; }
    Result<fs::path> create_installer_folder(const fs::path&) override {
        return fail("Cannot create the installer's private folder");
    }
    bool is_installed_viewer() override { return installed; }
    Result<fs::path> installed_viewer_path() override {
        if (!viewer) return fail("The installed Viewer is missing");
        return *viewer;
    }
    std::optional<State> read_state() override { return stored; }
    // The attempt is counted before it can fail. A failed write thus gives writes == 1 while
    // `stored` keeps its old value.
    Status write_state(const State& s) override {
        ++writes;
        if (write_fails) return fail("Cannot record the automatic update's state");
        stored = s;
        return {};
    }
    void delete_state() override {
        ++deletes;
        stored.reset();
    }
    std::optional<std::uint32_t> boot_id() override { return boot; }
    // Fails before recording, so `registered` holds successful registrations only.
    Status register_update_task(const fs::path& v) override {
        if (task_fails) return fail("Task Scheduler refused the Viewer's update task");
        registered.push_back(v);
        return {};
    }
    Status unregister_update_task() override {
        if (task_fails) return fail("Task Scheduler refused the Viewer's update task");
        ++unregistered;
        return {};
    }
    Status open_update_task() override { return {}; }
    Status run_update_task() override { return {}; }
    // Session 2 is recorded and then refused, which lets a test with sessions 1, 2 and 3 show that
    // a failure in the middle does not end the loop.
    Status launch_viewer_in_session(std::uint32_t session, const fs::path&) override {
        launched.push_back(session);
        return session == 2 ? fail("That session is not signed in") : Status{};
    }
    Status run_update_once(boost::asio::io_context&) override {
        ++updates;
        return update_result;
    }
    fs::path temp_folder() override { return temp; }
};

// An update whose installer is process 4242, started at 777 during boot 0xA. Tests set `boot` to
// 0xA for the same boot or 0xB for a restart since.
State installer_running_state() {
    State s = State::make("installing", "0.50.0");
    s.installer = 4242;
    s.installer_started = 777;
    s.installer_boot = 0xA;
    return s;
}

TEST(AutomaticUpdateJob, RefusesWithoutLocalSystemOrOutsideTheInstalledViewer) {
    {
        // The state holds an installer that is not alive, so a run that got past the account check
        // would go on to update. The unchanged state and zero counters show it stopped earlier.
        ScriptedSystem sys;
        sys.local_system = false;
        sys.stored = installer_running_state();
        const State before = *sys.stored;
        EXPECT_FALSE(run_job("--automatic-update", LaunchMode::viewer, sys));
        EXPECT_EQ(sys.stored, before);
        EXPECT_EQ(sys.writes + sys.updates, 0);
    }
    // Each pair breaks one condition and keeps the other: the right mode from a copy that is not
    // installed, then the installed program in another mode. Both give the same message.
    for (auto [mode, installed] : {std::pair{LaunchMode::viewer, false}, std::pair{LaunchMode::pellwin, true}}) {
        ScriptedSystem sys;
        sys.installed = installed;
        const auto r = run_job("--automatic-update", mode, sys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kNotInstalledViewer);
        // The counters only go up, so a sum of zero means that neither a write nor an update took
        // place.
        EXPECT_EQ(sys.writes + sys.updates, 0);
    }
}

TEST(AutomaticUpdateJob, WaitsForARunningInstallerAndWritesTheWaitingTextOnce) {
    ScriptedSystem sys;
    sys.installer_alive = true;
    sys.boot = 0xA;
    sys.stored = installer_running_state();
    EXPECT_TRUE(run_job("--automatic-update", LaunchMode::viewer, sys));
    ASSERT_TRUE(sys.stored);
    EXPECT_EQ(sys.stored->detail,
              "Waiting for the previous Viewer installer (process 4242) to finish before updating again");
    EXPECT_EQ(sys.stored->state, "installing");
    EXPECT_EQ(sys.writes, 1);
    EXPECT_EQ(sys.updates, 0);
    ASSERT_EQ(sys.looked_for.size(), 1u);
    // The start time goes along with the process number because a system can give an ended
    // process's number to a new one.
    EXPECT_EQ(sys.looked_for[0], (std::pair<std::uint32_t, std::optional<std::uint64_t>>{4242, 777}));

    // The second run finds the text already there: nothing is written, still a success.
    EXPECT_TRUE(run_job("--automatic-update", LaunchMode::viewer, sys));
    // The counter covers both runs, so 1 means the second added nothing.
    EXPECT_EQ(sys.writes, 1);
    EXPECT_EQ(sys.updates, 0);

    // A failing write does not change the outcome.
    sys.stored->detail.reset();
    // With the detail cleared, the waiting text is no longer in the state, so this run has a
    // reason to write again and meets the failure.
    sys.write_fails = true;
    EXPECT_TRUE(run_job("--automatic-update", LaunchMode::viewer, sys));
    EXPECT_EQ(sys.updates, 0);
}

// Recorded boot 0xA against 0xB means a restart, so the installer cannot have survived and the
// scripted "alive" must not count. With an equal or unknown boot, the process lookup decides.
TEST(AutomaticUpdateJob, RunsTheUpdateAfterARestartOrOnceTheInstallerEnded) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> boot;
        bool alive;
        bool waits;
    } cases[] = {
        {"restarted since", 0xB, true, false},
        {"same boot, installer ended", 0xA, false, false},
        {"boot unknown, installer alive", std::nullopt, true, true},
        {"same boot, installer alive", 0xA, true, true},
    };
    for (const Case& c : cases) {
        ScriptedSystem sys;
        sys.boot = c.boot;
        sys.installer_alive = c.alive;
        sys.stored = installer_running_state();
        // Waiting is a success just as updating is, so the update counter is what tells the two
        // apart.
        EXPECT_TRUE(run_job("--automatic-update", LaunchMode::viewer, sys)) << c.name;
        EXPECT_EQ(sys.updates, c.waits ? 0 : 1) << c.name;
        // Only the restart case may skip the lookup. It is picked out by its name, so renaming it
        // in the table means changing this text too.
        EXPECT_EQ(sys.looked_for.empty(), std::string_view(c.name) == "restarted since") << c.name;
    }
}

TEST(AutomaticUpdateJob, AFailedRunRecordsItsErrorWithCauses) {
    ScriptedSystem sys;
    // The second argument is the cause. The recorded detail joins the two as "The download failed:
    // connection reset".
    sys.update_result = fail("The download failed", Error("connection reset"));
    EXPECT_FALSE(run_job("--automatic-update", LaunchMode::viewer, sys));
    ASSERT_TRUE(sys.stored);
    EXPECT_EQ(sys.stored->state, "failed");
    EXPECT_EQ(sys.stored->detail, "The download failed: connection reset");
    EXPECT_FALSE(sys.stored->version);

    // A write error is dropped; the run still fails.
    ScriptedSystem broken;
    broken.write_fails = true;
    broken.update_result = fail("The download failed");
    EXPECT_FALSE(run_job("--automatic-update", LaunchMode::viewer, broken));
    EXPECT_EQ(broken.writes, 1);
}

// Run as root, the cleanup removes the recorded update folders and nothing a link points to.
TEST(AutomaticUpdateJob, CleansEarlierFoldersWithoutFollowingLinks) {
    test::TempDir dir;
    ScriptedSystem sys;
    sys.temp = dir / "tmp";
    const fs::path precious = dir / "precious";
    fs::create_directories(precious);
    test::write_text_file(precious / "keep.txt", "keep");
    const fs::path setup = sys.temp / "Velmora-setup-1";
    // The staging folder lies inside the installer's folder, and the state below records that
    // outer folder as its scratch folder.
    const fs::path staging = setup / "Velmora-update-2";
    fs::create_directories(staging / "inner");
    fs::create_directory_symlink(precious, staging / "inner" / "link");
    // Its name and place fit an update folder, so a cleanup that went by pattern instead of by the
    // recorded paths would delete it.
    const fs::path scratch = sys.temp / "Velmora-update-3";
    fs::create_directories(scratch);
    State s = State::make("failed");
    s.staging = staging.string();
    s.scratch = setup.string();
    s.installer = 4242;  // not running: the folders are free to go
    sys.stored = s;
    EXPECT_TRUE(run_job("--automatic-update", LaunchMode::viewer, sys));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(setup));
    EXPECT_TRUE(fs::exists(scratch));  // not recorded
    EXPECT_EQ(test::read_text_file(precious / "keep.txt"), "keep");
    // Cleaning up is a step before the update and does not replace it.
    EXPECT_EQ(sys.updates, 1);
}

TEST(AutomaticUpdateFinishedJob, RelaunchesAndRecordsOnlyForThisVersionAsLocalSystem) {
    {
        ScriptedSystem sys;
        State s = State::make("installing", std::string(kViewerVersion));
        // Session 2 is the one the scripted machine refuses, placed between two that work.
        s.relaunch = {1, 2, 3};
        s.staging = "/tmp/Velmora-setup-8/Velmora-update-9";
        s.scratch = "/tmp/Velmora-setup-8";
        s.installer = 4242;
        s.installer_started = 777;
        s.installer_boot = 0xA;
        s.detail = "Waiting for the previous Viewer installer (process 4242) to finish before updating again";
        sys.stored = s;
        EXPECT_TRUE(run_job("--automatic-update-finished", LaunchMode::viewer, sys));
        EXPECT_EQ(sys.launched, (std::vector<std::uint32_t>{1, 2, 3}));  // session 2 failing stops nothing
        ASSERT_TRUE(sys.stored);
        EXPECT_EQ(sys.stored->state, "installed");
        EXPECT_EQ(sys.stored->version, kViewerVersion);
        // The installer and its folders stay recorded for the next run; relaunch and detail do not.
        State expected = State::make("installed", std::string(kViewerVersion));
        // Taken from the result itself, so the comparison below checks the other fields and leaves
        // this one out.
        expected.changed = sys.stored->changed;
        expected.staging = s.staging;
        expected.scratch = s.scratch;
        expected.installer = 4242;
        expected.installer_started = 777;
        expected.installer_boot = 0xA;
        EXPECT_EQ(sys.stored, expected);
    }
    // Each case spoils one condition for finishing an update. The job must then do nothing and
    // still report success.
    struct Case {
        const char* name;
        std::optional<State> stored;
        bool local_system;
        bool viewer_found;
    } cases[] = {
        {"another version", State::make("installing", "0.49.3"), true, true},
        {"not installing", State::make("failed", std::string(kViewerVersion)), true, true},
        {"no state", std::nullopt, true, true},
        {"not LocalSystem", State::make("installing", std::string(kViewerVersion)), false, true},
        {"no installed Viewer", State::make("installing", std::string(kViewerVersion)), true, false},
    };
    for (Case& c : cases) {
        ScriptedSystem sys;
        // Gives the job a session it could launch in. Without one, an empty `launched` would prove
        // nothing.
        if (c.stored) c.stored->relaunch = {5};
        sys.stored = c.stored;
        sys.local_system = c.local_system;
        if (!c.viewer_found) sys.viewer.reset();
        EXPECT_TRUE(run_job("--automatic-update-finished", LaunchMode::viewer, sys)) << c.name;
        EXPECT_EQ(sys.writes, 0) << c.name;
        EXPECT_TRUE(sys.launched.empty()) << c.name;
    }
}

TEST(UpdateTaskJobs, RegisterAndUnregisterNeedElevationAndTheInstalledViewer) {
    {
        ScriptedSystem sys;
        EXPECT_TRUE(run_job("--register-automatic-updates", LaunchMode::viewer, sys));
        // What gets registered is the path installed_viewer_path() answered.
        EXPECT_EQ(sys.registered, (std::vector<fs::path>{*sys.viewer}));
    }
    {
        ScriptedSystem sys;
        sys.installed = false;
        const auto r = run_job("--register-automatic-updates", LaunchMode::viewer, sys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kNotInstalledViewer);
        EXPECT_TRUE(sys.registered.empty());
    }
    // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
    // so without it the list would have no single element type to deduce.
    for (auto tweak : {+[](ScriptedSystem& s) { s.elevated = false; }, +[](ScriptedSystem& s) { s.viewer.reset(); },
                       +[](ScriptedSystem& s) { s.task_fails = true; }}) {
        ScriptedSystem sys;
        tweak(sys);
        EXPECT_FALSE(run_job("--register-automatic-updates", LaunchMode::viewer, sys));
        EXPECT_TRUE(sys.registered.empty());
    }
    {
        // Neither the launch mode nor the installed check may block removal, so both are set to
        // values that registering or updating would refuse.
        ScriptedSystem sys;
        sys.stored = State::make("installed", std::string(kViewerVersion));
        sys.installed = false;  // removal works from any copy
        EXPECT_TRUE(run_job("--unregister-automatic-updates", LaunchMode::pellwin, sys));
        EXPECT_EQ(sys.unregistered, 1);
        EXPECT_FALSE(sys.stored);
    }
    for (auto tweak : {+[](ScriptedSystem& s) { s.elevated = false; }, +[](ScriptedSystem& s) { s.task_fails = true; }}) {
        ScriptedSystem sys;
        sys.stored = State::make("installed");
        tweak(sys);
        EXPECT_FALSE(run_job("--unregister-automatic-updates", LaunchMode::viewer, sys));
        // The state may go only once the task is unregistered. A refused removal leaves the state
        // in place.
        EXPECT_EQ(sys.deletes, 0);
        EXPECT_TRUE(sys.stored);
    }
}

}  // namespace
}  // namespace velmora::desktop::automatic
