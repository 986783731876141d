// The Maintenance service's life on a manual clock: its tick and update pass spacing, a stop,
// a removed registration, the check of where it runs from, and the conditions of the move to
// the current names. The steps of the update pass, the move and the copy are scripted; the
// state folder, its sealed records, the relocation lock and the release verifier are real.

#include "host/maintenance/service_main.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include "engine/core/base64.hpp"
#include "engine/paths/paths.hpp"
#include "host/maintenance/update_policy.hpp"
#include "host/state/update_records.hpp"
#include "platform/os/account.hpp"
#include "support/async.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"
#include "support/recording_log.hpp"
#include "support/test_publisher.hpp"
#include "tests/host/update/release_keys.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relocation::RelocationPhase;
using update::TransactionPhase;

// The pid is given twice, by the scripted service status and by the health record. The move goes
// ahead when both name the same process, so a row changes one of them to break the match.
constexpr std::uint32_t kHostPid = 4242;
// The start of a move step's event. A failed update pass is logged with "Host maintenance: " and
// its message alone, so the longer prefix tells the two apart in the log.
const std::string kMoveEvent = "Host maintenance: the move to the Velmora names: ";

// The setup program of this version, made once per test program run.
const test::SignedProgram& setup_program() {
    // Both objects are function statics, made at the first call and kept to the end of the test
    // program. The publisher comes first because the program is made with it. The version 0.49.4
    // has to equal the one in the catalogue and the health records below, or the move would refuse
    // this program.
    static test::TestPublisher publisher;
    static const test::SignedProgram program = publisher.make("Velmora Host Setup", {0, 49, 4, 0});
    return program;
}

// The fixture's parts are open to the rows of the move's table.
class ServiceMainTest : public ::testing::Test {
public:
    // Every test gets its own tree with both installations in it. The modes are set with chmod
    // because those of created folders depend on the umask, and a program folder that others may
    // write to is refused by the run.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the Maintenance service runs as LocalSystem (root); these tests need root";
        ::chmod(dir_.path().c_str(), 0755);
        for (const char* folder : {"program-files", "program-data"}) {
            fs::create_directories(dir_ / folder);
            ::chmod((dir_ / folder).c_str(), 0755);
        }
        install_program(os::kCurrentNames);
        install_program(os::kFormerNames);
        // The default is the copy of the current names. A test that runs under the former names
        // has to set running_ as well as the names given to parts(), or the location check ends
        // the run before its first step.
        running_ = installed(os::kCurrentNames);
    }

    static fs::path program_folder(const os::InstallNames& names) {
        // The root comes from roots_, so this points into the test's folder for as long as the
        // fixture lives.
        return paths::program_files() / names.maintenance_folder;
    }
    static fs::path installed(const os::InstallNames& names) {
        return program_folder(names) / names.maintenance_program;
    }
    static void install_program(const os::InstallNames& names) {
        fs::create_directories(program_folder(names));
        ::chmod(program_folder(names).c_str(), 0755);
        // The content of the copy does not matter: the service runs inside the test process, and
        // the file gives the location check something to resolve. copy_file throws if the target
        // exists, which a fresh folder rules out.
        fs::copy_file("/usr/bin/true", installed(names));
        ::chmod(installed(names).c_str(), 0755);
    }
    fs::path state_folder() const { return dir_ / "program-data" / "VelmoraHost"; }
    // Seconds on the manual clock, not the real one. Health records are stamped with it, so their
    // age changes just when a test advances the clock.
    std::int64_t unix_now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
    }
    // Counts from the making of the fixture and goes on across several runs in one test. Later
    // runs therefore set stop_at_ and gone_at_ as elapsed() plus an offset.
    std::chrono::seconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - start_);
    }

    // The steps capture the fixture by pointer and read its members when they are called. A test
    // may thus change a scripted result after this call, but the parts must not outlive the
    // fixture. The names are the exception: they are copied here.
    MaintenanceParts parts(const os::InstallNames& names = os::kCurrentNames) {
        MaintenanceParts p;
        ServiceMachine& m = p.machine;
        m.names = names;
        m.state.keys = &keys_;
        m.state.clock = &clock_;
        m.require_local_system = [] { return os::require_local_system(); };
        m.running_program = [this]() -> Result<fs::path> { return running_; };
        m.safe_mode = [this] { return safe_mode_; };
        m.host_service_status = [this]() -> Result<platform::ServiceStatus> { return host_; };
        m.read_relocation_journal = [this]() -> Result<std::optional<relocation::Relocation>> { return relocation_; };
        // Counted because it is the trace the move step leaves even when there is no Host to move.
        m.remove_unused_new_install = [this]() -> Status {
            ++unused_removals_;
            return {};
        };
        m.lock.file = dir_ / "relocation.lock";
        m.trusted = release_keys_.keys();
        // One tick of the service without real waiting. The stop is looked at before the clock
        // moves, so with stop_at_ at 600 s the ticks up to 600 s are done in full and the run ends
        // with the clock still at 600 s.
        m.tick_pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            if (stop_at_ && elapsed() >= *stop_at_) {
                // A stop that comes during the wait: the wait itself would last on.
                token_.cancel();
                // An hour of real time. The run has to drop this wait when the token is cancelled;
                // if it waited for the pause to return, the test would hang here.
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(asio::use_awaitable);
            }
            clock_.advance(d);
            // A tick moves the clock by 60 s, while a health record older than 15 s stops the
            // move. Without this rewrite a Host that was ready at the start would look dead at the
            // first move step.
            if (host_alive_) {
                std::optional<std::string> hold;
                // Once the hold was acknowledged, later records carry the same nonce; a record
                // without it would take the acknowledgement back.
                if (!held_nonce_.empty()) hold = held_nonce_;
                EXPECT_TRUE(state::write_update_health(
                    storage(), {"0.49.4", kHostPid, static_cast<std::uint64_t>(unix_now()), hold}));
            }
            // The post suspends the coroutine once, so that other work on the executor gets its
            // turn although no real time passes.
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
        };
        // The clock advances whether or not the Host answers, so a wait for the acknowledgement
        // that is measured on this clock can run out. With acknowledge_hold_ off, that is how the
        // move comes to be skipped.
        m.hold_pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            clock_.advance(d);
            if (acknowledge_hold_) acknowledge();
            co_return;
        };
        m.clock = &clock_;
        m.pool = async::blocking_pool(threads_);
        m.log = &log_;

        ServiceSteps& s = p.steps;
        // Records how it was asked, then fails or answers whether the service is gone. With
        // gone_at_ unset the answer stays false, and with it set the answer turns true from that
        // moment on the clock.
        s.move_recovery_step = [this](bool quiet) -> Result<bool> {
            recoveries_.push_back(quiet);
            if (recovery_error_) return fail(*recovery_error_);
            return gone_at_ && elapsed() >= *gone_at_;
        };
        s.recover_update_transaction = [this](const state::HostStorage& storage) -> Status {
            calls_.push_back("recover " + storage.dir.filename().string());
            return recover_result_;
        };
        // Fails in every run on purpose: any test here that ends with success also shows that an
        // unwritten health record does not end the service.
        s.record_maintenance_health = [this](const state::HostStorage&) -> Status {
            calls_.push_back("health");
            return fail("the health record cannot be written");
        };
        s.check_and_install_update = [this](const state::HostStorage&) -> asio::awaitable<Status> {
            calls_.push_back("pass");
            // The start of the pass is noted before its length is added to the clock. With a
            // length of 500 s, the first pass is recorded at 60 s and ends at 560 s.
            passes_.push_back(elapsed());
            clock_.advance(pass_length_);
            // The stop arrives while the pass is still running, and the pass then returns its
            // result as usual.
            if (cancel_in_pass_) token_.cancel();
            co_return pass_result_;
        };
        // The client serves from files_, and what is not there answers as a 404. The size limit is
        // written into the call's text but not enforced here.
        s.release_client = [this](std::chrono::seconds limit) -> Result<ReleaseDownload> {
            calls_.push_back("client " + std::to_string(limit.count()));
            return ReleaseDownload([this](std::string path, std::uint64_t size) -> asio::awaitable<Result<Bytes>> {
                calls_.push_back("download " + path + " " + std::to_string(size));
                const auto found = files_.find(path);
                if (found == files_.end()) co_return fail("Update server returned HTTP 404");
                co_return found->second;
            });
        };
        s.stage_host_setup = [this](std::span<const std::uint8_t> bytes,
                                    std::span<const std::uint8_t> signature) -> Result<fs::path> {
            // This comparison takes the place of the publisher check. It accepts one signature,
            // that of setup_program(), whatever the program bytes are.
            if (!std::equal(signature.begin(), signature.end(), setup_program().signature.begin(),
                            setup_program().signature.end()))
                return fail("The program's signature is not the one published with it");
            // The staged file goes to the real private folder, so a test can look there afterwards
            // for anything left behind.
            auto folder = state::installer_private_folder(storage().services);
            if (!folder) return fail(std::move(folder.error()));
            const fs::path staged = *folder / "Velmora-Host-Setup.exe";
            test::write_text_file(staged, std::string(bytes.begin(), bytes.end()));
            ::chmod(staged.c_str(), 0700);
            return staged;
        };
        s.move_host_with_setup = [this](const fs::path& program, const std::string& nonce) -> Result<bool> {
            // The suffix is added when the nonce handed to the setup program is the one the Host
            // acknowledged. Tests look for the text with the suffix, so a move started with
            // another nonce does not count as a move.
            calls_.push_back("move " + program.filename().string() + (nonce == held_nonce_ ? " with the hold" : ""));
            return move_result_;
        };
        return p;
    }

    // Each run is one service start, with a token of its own.
    Status run(const MaintenanceParts& p) {
        // A cancelled token stays cancelled, so without a new one the second run of a test would
        // stop at once. The scripted steps read token_ through the fixture and so cancel the run
        // in progress.
        token_ = async::CancellationToken{};
        return testing::run_async(maintenance::run(token_, p));
    }

    // Opens the same state folder with the same keys and clock as the service under test, so each
    // can read the sealed records of the other.
    state::HostStorage storage() {
        state::Services services;
        services.keys = &keys_;
        services.clock = &clock_;
        auto opened = state::open_host_storage_for_service(services);
        EXPECT_TRUE(opened) << opened.error().chain();
        return *opened;
    }

    // The Host's answer to the hold, as its health record carries it.
    void acknowledge() {
        const auto s = storage();
        auto hold = state::read_update_hold(s.services, s.dir);
        // With no hold placed there is nothing to answer, and neither the health record nor the
        // remembered nonce changes.
        if (!hold || !*hold) return;
        held_nonce_ = (*hold)->nonce;
        EXPECT_TRUE(state::write_update_health(
            s, {"0.49.4", kHostPid, static_cast<std::uint64_t>(unix_now()), held_nonce_}));
    }

    // Every condition of the move met: a ready Host of this version, its releases served.
    void ready_for_move() {
        // May be called again in the same test: it renews the health record's time and puts the
        // right catalogue, program and signature back over changed ones. It does not clear files_,
        // so other entries stay until the test removes them.
        const auto s = storage();
        ASSERT_TRUE(state::write_update_health(s, {"0.49.4", kHostPid, static_cast<std::uint64_t>(unix_now()), {}}));
        const auto& setup = setup_program().program;
        files_[catalogue_path("0.49.4")] = signed_catalogue("0.49.4", setup);
        files_[host_setup_path("0.49.4")] = setup;
        files_[host_setup_path("0.49.4") + ".p7s"] = setup_program().signature;
    }
    // The digest and length of hostInstaller are taken from the given bytes, so a caller can
    // declare a program other than the one served, or another version, and still have a valid
    // signature. The pellwin entry fills its place in the payload; no test here serves a file for
    // it.
    Bytes signed_catalogue(std::string_view version, const test::Bytes& setup) const {
        const std::string digest = test::sha_of(setup);
        const std::string payload = R"({"product":"olvenar-packages","schema":1,"version":")" + std::string(version) +
                                    R"(","pellwin":{"sha256":")" + digest +
                                    R"(","length":10},"hostInstaller":{"sha256":")" + digest + R"(","length":)" +
                                    std::to_string(setup.size()) + "}}";
        // The envelope carries the payload in base64, while the signature is made from the payload
        // itself.
        const std::string text = json::to_text(update::Envelope{
            base64::encode(payload), std::nullopt,
            {{std::string(update::kReleaseKeyId), release_keys_.sign(update::ReleaseKind::Packages, payload)}}});
        return {text.begin(), text.end()};
    }

    // The setup program of another version, made once per test program run.
    static const Bytes& other_version_setup() {
        static test::TestPublisher publisher;
        static const test::SignedProgram program = publisher.make("Velmora Host Setup", {0, 49, 5, 0});
        return program.program;
    }
    void write_policy(std::string_view text) {
        // The policy lies in the Host's state folder, which storage() opens first, and gets mode
        // 0600 so that it is closed to others like the rest of the state.
        const fs::path file = storage().dir / kUpdatePolicyFile;
        test::write_text_file(file, text);
        ::chmod(file.c_str(), 0600);
    }
    // Another process's hold of the relocation lock: a second open of its file.
    void hold_lock_elsewhere() {
        // flock belongs to the open file description, not to the process. A second open of the
        // file therefore conflicts with the service's own attempt as another process would, and no
        // child process is needed.
        other_lock_ = ::open((dir_ / "relocation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(other_lock_, 0);
        ASSERT_EQ(::flock(other_lock_, LOCK_EX | LOCK_NB), 0);
    }
    void release_lock_elsewhere() {
        // Closing the descriptor gives up the flock. The reset to -1 makes a second call harmless,
        // which matters because check(), the table's loop and TearDown all call this.
        if (other_lock_ >= 0) ::close(other_lock_);
        other_lock_ = -1;
    }
    void TearDown() override { release_lock_elsewhere(); }

    // Calls the move's decision directly, without the service loop, so a row sees the returned
    // value or error itself and not its log line.
    Result<bool> move(const MaintenanceParts& p) {
        return testing::run_async(move_to_current_names(p, storage()));
    }

    test::TempDir dir_;
    // Members are made in this order and destroyed in reverse: the roots need the folder's path,
    // and start_ below needs the clock.
    paths::ScopedRoots roots_{dir_.path()};
    test::MemoryKeyStore keys_{0};
    ManualClock clock_;
    const std::chrono::steady_clock::time_point start_ = clock_.steady_now();
    asio::thread_pool threads_{1};
    testing::RecordingLog log_;
    update::testkit::ReleaseKeys release_keys_;
    async::CancellationToken token_;

    fs::path running_;
    bool safe_mode_ = false;
    Result<platform::ServiceStatus> host_ = platform::ServiceStatus{platform::ServiceState::running, kHostPid};
    std::optional<relocation::Relocation> relocation_;
    std::map<std::string, Bytes> files_;
    bool acknowledge_hold_ = true;
    bool host_alive_ = false;  // the Host rewrites its health record every tick
    std::string held_nonce_;
    // The answer of a setup program that ran: true means that this service is gone and the run
    // should end, false that it goes on.
    Result<bool> move_result_ = false;
    Status recover_result_;
    Status pass_result_;
    std::chrono::seconds pass_length_{0};
    bool cancel_in_pass_ = false;
    std::optional<std::chrono::seconds> stop_at_;
    std::optional<std::chrono::seconds> gone_at_;
    std::optional<std::string> recovery_error_;

    int other_lock_ = -1;
    int unused_removals_ = 0;
    std::vector<bool> recoveries_;
    std::vector<std::string> calls_;
    std::vector<std::chrono::seconds> passes_;
};

// With passes of 500 s the next one is due 3600 s after the end of the last: 60 s, then 560 + 3600
// = 4160 s, then 4660 + 3600 = 8260 s. A fourth would come at 12360 s, past the stop at 10800 s.
TEST_F(ServiceMainTest, PassesComeOneTickAfterStartThenAnHourAfterEachEnds) {
    pass_length_ = 500s;
    pass_result_ = fail("Update server returned HTTP 503", Error("the origin is busy"));
    stop_at_ = 3 * 3600s;
    const auto p = parts();
    ASSERT_TRUE(run(p));
    EXPECT_EQ(passes_, (std::vector<std::chrono::seconds>{60s, 60s + 500s + 3600s, 60s + 2 * (500s + 3600s)}));
    // A failed pass writes its own message alone; the health record's error is ignored.
    EXPECT_EQ(log_.lines, std::vector<std::string>(3, "Host maintenance: Update server returned HTTP 503"));
    // Start and every pass ask with quiet off, the 59 ticks between with quiet on.
    ASSERT_GE(recoveries_.size(), 62u);
    std::vector<bool> expected{false, false};
    // The first pass ends at 560 s, so the idle ticks run from 620 s to 4100 s, which is 59 of
    // them. The tick at 4160 s starts the second pass and asks with quiet off again.
    expected.insert(expected.end(), 59, true);
    expected.push_back(false);
    EXPECT_EQ(std::vector<bool>(recoveries_.begin(), recoveries_.begin() + 62), expected);
    EXPECT_EQ(calls_[0], "recover VelmoraHost");
    EXPECT_EQ(calls_[1], "health");
}

// What an update left (an end that could not be written, a hold) waits a tick, not an hour: it
// is settled every tick, and a failure to is told with the next pass, not every minute.
TEST_F(ServiceMainTest, WhatAnUpdateLeftIsSettledEveryTickAndItsFailureToldWithThePass) {
    // Passes of no length start at 60 s and 3660 s, so a stop at 3720 s leaves room for two of
    // them and one tick more.
    stop_at_ = 3600s + 120s;
    auto p = parts();
    std::vector<std::chrono::seconds> settles;
    p.steps.settle_update = [&](const state::HostStorage&) -> asio::awaitable<Status> {
        settles.push_back(elapsed());
        co_return Status(fail("the disk is full"));
    };
    ASSERT_TRUE(run(p));
    std::vector<std::chrono::seconds> every_tick;
    // The last tick counts too: the pause that ends at 3720 s is followed by a settle, and the
    // stop comes at the pause after it.
    for (auto at = 60s; at <= 3600s + 120s; at += 60s) every_tick.push_back(at);
    EXPECT_EQ(settles, every_tick);
    // Settling failed at all 62 ticks but is told twice, with the passes at 60 s and 3660 s.
    EXPECT_EQ(std::count(log_.lines.begin(), log_.lines.end(), "Host maintenance: the disk is full"), 2);
}

TEST_F(ServiceMainTest, AStopDuringTheWaitEndsWithSuccess) {
    stop_at_ = 600s;
    const auto p = parts();
    ASSERT_TRUE(run(p));
    EXPECT_EQ(elapsed(), 600s);
    EXPECT_EQ(passes_.size(), 1u);
    EXPECT_EQ(recoveries_.size(), 11u);  // start, the pass's tick and nine idle ticks
}

// Cancelling the token does not cut a pass short. The recovery step was asked at the start and at
// the tick of the pass, and the run ends at the wait that follows.
TEST_F(ServiceMainTest, AStopDuringAPassTakesEffectAtTheNextWait) {
    cancel_in_pass_ = true;
    running_ = installed(os::kFormerNames);
    const auto p = parts(os::kFormerNames);
    ASSERT_TRUE(run(p));
    EXPECT_EQ(passes_.size(), 1u);
    EXPECT_EQ(recoveries_.size(), 2u);
    // The move step still ran after the pass: its policy read found no Host to move.
    EXPECT_EQ(unused_removals_, 1);
}

// The answer is looked at at the start and then at every tick, before the pass. Gone at 60 s thus
// ends the run at 60 s without a pass, and gone at 1000 s is noticed at 1020 s, the 17th tick,
// after the one pass at 60 s.
TEST_F(ServiceMainTest, ARemovedRegistrationEndsTheServiceWithinATick) {
    const struct {
        std::chrono::seconds gone;
        std::chrono::seconds ended;
        std::size_t passes;
    } rows[] = {{0s, 0s, 0}, {30s, 60s, 0}, {60s, 60s, 0}, {1000s, 1020s, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.gone.count());
        const auto began = clock_.steady_now();
        // The clock is not set back between rows, so the moment is taken from where the last row
        // left it.
        gone_at_ = elapsed() + row.gone;
        passes_.clear();
        ASSERT_TRUE(run(parts()));
        EXPECT_EQ(clock_.steady_now() - began, row.ended);
        EXPECT_EQ(passes_.size(), row.passes);
    }
}

// A failure of either start step is returned by run() itself and not logged there. The first
// result is cleared before the second half, so that the run can fail at the recovery step instead.
TEST_F(ServiceMainTest, FailuresOfTheStartEndTheRun) {
    recover_result_ = fail("Update recovery remains incomplete");
    auto ended = run(parts());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Update recovery remains incomplete");
    EXPECT_TRUE(passes_.empty());

    recover_result_ = {};
    recovery_error_ = "the move recovery thread failed";
    ended = run(parts());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "the move recovery thread failed");
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ServiceMainTest, OnlyTheInstalledProgramRunsTheService) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(installed(os::kCurrentNames), elsewhere / "Velmora-Maintenance");
    // The running path is resolved before it is compared: a link to the installed program and a
    // path with ".." in it are accepted, while a true copy in another folder is not.
    fs::create_symlink(installed(os::kCurrentNames), elsewhere / "link");
    const struct {
        fs::path running;
        std::string outcome;
    } rows[] = {
        {elsewhere / "Velmora-Maintenance", std::string(kNotInstalledLocation)},
        {installed(os::kFormerNames), std::string(kNotInstalledLocation)},
        {elsewhere / "missing", "No such file or directory"},
        {elsewhere / "link", "ok"},
        {program_folder(os::kCurrentNames) / ".." / "Velmora Maintenance" / "Velmora-Maintenance", "ok"},
    };
    // The service counts as gone from the start, so an accepted run ends after its first recovery
    // step. One recorded recovery therefore means that the location check was passed.
    gone_at_ = 0s;
    // The refused rows have to stay ahead of the accepted ones. They check that the state folder
    // does not exist, and an accepted run may have opened it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.running.string());
        running_ = row.running;
        recoveries_.clear();
        const auto ended = run(parts());
        if (row.outcome == "ok") {
            EXPECT_TRUE(ended) << ended.error().chain();
            EXPECT_EQ(recoveries_.size(), 1u);
        } else {
            ASSERT_FALSE(ended);
            EXPECT_NE(ended.error().chain().find(row.outcome), std::string::npos) << ended.error().chain();
            EXPECT_TRUE(recoveries_.empty());
            EXPECT_FALSE(fs::exists(state_folder()));
        }
    }
}

// The program is in its right place here; the mode of its folder alone refuses the run, before any
// step and before the state folder is made.
TEST_F(ServiceMainTest, AProgramFolderOthersMayChangeIsRefused) {
    ::chmod(program_folder(os::kCurrentNames).c_str(), 0777);
    const auto ended = run(parts());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(recoveries_.empty());
    EXPECT_FALSE(fs::exists(state_folder()));
}

TEST_F(ServiceMainTest, TheMoveRunsOnlyUnderTheFormerNamesAfterEveryPass) {
    ready_for_move();
    host_alive_ = true;
    // The pass fails in every run of this test, which shows that the move step follows a failed
    // pass too.
    pass_result_ = fail("Host is not ready for an update");
    stop_at_ = 3600s;
    ASSERT_TRUE(run(parts()));
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "move Velmora-Host-Setup.exe with the hold"), 0);

    calls_.clear();
    log_.lines.clear();
    // Room for one pass, at 60 s into this run. The next would be due at 3660 s, so exactly one
    // move is expected.
    stop_at_ = elapsed() + 3600s;
    running_ = installed(os::kFormerNames);
    ASSERT_TRUE(run(parts(os::kFormerNames)));
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "move Velmora-Host-Setup.exe with the hold"), 1);
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host maintenance: Host is not ready for an update"});

    // A completed move whose answer is that this service is gone ends the run.
    move_result_ = true;
    calls_.clear();
    // No stop is set for this run: the move's answer is what ends it. If that answer were ignored,
    // the loop would go on and the test would not finish.
    stop_at_.reset();
    ASSERT_TRUE(run(parts(os::kFormerNames)));
    EXPECT_EQ(calls_.back(), "move Velmora-Host-Setup.exe with the hold");
}

TEST_F(ServiceMainTest, TheMoveStepsFailureIsItsEventWithEveryCause) {
    ready_for_move();
    // The payload has no version and no digests. The expected text names the signature, so the
    // signature is checked before the fields are read.
    const std::string payload = R"({"product":"olvenar-packages"})";
    const std::string forged = json::to_text(update::Envelope{
        base64::encode(payload), std::nullopt,
        {{std::string(update::kReleaseKeyId), release_keys_.sign_untrusted(update::ReleaseKind::Packages, payload)}}});
    files_[catalogue_path("0.49.4")] = Bytes(forged.begin(), forged.end());
    // Set before the first run but not reached there, because the forged catalogue ends the move
    // step earlier. It shows in the second run, after ready_for_move() has put the good catalogue
    // back.
    move_result_ = fail("The Host setup program failed", Error("exit code 1603"));
    host_alive_ = true;
    stop_at_ = 3600s;
    running_ = installed(os::kFormerNames);
    ASSERT_TRUE(run(parts(os::kFormerNames)));
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0],
              kMoveEvent + "No trusted signature verifies (tarnis-release-v2: ES256 signature does not verify)");

    ready_for_move();
    log_.lines.clear();
    stop_at_ = elapsed() + 3600s;
    ASSERT_TRUE(run(parts(os::kFormerNames)));
    // The event holds the whole chain, with the causes joined by ": ". A failed pass logs its
    // outer message alone.
    EXPECT_EQ(log_.lines, std::vector<std::string>{kMoveEvent + "The Host setup program failed: exit code 1603"});
}

// One row of the move's decision: what differs from a Host ready to be moved.
struct MoveRow {
    const char* name;
    std::function<void(ServiceMainTest&)> arrange;
    std::string outcome;  // "moved", "skipped" or the error's text
    // Whether the network is reached when the move does not run. A row that leaves this false also
    // demands that its condition is found before anything is downloaded.
    bool downloads = false;
};

class MoveDecision : public ServiceMainTest {
public:
    // Runs one row from a fully ready Host. The row's change comes after ready_for_move(), or that
    // call would overwrite it, and the order of checks below matters because the next row uses the
    // same folders and lock.
    void check(const MoveRow& row) {
        SCOPED_TRACE(row.name);
        calls_.clear();
        files_.clear();
        held_nonce_.clear();
        ready_for_move();
        row.arrange(*this);
        const auto p = parts(os::kFormerNames);
        const auto moved = move(p);
        const std::string outcome = !moved ? moved.error().message() : *moved ? "gone" : "not gone";
        // The returned value cannot tell a move from a skip: the scripted setup program answers
        // false, and so does a skipped move. The recorded call decides.
        const bool ran = std::count(calls_.begin(), calls_.end(), "move Velmora-Host-Setup.exe with the hold") == 1;
        EXPECT_EQ(ran ? "moved" : outcome == "not gone" ? "skipped" : outcome, row.outcome);
        const bool downloaded = std::any_of(calls_.begin(), calls_.end(),
                                            [](const std::string& c) { return c.starts_with("download"); });
        EXPECT_EQ(downloaded, row.downloads || ran);
        // Nothing of the move is left when it did not run: no hold, no staged program.
        const auto s = storage();
        // The scripted move leaves the hold where it is, so the test removes it; otherwise the
        // next row would start with an old hold in place.
        if (ran) {
            fs::remove(s.dir / state::kUpdateHoldFile);
        } else {
            EXPECT_FALSE(*state::read_update_hold(s.services, s.dir));
            EXPECT_FALSE(fs::exists(dir_ / "program-data" / "VelmoraSetup" / "Velmora-Host-Setup.exe"));
        }
        EXPECT_TRUE(log_.lines.empty());
        // The lock is free again whatever the outcome.
        release_lock_elsewhere();
        // No waiting: an empty result means that someone still holds the lock. The row's own
        // second holder is released just before, so what is left to find is a lock kept by the
        // move.
        auto lock = relocation::acquire_lock(std::chrono::nanoseconds::zero(), p.machine.lock);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock->has_value());
        // The move itself removes what it staged; the test does it in its place.
        state::remove_file_and_empty_dir(dir_ / "program-data" / "VelmoraSetup" / "Velmora-Host-Setup.exe");
        relocation_.reset();
    }
};

// All rows share one fixture, one state folder and one clock. Each row changes one condition, so a
// wrong outcome points to the check of that condition.
TEST_F(MoveDecision, Table) {
    auto journal = [](RelocationPhase phase, std::string version) {
        return [phase, version](ServiceMainTest& t) {
            t.relocation_ = relocation::Relocation{phase, version, "1", true, false, {}, {}, 0};
        };
    };
    auto update_journal = [](TransactionPhase phase) {
        return [phase](ServiceMainTest& t) {
            update::Transaction tx;
            tx.phase = phase;
            tx.nonce = "7";
            tx.previous_version = "0.49.3";
            EXPECT_TRUE(state::write_update_journal(t.storage(), tx));
        };
    };
    // The age is taken off the clock's present time. The limit includes its end: a record 15 s old
    // still moves the Host, one 16 s old does not.
    auto health = [](std::string version, std::uint32_t pid, std::int64_t age) {
        return [version, pid, age](ServiceMainTest& t) {
            EXPECT_TRUE(state::write_update_health(
                t.storage(), {version, pid, static_cast<std::uint64_t>(t.unix_now() - age), std::nullopt}));
        };
    };
    auto host = [](platform::ServiceState state, std::uint32_t pid) {
        return [state, pid](ServiceMainTest& t) {
            t.host_ = platform::ServiceStatus{state, pid};
        };
    };
    // An unmet condition is "skipped", which is no error; what cannot be read, or a download that
    // does not match its declaration, gives its error's text. In the broken policy the key and its
    // punctuation fill 20 characters, so the wrong value stands at column 21.
    const MoveRow rows[] = {
        {"a ready Host", [](ServiceMainTest&) {}, "moved"},
        {"automatic updates off", [](ServiceMainTest& t) { t.write_policy(R"({"automaticUpdates":false})"); },
         "skipped"},
        {"a broken policy", [](ServiceMainTest& t) { t.write_policy(R"({"automaticUpdates":1})"); },
         "invalid type: integer `1`, expected a boolean at line 1 column 21"},
        {"Safe Mode", [](ServiceMainTest& t) { t.safe_mode_ = true; }, "skipped"},
        {"the lock held elsewhere",
         [](ServiceMainTest& t) { t.hold_lock_elsewhere(); }, "skipped"},
        {"a finished move", journal(RelocationPhase::Finished, "0.49.4"), "moved"},
        {"this version's move rolled back", journal(RelocationPhase::RolledBack, "0.49.4"), "skipped"},
        {"another version's move rolled back", journal(RelocationPhase::RolledBack, "0.49.3"), "moved"},
        {"a move in progress", journal(RelocationPhase::Prepared, "0.49.4"), "skipped"},
        {"a committed move not yet finished", journal(RelocationPhase::Committed, "0.49.4"), "skipped"},
        {"no health record",
         [](ServiceMainTest& t) {
             fs::remove(t.storage().dir / state::kUpdateHealthFile);
         },
         "skipped"},
        {"a Host of another version", health("0.49.5", kHostPid, 0), "skipped"},
        {"an update in progress", update_journal(TransactionPhase::Verifying), "skipped"},
        {"an update rolled back", update_journal(TransactionPhase::RolledBack), "moved"},
        {"an update committed", update_journal(TransactionPhase::Committed), "moved"},
        {"the Host stopped", host(platform::ServiceState::stopped, 0), "skipped"},
        {"the Host running without a process", host(platform::ServiceState::running, 0), "skipped"},
        {"another Host process", host(platform::ServiceState::running, kHostPid + 1), "skipped"},
        {"a health record 16 s old", health("0.49.4", kHostPid, 16), "skipped"},
        {"a health record 15 s old", health("0.49.4", kHostPid, 15), "moved"},
        {"the service manager failing",
         [](ServiceMainTest& t) { t.host_ = fail("Access is denied"); }, "Access is denied"},
        {"no catalogue from either origin", [](ServiceMainTest& t) { t.files_.clear(); },
         "skipped", true},
        {"a catalogue of another version",
         [](ServiceMainTest& t) {
             t.files_[catalogue_path("0.49.4")] = t.signed_catalogue("0.49.5", setup_program().program);
         },
         "skipped", true},
        {"a setup program that is not the declared one",
         [](ServiceMainTest& t) {
             // The other bytes have the same length as the served program, so the length agrees
             // with the declaration and the SHA-256 is what refuses it.
             const auto other = test::pattern(setup_program().program.size());
             t.files_[catalogue_path("0.49.4")] = t.signed_catalogue("0.49.4", other);
         },
         "Update file length or SHA-256 differs from signed declaration", true},
        {"a setup program of another version",
         [](ServiceMainTest& t) {
             // Here the catalogue says 0.49.4 and its digest and length match the served file. The
             // version inside the program, 0.49.5, is what is left to refuse it.
             const auto& other = t.other_version_setup();
             t.files_[catalogue_path("0.49.4")] = t.signed_catalogue("0.49.4", other);
             t.files_[host_setup_path("0.49.4")] = other;
         },
         "Installer version 0.49.5 differs from the signed update 0.49.4", true},
        {"a setup program without its signature",
         [](ServiceMainTest& t) { t.files_.erase(host_setup_path("0.49.4") + ".p7s"); },
         "Update server returned HTTP 404", true},
        {"a hold the Host does not acknowledge",
         [](ServiceMainTest& t) { t.acknowledge_hold_ = false; }, "skipped", true},
    };
    for (const auto& row : rows) {
        // What a row may have changed is put back before the next one. check() renews the served
        // files, the nonce, the health record and the relocation journal; the rest is reset here.
        safe_mode_ = false;
        acknowledge_hold_ = true;
        host_ = platform::ServiceStatus{platform::ServiceState::running, kHostPid};
        // Removing a file that is not there is no error for fs::remove, so rows that wrote none of
        // these need no special case. An update journal left from one row would otherwise skip the
        // rows after it.
        fs::remove(storage().dir / kUpdatePolicyFile);
        fs::remove(storage().dir / state::kUpdateJournalFile);
        fs::remove(storage().dir / state::kUpdateHealthFile);
        release_lock_elsewhere();
        check(row);
    }
}

}  // namespace
}  // namespace velmora::maintenance
