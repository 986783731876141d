// The automatic update run against the development server, with a scripted machine: the Viewers
// open on it follow a timeline on a clock that moves only when the run sleeps, and the State it
// writes is kept in order. The setup program is a signed test program that records what it got.

#include "desktop/automatic/update_run.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "desktop/automatic/cleanup.hpp"
#include "platform/os/installer_folder.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/scoped_env.hpp"
#include "support/test_publisher.hpp"
#include "tests/desktop/automatic/automatic_fixtures.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::run_async;

constexpr std::uint32_t kBoot = 0xB007;
// The scripted machine reports this creation time for whatever process id it is asked about, so a
// record that holds it took the value from the UpdateSystem interface.
constexpr std::uint64_t kCreated = 133'000'000'000'000'000ULL;
constexpr std::string_view kNeedsRoot = "the installer's folder is given to root before the start";
const fs::path kInstalledViewer = "/opt/velmora/Velmora Viewer/Velmora-Viewer";

// A Viewer that the listing shows from `from` until before `until`, counted from the run's start.
struct Open {
    std::uint32_t pid = 0;
    std::uint32_t session = 0;
    seconds from{0};
    // The default lies far beyond the 900 seconds after which the run gives up, so an entry
    // without an end, such as {101, 3}, stays open for the whole run.
    seconds until{1'000'000};
};

// A scripted machine: the Viewers follow their timeline, the record and the launches are kept.
struct ScriptedMachine final : UpdateSystem {
    // The clock is kept by reference and must outlive the machine. The start is taken at
    // construction, so the timelines count from the moment the machine is made, whatever the clock
    // showed before.
    explicit ScriptedMachine(const ManualClock& clock) : clock(clock), start(clock.steady_now()) {}

    const ManualClock& clock;
    const std::chrono::steady_clock::time_point start;
    std::vector<Open> viewers;
    bool listing_fails = false;
    fs::path temp;
    // The current record, as read_state returns it. A test may set it directly to play another
    // program writing the record; such a change does not appear in the list of written States
    // below.
    std::optional<State> stored;
    std::vector<State> written;
    std::vector<std::uint32_t> launched;
    int folders_made = 0;

    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const State& s : written) out.push_back(s.state);
        return out;
    }

    Status require_local_system() override { return {}; }
    Status require_elevation() override { return {}; }
    bool process_is_running(std::uint32_t, std::optional<std::uint64_t>) override { return false; }
    std::optional<std::uint64_t> process_creation_time(std::uint32_t) override { return kCreated; }
    Result<std::vector<RunningViewer>> running_viewers() override {
        if (listing_fails) return fail("Cannot list the running programs");
        // A Viewer is listed from its first second up to, but not including, its last. With {100,
        // 7, 0 s, 3 s} and {101, 7, 3 s, 8 s}, the listing at exactly 3 s holds just 101, and at 8
        // s it is empty, so there is no gap and no overlap between the two.
        const auto at = clock.steady_now() - start;
        std::vector<RunningViewer> out;
        for (const Open& v : viewers)
            if (at >= v.from && at < v.until) out.push_back({v.pid, v.session});
        return out;
    }
    Result<fs::path> create_installer_folder(const fs::path& parent) override {
        // Counted before the attempt, so a folder that could not be made counts too. The folder
        // itself is a real one on disk, made by the platform's own function, which is why tests
        // that get this far need root.
        ++folders_made;
        return os::create_installer_folder(parent);
    }
    bool is_installed_viewer() override { return true; }
    Result<fs::path> installed_viewer_path() override { return kInstalledViewer; }
    std::optional<State> read_state() override { return stored; }
    Status write_state(const State& s) override {
        // Each write is added to the history and also replaces the current record, so tests can
        // check the order of the States as well as the last one.
        written.push_back(s);
        stored = s;
        return {};
    }
    void delete_state() override { stored.reset(); }
    std::optional<std::uint32_t> boot_id() override { return kBoot; }
    Status register_update_task(const fs::path&) override { return {}; }
    Status unregister_update_task() override { return {}; }
    Status open_update_task() override { return {}; }
    Status run_update_task() override { return {}; }
    Status launch_viewer_in_session(std::uint32_t session, const fs::path& viewer) override {
        // Runs inside the update run, so a launch with another path fails the test even where the
        // test looks at the session numbers alone.
        EXPECT_EQ(viewer, kInstalledViewer);
        launched.push_back(session);
        return {};
    }
    // The tests call the free function of the same name. A run that came back through this
    // interface would end with this error.
    Status run_update_once(asio::io_context&) override { return fail("not this way"); }
    fs::path temp_folder() override { return temp; }
};

// Stands in for sleeping: it moves the clock when awaited and ends without waiting, so a run that
// gives up after 900 seconds takes hardly any real time. The clock is passed by pointer because
// the coroutine must change the fixture's own clock, not a copy.
asio::awaitable<void> advance(ManualClock* clock, std::chrono::steady_clock::duration by) {
    clock->advance(by);
    co_return;
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Sorted because directory iteration has no fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

// The publisher, the release key and the signed setup program are made once and shared by the
// tests, which do not change them. The server, the temporary folder, the clock and the machine are
// new for each test, so a withdrawn feed or a damaged download cannot reach the next one.
class UpdateRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        publisher_ = std::make_unique<velmora::test::TestPublisher>();
        auto signer = devserver::ReleaseSigner::generate();
        ASSERT_TRUE(signer) << signer.error().chain();
        signer_ = std::make_unique<devserver::ReleaseSigner>(std::move(*signer));
        setup_ = std::make_unique<velmora::test::SignedProgram>(publisher_->make(
            "Velmora Viewer", {0, 50, 0, 0}, std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-setup"));
    }
    static void TearDownTestSuite() {
        publisher_.reset();
        signer_.reset();
        setup_.reset();
    }

    // The server has to be up before its origin can be entered in the source, and the source
    // accepts the key that signs the release published here. Each test thus begins with version
    // 0.50.0 on offer, unless it publishes or withdraws something itself.
    void SetUp() override {
        server_ = testing::start_devserver(testing::with_hooks());
        auto c = updates::release_client();
        ASSERT_TRUE(c) << c.error().chain();
        client_ = std::move(*c);
        source_.origins = {server_->origin()};
        const auto key = signer_->trusted_key();
        source_.keys = {{key.kind, std::string(key.key), std::string(key.id)}};
        fixtures::publish_viewer_release(*server_, *signer_, *setup_, "Faster");
        fresh_machine();
    }

    // Lets one test run several cases. The clock is not set back; the new machine takes the
    // present time as its start. If one case ends at 30 s, the next begins there, and its wait of
    // 900 s ends when the clock shows 930 s while elapsed() still gives 900. The server's settings
    // and on_start_ are kept.
    void fresh_machine() {
        machine_ = std::make_unique<ScriptedMachine>(clock_);
        machine_->temp = temp_.path();
        started_.clear();
        start_error_.reset();
    }

    // The run refers to the current machine and to this fixture, so it must be finished before
    // fresh_machine replaces the machine.
    UpdateRun run() {
        UpdateRun r{.system = *machine_, .releases = {source_, client_}, .ring = std::nullopt};
        r.publisher = publisher_->check();
        r.clock = &clock_;
        r.sleep = [this](std::chrono::steady_clock::duration by) { return advance(&clock_, by); };
        r.start_installer = [this](const fs::path& installer, const fs::path& scratch) -> Result<std::uint32_t> {
            // The call is noted first, so an attempt that then fails is still counted. The hook
            // runs before the process id is returned, which lets a test act as a setup program
            // that does its work before the run has learned its id.
            started_.emplace_back(installer, scratch);
            if (on_start_) on_start_();
            if (start_error_) return fail(*start_error_);
            return 4321;
        };
        return r;
    }

    // The one private folder the run left in the temporary folder.
    fs::path private_folder() const {
        const auto names = entries_of(temp_.path());
        EXPECT_EQ(names.size(), 1u);
        // The expectation above does not stop the test, so an empty folder must be handled here:
        // front() of an empty list is undefined.
        return names.empty() ? fs::path() : temp_ / names.front();
    }

    seconds elapsed() const { return std::chrono::duration_cast<seconds>(clock_.steady_now() - machine_->start); }

    static inline std::unique_ptr<velmora::test::TestPublisher> publisher_;
    static inline std::unique_ptr<devserver::ReleaseSigner> signer_;
    static inline std::unique_ptr<velmora::test::SignedProgram> setup_;
    std::unique_ptr<devserver::DevServer> server_;
    updates::ReleaseClient client_;
    updates::ReleaseSource source_;
    velmora::test::TempDir temp_;
    // Declared before the machine, which refers to it: members are destroyed in reverse order, so
    // the clock goes last.
    ManualClock clock_;
    std::unique_ptr<ScriptedMachine> machine_;
    std::vector<std::pair<fs::path, fs::path>> started_;
    std::function<void()> on_start_;
    std::optional<std::string> start_error_;
};

// Nobody else has a Viewer open: the real setup program starts at once, silently, with the private
// folder as its temporary folder, and the record names it.
TEST_F(UpdateRunTest, WithNoOtherViewerTheInstallerStartsAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const fs::path record = temp_ / "arguments";
    // The variables must be set before the run, since the setup program is started from this
    // process: where to write its record, which variables to include in it, and the file whose
    // appearance lets it go on.
    velmora::test::ScopedEnv record_env("VELMORA_TEST_SETUP_RECORD", record.string());
    velmora::test::ScopedEnv names_env("VELMORA_TEST_SETUP_ENVIRONMENT", "TEMP,TMP");
    const fs::path go = temp_ / "go";
    velmora::test::ScopedEnv hold_env("VELMORA_TEST_SETUP_HOLD", go.string());
    UpdateRun r = run();
    r.start_installer = {};  // the real start
    const auto ran = run_async(run_update_once(std::move(r)));
    ASSERT_TRUE(ran) << ran.error().chain();
    // "installing" is written twice: first without a process id, before the start, and again once
    // the id is known. The check of the fourth State below shows the first of the two.
    EXPECT_EQ(machine_->words(),
              (std::vector<std::string>{"checking", "downloading", "ready", "installing", "installing"}));
    // The clock moves only through the run's sleep, so zero means that it did not sleep at all.
    EXPECT_EQ(elapsed(), seconds(0));

    const State& s = *machine_->stored;
    ASSERT_TRUE(s.installer);
    EXPECT_EQ(s.version, "0.50.0");
    EXPECT_TRUE(s.relaunch.empty());
    EXPECT_EQ(s.installer_started, kCreated);
    EXPECT_EQ(s.installer_boot, kBoot);
    ASSERT_TRUE(s.scratch && s.staging);
    const fs::path scratch = *s.scratch;
    EXPECT_EQ(scratch.parent_path(), temp_.path());
    EXPECT_TRUE(scratch.filename().string().starts_with("Velmora-setup-"));
    EXPECT_EQ(fs::path(*s.staging).parent_path(), scratch);
    EXPECT_EQ(entries_of(*s.staging), std::vector<std::string>{"Velmora-0.50.0-setup.exe"});
    // "ready" and "installing" name the same folders; "downloading" only the private one.
    EXPECT_EQ(machine_->written[1].scratch, s.scratch);
    EXPECT_FALSE(machine_->written[1].staging);
    EXPECT_EQ(machine_->written[2].staging, s.staging);
    EXPECT_FALSE(machine_->written[3].installer);

    // The run does not wait for the setup program, so its record may come later. This waits in
    // real time, at most 1000 times 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(velmora::test::read_text_file(record),
              "/S\n/UPDATE\nTEMP=" + scratch.string() + "\nTMP=" + scratch.string() + "\n");
    // The recorded id is the setup program's, which holds until told to go.
    const fs::path exe = "/proc/" + std::to_string(*s.installer) + "/exe";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(exe, ec), fs::path(*s.staging) / "Velmora-0.50.0-setup.exe");
    velmora::test::write_text_file(go, "");
    // The link can no longer be read once the process has ended, which sets ec and stops the loop,
    // again after about 10 seconds at most. Waiting here keeps the program from still running when
    // its folder is removed. If the link was unreadable from the start, the loop is skipped.
    for (int i = 0; i < 1000 && !ec; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)fs::read_symlink(exe, ec);
    }
}

// The Viewers on the PC while the run waits, and what it does: start the installer once none is
// left, relaunching every session whose Viewer closed, or give up at 900 seconds.
TEST_F(UpdateRunTest, WaitsForTheOtherViewersAndRelaunchesTheClosedOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    struct Case {
        const char* name;
        std::vector<Open> viewers;
        bool installs;
        std::vector<std::uint32_t> relaunch;  // recorded for after the installer, or relaunched at once
        seconds ended;
    };
    // The second case expects session 3 although Viewer 101 is still open there, because 100
    // closed at 5 s. In the third, session 4 opens at 10 s, after the wait began, and is still
    // found; the result is {4, 5}, though 5 was seen first. In the fourth, two process ids of
    // session 7 give a single entry.
    const std::vector<Case> cases = {
        {"one in session 2 closing at 30 s", {{100, 2, seconds(0), seconds(30)}}, true, {2}, seconds(30)},
        {"two in session 3, one never closing",
         {{100, 3, seconds(0), seconds(5)}, {101, 3}},
         false,
         {3},
         seconds(900)},
        {"one that opens and closes during the wait",
         {{100, 5, seconds(0), seconds(40)}, {200, 4, seconds(10), seconds(20)}},
         true,
         {4, 5},
         seconds(40)},
        {"one in the same session reopened under another id",
         {{100, 7, seconds(0), seconds(3)}, {101, 7, seconds(3), seconds(8)}},
         true,
         {7},
         seconds(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_machine();
        machine_->viewers = c.viewers;

        const auto ran = run_async(run_update_once(run()));
        ASSERT_TRUE(ran) << ran.error().chain();
        // The run must notice the closing within the same second, so the interval between its
        // looks has to fit the ends at 8, 30 and 40 s.
        EXPECT_EQ(elapsed(), c.ended);
        if (c.installs) {
            EXPECT_EQ(machine_->words(),
                      (std::vector<std::string>{"checking", "downloading", "ready", "installing", "installing"}));
            EXPECT_EQ(machine_->stored->relaunch, c.relaunch);
            EXPECT_EQ(machine_->stored->installer, 4321u);
            // The run never starts a Viewer itself: the installed one does after the setup program.
            EXPECT_TRUE(machine_->launched.empty());
            ASSERT_EQ(started_.size(), 1u);
            EXPECT_EQ(started_[0].second, private_folder());
            // The start is only simulated, so nothing else removes the folder. Left behind, it
            // would break the next case, which expects either one entry or none in the temporary
            // folder.
            remove_tree(private_folder());
        } else {
            EXPECT_EQ(machine_->words(), (std::vector<std::string>{"checking", "downloading", "ready", "waiting"}));
            EXPECT_EQ(machine_->stored->detail, kViewerStayedOpen);
            EXPECT_EQ(machine_->stored->version, "0.50.0");
            // Those sessions were served at once, as the launches below show; leaving them in the
            // record would name them a second time.
            EXPECT_TRUE(machine_->stored->relaunch.empty());
            EXPECT_FALSE(machine_->stored->staging);
            // The Viewers that closed for the update get it back.
            EXPECT_EQ(machine_->launched, c.relaunch);
            EXPECT_TRUE(started_.empty());
            EXPECT_TRUE(fs::is_empty(temp_.path()));
        }
    }
}

// Every failure after the private folder exists leaves nothing on disk, and names its cause.
TEST_F(UpdateRunTest, AFailureRemovesBothFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        std::string last_word;
    };
    const std::vector<Case> cases = {
        {"the installer cannot start", [this] { start_error_ = "Exec format error"; },
         "The Viewer's installer did not start: Exec format error", "installing"},
        {"the Viewers cannot be listed", [this] { machine_->listing_fails = true; }, "Cannot list the running programs",
         "ready"},
        {"the download has a wrong byte",
         [this] {
             // Just the setup program's download is damaged. The feed is still read correctly, so
             // the run gets as far as "downloading". Nothing resets this setting between cases, so
             // the case has to stay last.
             devserver::ReleaseServing wrong;
             wrong.flip_byte = true;
             server_->releases().set_serving("/downloads/releases/0.50.0/Velmora-Viewer-Setup", wrong);
         },
         "", "downloading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_machine();
        // Must follow fresh_machine, which clears the start error and makes a machine whose
        // listing works; the other way round, the arranged failure would be lost.
        c.arrange();

        const auto ran = run_async(run_update_once(run()));
        ASSERT_FALSE(ran);
        if (!c.error.empty()) {
            EXPECT_EQ(ran.error().chain(), c.error);
        }
        EXPECT_FALSE(ran.error().message().empty());
        ASSERT_FALSE(machine_->written.empty());
        // A failed run writes no State for the failure: the record stays at the step it had
        // reached, such as "installing" when the start fails.
        EXPECT_EQ(machine_->written.back().state, c.last_word);
        // One folder was made, so the empty temporary folder checked next means that it was
        // removed, not that it never existed.
        EXPECT_EQ(machine_->folders_made, 1);
        EXPECT_TRUE(fs::is_empty(temp_.path()));
    }
}

// A setup program that finished and recorded "installed" before the run read the record back:
// its record stays as it wrote it.
TEST_F(UpdateRunTest, AnInstallerThatAlreadyRecordedItsEndIsNotOverwritten) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    State installed = State::make("installed", "0.50.0");
    // Sets the record without going through write_state, so "installed" is missing from the words
    // below. They end after the first "installing": the run found the other record and left out
    // its second write.
    on_start_ = [this, installed] { machine_->stored = installed; };
    const auto ran = run_async(run_update_once(run()));
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_EQ(machine_->words(), (std::vector<std::string>{"checking", "downloading", "ready", "installing"}));
    EXPECT_EQ(machine_->stored, installed);
    remove_tree(private_folder());
}

// A feed that is not newer: "current" with the running version, and no folder is made.
TEST_F(UpdateRunTest, AnEqualFeedVersionIsCurrent) {
    // Published over the 0.50.0 release from SetUp, with the version of the running build. Root is
    // not needed here, because the run ends before it makes a folder.
    const auto setup = publisher_->make("Velmora Viewer", {0, 49, 4, 0},
                                        std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-setup");
    fixtures::publish_viewer_release(*server_, *signer_, setup, "Same");

    const auto ran = run_async(run_update_once(run()));
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_EQ(machine_->words(), (std::vector<std::string>{"checking", "current"}));
    EXPECT_EQ(machine_->stored->version, "0.49.4");
    EXPECT_EQ(machine_->folders_made, 0);
    EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// The feed cannot be read: the run ends with its error after "checking", before any folder.
TEST_F(UpdateRunTest, AFeedErrorEndsTheRunBeforeAnyFolder) {
    server_->releases().withdraw(std::string(devserver::kViewerFeedPath));
    const auto ran = run_async(run_update_once(run()));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "The release server answered HTTP 404");
    // As with the later failures, no word is written for the error; it reaches the caller only
    // through the result.
    EXPECT_EQ(machine_->words(), std::vector<std::string>{"checking"});
    EXPECT_EQ(machine_->folders_made, 0);
}

TEST(RecordInstalled, KeepsTheFoldersAndTheInstallerOfThePreviousRecord) {
    ManualClock clock;
    ScriptedMachine machine(clock);
    State previous = State::make("installing", "0.49.4");
    // The sessions and the detail are filled in so that the checks below can tell that they were
    // cleared, while the folders and the three installer values must come through unchanged.
    previous.relaunch = {2, 5};
    previous.detail = "x";
    previous.staging = "/tmp/Velmora-setup-1-2/Velmora-update-abc";
    previous.scratch = "/tmp/Velmora-setup-1-2";
    previous.installer = 77;
    previous.installer_started = kCreated;
    previous.installer_boot = kBoot;
    // The machine holds no record of its own here, so what is kept can come only from the State
    // passed in.
    record_installed(machine, previous);
    ASSERT_EQ(machine.written.size(), 1u);
    const State& s = machine.written[0];
    EXPECT_EQ(s.state, "installed");
    EXPECT_EQ(s.version, "0.49.4");
    EXPECT_FALSE(s.detail);
    EXPECT_TRUE(s.relaunch.empty());
    EXPECT_EQ(s.staging, previous.staging);
    EXPECT_EQ(s.scratch, previous.scratch);
    EXPECT_EQ(s.installer, 77u);
    EXPECT_EQ(s.installer_started, kCreated);
    EXPECT_EQ(s.installer_boot, kBoot);
}

}  // namespace
}  // namespace velmora::desktop::automatic
