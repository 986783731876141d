/*
 * Runs the update install against a scripted agent that records each call, and once against a real
 * packagekitd on a private bus. Most tests call install_with_agent on their own thread and check
 * both the outcome and how far the call list got: application ID, busy, search, licences, restart
 * check, download, install. Tests of the deadline, of agent creation and of the check before any
 * agent exists go through install_windows_updates, which makes its agent from the services. That
 * worker can outlive the call, so whatever it shares with a test there is held by shared pointers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/power_jobs/packagekit_agent.hpp"
#include "host/power_jobs/windows_updates.hpp"
#include "platform/support/packagekit.hpp"
#include "support/machine_values.hpp"

namespace velmora::power_jobs {
namespace {

using Calls = std::vector<std::string>;

// An agent that answers from the test's script and records what it was asked.
struct ScriptedAgent final : UpdateAgent {
    // Shared, so that a test can hand in its own list and still read it once the agent is gone.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    Result<bool> busy_answer = false;
    Result<std::vector<AgentUpdate>> found = std::vector<AgentUpdate>{};
    Result<bool> restart_first = false;
    Status downloaded;
    // Empty by default, which fits no install of one or more updates: a result is expected for
    // each, so a test that reaches the install has to fill this in.
    Result<InstallResults> installed = InstallResults{};
    // Runs after the download is recorded and before its result is returned, so a test can change
    // the power, set the stop flag or block at exactly that point.
    std::function<void()> during_download;

    void set_client_application_id(std::string_view id) override { calls->push_back("client " + std::string(id)); }
    Result<bool> busy() override {
        calls->push_back("busy");
        return busy_answer;
    }
    Result<std::vector<AgentUpdate>> search() override {
        calls->push_back("search");
        return found;
    }
    Status accept_eula(const AgentUpdate& u) override {
        calls->push_back("eula " + u.handle);
        return {};
    }
    Result<bool> reboot_required_before_install() override {
        calls->push_back("restart first?");
        return restart_first;
    }
    Status download(std::span<const AgentUpdate> u) override {
        calls->push_back("download " + std::to_string(u.size()));
        if (during_download) during_download();
        return downloaded;
    }
    Result<InstallResults> install(std::span<const AgentUpdate> u) override {
        calls->push_back("install " + std::to_string(u.size()));
        return installed;
    }
};

// A plain update that the install accepts as it is. Tests change one field to have it excluded or
// its licence accepted, and the title is what shows up in the outcome lists.
AgentUpdate update(std::string handle) {
    AgentUpdate u;
    u.handle = handle;
    u.title = "Update " + handle;
    return u;
}

// Results are matched to updates by position, so n has to equal the number of updates that reach
// the install.
InstallResults all_succeeded(std::size_t n, bool reboot = true) {
    return InstallResults{reboot, std::vector<UpdateResult>(n, UpdateResult{kResultSucceeded, 0})};
}

// A use_wu_server of 0 leaves the registry value out altogether instead of storing a zero. The
// agent maker is not set here; tests that go through install_windows_updates add their own.
InstallServices services_on(PowerStatus power, std::uint32_t use_wu_server = 0) {
    auto values = std::make_shared<testing::MachineValues>();
    if (use_wu_server != 0)
        values->dwords[{"SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", "UseWUServer"}] = use_wu_server;
    InstallServices s;
    s.power_status = [power]() -> Result<PowerStatus> { return power; };
    s.settings = values;
    return s;
}

// Runs on the calling thread with a stop flag that stays false, so the recorded calls can be read
// as soon as it returns.
Result<InstallOutcome> run(ScriptedAgent& agent, const InstallServices& services = services_on({true, 100})) {
    std::atomic<bool> stop{false};
    return install_with_agent(agent, stop, services);
}

// The install is refused only when the PC is known to be off mains power and its charge is known
// to be below 40: 39 is refused, 40 is not, and 10 on mains is not. If either value is unknown,
// the install goes ahead.
TEST(WindowsUpdates, BatteryRule) {
    struct Case {
        PowerStatus power;
        bool refused;
    };
    const Case cases[] = {
        {{false, 39}, true},  {{false, 40}, false},          {{true, 10}, false},
        {{false, std::nullopt}, false}, {{std::nullopt, 5}, false}, {{false, 0}, true},
    };
    for (const Case& c : cases) {
        auto checked = check_battery(c.power);
        // An unknown charge prints as 255 in the failure message, a number no real percentage can
        // have.
        EXPECT_EQ(!checked, c.refused) << int(c.power.battery_percent.value_or(255));
        if (!checked) {
            EXPECT_EQ(checked.error().message(), kBatteryLow);
        }
    }
}

// The battery is checked before make_agent is called, so the flag stays false.
TEST(WindowsUpdates, OnLowBatteryNoThreadIsStarted) {
    auto services = std::make_shared<InstallServices>(services_on({false, 39}));
    bool made = false;
    services->make_agent = [&made]() -> Result<std::unique_ptr<UpdateAgent>> {
        made = true;
        return std::make_unique<ScriptedAgent>();
    };
    auto out = install_windows_updates(services);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kBatteryLow);
    EXPECT_FALSE(made);
}

// The application ID is set before the first question to the agent. A busy installer then ends the
// run, so the list has no search in it.
TEST(WindowsUpdates, BusyInstallerRefusesBeforeAnySearch) {
    ScriptedAgent agent;
    agent.busy_answer = true;
    auto out = run(agent);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kAlreadyInstalling);
    EXPECT_EQ(*agent.calls, (Calls{"client Velmora Host", "busy"}));
}

// Of six updates found, three are dropped: one that may ask for input, one marked browse-only and
// one set apart by its categories. That is why the download and install each get 3. Only the
// update with an unaccepted licence gets an "eula" call, and it comes before the download. Success
// with errors counts as installed, and line breaks and runs of spaces in a title become single
// spaces.
TEST(WindowsUpdates, ExclusionsLicencesAndResults) {
    ScriptedAgent agent;
    AgentUpdate asks = update("asks");
    asks.can_request_user_input = true;
    AgentUpdate browse = update("browse");
    browse.browse_only = true;
    AgentUpdate category = update("category");
    category.categories = {"0fa1201d-4330-4fa8-8ae9-b877473b6441", "3689BDC8-B205-4AF4-8D4A-A63924C5E9D5"};
    AgentUpdate licence = update("licence");
    licence.eula_accepted = false;
    licence.title = "Licensed\r\n  update\t";
    AgentUpdate fails = update("fails");
    AgentUpdate partly = update("partly");
    agent.found = std::vector<AgentUpdate>{asks, browse, category, licence, fails, partly};
    // In the order of the updates that remain: licence, fails, partly. Results lined up with the
    // unfiltered list would be credited to the wrong titles.
    agent.installed = InstallResults{true,
                                     {{kResultSucceeded, 0}, {kResultFailed, 0x80240022u}, {kResultSucceededWithErrors, 1}}};
    auto out = run(agent, services_on({true, 100}, 1));
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->installed, (std::vector<std::string>{"Licensed update", "Update partly"}));
    EXPECT_EQ(out->failed, (std::vector<std::string>{"Update fails (error 0x80240022)"}));
    EXPECT_EQ(out->summary, "2 update(s) installed, 1 failed; managed by WSUS");
    EXPECT_TRUE(out->reboot_required);
    EXPECT_EQ(*agent.calls, (Calls{"client Velmora Host", "busy", "search", "eula licence", "restart first?",
                                   "download 3", "install 3"}));
}

// The list is capped at 50 entries, but the summary counts all 60, so the two must not be derived
// from each other. A title of 400 characters is cut to 300.
TEST(WindowsUpdates, SixtyUpdatesListFiftyAndCountAll) {
    ScriptedAgent agent;
    std::vector<AgentUpdate> found;
    for (int i = 0; i < 60; ++i) found.push_back(update(std::to_string(i)));
    found[0].title = std::string(400, 'x');
    agent.found = found;
    agent.installed = all_succeeded(60, false);
    auto out = run(agent);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->summary, "60 update(s) installed, 0 failed");
    ASSERT_EQ(out->installed.size(), 50u);
    EXPECT_EQ(out->installed[0], std::string(300, 'x'));
    EXPECT_EQ(out->installed[49], "Update 49");
    EXPECT_FALSE(out->reboot_required);
}

// The error code is padded to eight digits, so 0x5 reads 0x00000005, and a failure with code 0 is
// still listed. A result of 5 counts as failed too. When each update fails, the run still returns
// an outcome and not an error. UseWUServer is 2 here and the summary has no WSUS note, which
// appears when the value is 1.
TEST(WindowsUpdates, FailedEntriesKeepEightHexDigits) {
    ScriptedAgent agent;
    agent.found = std::vector<AgentUpdate>{update("a"), update("b"), update("c")};
    agent.installed = InstallResults{false, {{kResultFailed, 0x5}, {5, 0xFFFFFFFFu}, {kResultFailed, 0}}};
    auto out = run(agent, services_on({true, 100}, 2));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->installed.empty());
    EXPECT_EQ(out->failed, (std::vector<std::string>{"Update a (error 0x00000005)", "Update b (error 0xFFFFFFFF)",
                                                     "Update c (error 0x00000000)"}));
    EXPECT_EQ(out->summary, "0 update(s) installed, 3 failed");
}

// When the exclusions leave nothing, the run succeeds with an empty outcome and stops after the
// search, without asking about a restart. The WSUS note is still added to the summary.
TEST(WindowsUpdates, NothingToInstallAndRestartFirst) {
    ScriptedAgent none;
    AgentUpdate asks = update("asks");
    asks.can_request_user_input = true;
    none.found = std::vector<AgentUpdate>{asks};
    auto out = run(none, services_on({true, 100}, 1));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (InstallOutcome{{}, {}, "No updates to install; managed by WSUS", false}));
    EXPECT_EQ(none.calls->back(), "search");

    // A restart that is due beforehand is no error either: nothing is downloaded, reboot_required
    // is true, and the caller can restart. The summary is the fixed text alone, without the WSUS
    // note, although UseWUServer is 1.
    ScriptedAgent first;
    first.found = std::vector<AgentUpdate>{update("a")};
    first.restart_first = true;
    out = run(first, services_on({true, 100}, 1));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (InstallOutcome{{}, {}, std::string(kRestartFirst), true}));
    EXPECT_EQ(first.calls->back(), "restart first?");
}

// A search or download that failed is never "nothing to install".
TEST(WindowsUpdates, FailedStepsKeepTheirTextsAndCauses) {
    // Search, download and install failures are reported under fixed texts, while errors from the
    // busy and restart checks keep their own message. Too few results is also an error, because an
    // update without one could be listed neither as installed nor as failed.
    struct Case {
        const char* name;
        std::function<void(ScriptedAgent&)> script;
        std::string_view text;
    };
    const Case cases[] = {
        {"search", [](ScriptedAgent& a) { a.found = fail("Transaction cancelled"); }, kCouldNotSearch},
        {"download", [](ScriptedAgent& a) { a.downloaded = fail("Transaction failed"); }, kCouldNotDownload},
        {"install", [](ScriptedAgent& a) { a.installed = fail("Transaction failed"); }, kCouldNotInstall},
        {"busy", [](ScriptedAgent& a) { a.busy_answer = fail("bus gone"); }, "bus gone"},
        {"restart check", [](ScriptedAgent& a) { a.restart_first = fail("no answer"); }, "no answer"},
        {"short results", [](ScriptedAgent& a) { a.installed = InstallResults{}; },
         "Windows Update gave no result for every update"},
    };
    for (const Case& c : cases) {
        ScriptedAgent agent;
        // A run that would succeed is set up first, and the row's script then breaks a single step
        // of it.
        agent.found = std::vector<AgentUpdate>{update("a")};
        agent.installed = all_succeeded(1);
        c.script(agent);
        auto out = run(agent);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message(), c.text) << c.name;
    }
}

// The power starts at mains and 100 percent and drops to battery and 20 while the download runs. A
// check made only at the start would miss this, and "download 1" as the last call shows that the
// install was not begun.
TEST(WindowsUpdates, BatteryCheckedAgainAfterTheDownload) {
    ScriptedAgent agent;
    agent.found = std::vector<AgentUpdate>{update("a")};
    PowerStatus power{true, 100};
    agent.during_download = [&power] { power = PowerStatus{false, 20}; };
    // The power given here is only a filler; the next line replaces it with a reader of the local
    // variable, so the hook's change is seen on the next check.
    InstallServices services = services_on({});
    services.power_status = [&power]() -> Result<PowerStatus> { return power; };
    std::atomic<bool> stop{false};
    auto out = install_with_agent(agent, stop, services);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kBatteryLow);
    EXPECT_EQ(agent.calls->back(), "download 1");
}

// The flag is set while the download runs. The download itself completes, and the flag is noticed
// before the install starts.
TEST(WindowsUpdates, StopFlagBetweenPhases) {
    ScriptedAgent agent;
    agent.found = std::vector<AgentUpdate>{update("a")};
    std::atomic<bool> stop{false};
    agent.during_download = [&stop] { stop = true; };
    auto out = install_with_agent(agent, stop, services_on({true, 100}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kInstallTooLong);
    EXPECT_EQ(agent.calls->back(), "download 1");

    // The flag is still set from the first half. The run goes as far as the restart check and
    // stops short of the download, so the flag is looked at just before each of the two long
    // phases.
    ScriptedAgent before;
    before.found = std::vector<AgentUpdate>{update("a")};
    out = install_with_agent(before, stop, services_on({true, 100}));
    ASSERT_FALSE(out);
    EXPECT_EQ(before.calls->back(), "restart first?");
}

// The limit passes while the download runs: the caller answers at once, and the thread stops
// after the download without installing.
TEST(WindowsUpdates, DeadlineDuringTheDownload) {
    // Held by shared pointers because the worker is still using it after install_windows_updates
    // has returned. open lets the download end; finished says that the worker has let go of its
    // agent.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool finished = false;
    };
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<Calls>();
    auto services = std::make_shared<InstallServices>(services_on({true, 100}));
    // Short enough to pass while the download is held at the gate, which opens only after the
    // timeout has been checked.
    services->time_limit = std::chrono::milliseconds(50);
    services->make_agent = [gate, calls]() -> Result<std::unique_ptr<UpdateAgent>> {
        auto agent = std::make_unique<ScriptedAgent>();
        // Replaces the agent's own list with the test's, which remains readable after the worker
        // has destroyed the agent.
        agent->calls = calls;
        agent->found = std::vector<AgentUpdate>{update("a")};
        // wait() rechecks open on each wake-up, so a spurious one cannot let the download through
        // early.
        agent->during_download = [gate] {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
        };
        // Passes each call on to the scripted agent and adds only a destructor that signals. The
        // test has no handle on the worker thread, so the end of the agent's life is its sign that
        // no more calls will come.
        struct Finishing final : UpdateAgent {
            std::unique_ptr<ScriptedAgent> inner;
            std::shared_ptr<Gate> gate;
            // The gate member is still alive here, since members are destroyed after the
            // destructor's body. Setting the flag under the mutex means the waiting test cannot
            // miss the change.
            ~Finishing() override {
                std::lock_guard lock(gate->m);
                gate->finished = true;
                gate->cv.notify_all();
            }
            void set_client_application_id(std::string_view id) override { inner->set_client_application_id(id); }
            Result<bool> busy() override { return inner->busy(); }
            Result<std::vector<AgentUpdate>> search() override { return inner->search(); }
            Status accept_eula(const AgentUpdate& u) override { return inner->accept_eula(u); }
            Result<bool> reboot_required_before_install() override { return inner->reboot_required_before_install(); }
            Status download(std::span<const AgentUpdate> u) override { return inner->download(u); }
            Result<InstallResults> install(std::span<const AgentUpdate> u) override { return inner->install(u); }
        };
        auto wrapped = std::make_unique<Finishing>();
        wrapped->inner = std::move(agent);
        wrapped->gate = gate;
        return wrapped;
    };
    auto out = install_windows_updates(services);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kInstallTooLong);
    {
        // wait_for releases the mutex while it waits, which the worker needs both to leave the
        // download and to set finished. The 30 seconds are only a ceiling; the wait ends as soon
        // as the agent is destroyed.
        std::unique_lock lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->finished; }));
    }
    // Read only after finished was seen under the mutex, so the worker's appends are complete and
    // visible. The list ends with the download: the late worker installed nothing.
    EXPECT_EQ(*calls, (Calls{"client Velmora Host", "busy", "search", "restart first?", "download 1"}));
}

// The maker's own error text comes back unchanged, with no fixed text put in its place.
TEST(WindowsUpdates, AgentThatCannotBeMadeFailsTheInstall) {
    auto services = std::make_shared<InstallServices>(services_on({true, 100}));
    services->make_agent = []() -> Result<std::unique_ptr<UpdateAgent>> { return fail("no update service"); };
    auto out = install_windows_updates(services);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "no update service");
}

// packagekitd with its dummy backend on a private bus: its updates are installed and named.
TEST(WindowsUpdates, PackageKitsDummyBackendInstallsItsUpdates) {
    if (!std::filesystem::exists(testing::kPackageKit)) GTEST_SKIP() << "needs packagekitd (the Debian package packagekit)";
    if (::geteuid() != 0) GTEST_SKIP() << "the dummy backend installs only for root";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velmora-pk-install-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto socket = dir / "system.sock";
    const std::string address = "unix:path=" + socket.string();
    {
        // The bus comes first because polkitd and packagekitd both connect to its address. All
        // three are locals of this block, and the directory with their socket is removed only
        // after it ends.
        auto bus = testing::start_dbus(dir, "system", socket);
        ASSERT_TRUE(bus) << bus.error().chain();
        if (!std::filesystem::exists(testing::kPolkit)) GTEST_SKIP() << "needs polkitd (the Debian package polkitd)";
        auto polkit = testing::start_polkit(dir, address);
        ASSERT_TRUE(polkit) << polkit.error().chain();
        auto daemon = testing::start_packagekit(dir, address);
        ASSERT_TRUE(daemon) << daemon.error().chain();

        auto services = std::make_shared<InstallServices>(services_on({true, 100}));
        // The address and marker path are captured by value, so the maker does not depend on the
        // test's locals when it is called.
        services->make_agent = [address, marker = dir / "reboot-required"]() -> Result<std::unique_ptr<UpdateAgent>> {
            return packagekit_agent(PackageKitOptions{address, marker, std::chrono::seconds(120)});
        };
        auto out = install_windows_updates(services);
        ASSERT_TRUE(out) << out.error().chain();
        // Each entry is the package name followed by its version, in the order of the results.
        EXPECT_EQ(out->installed, (std::vector<std::string>{"powertop 1.8-1.fc8", "kernel 2.6.23-0.115.rc3.git1.fc8",
                                                             "gtkhtml2 2.19.1-4.fc8"}));
        EXPECT_TRUE(out->failed.empty());
        EXPECT_EQ(out->summary, "3 update(s) installed, 0 failed");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::power_jobs
