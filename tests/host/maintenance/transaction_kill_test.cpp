// The update transaction of an installed test Host (0.49.4 to 0.49.5) run by a child process
// standing in for the Maintenance service, with a kill point at one of its file calls, for every
// call in turn: a full disk from each write on, or a crash before each call followed by the next
// boot (the Host started again, then the recovery). Each must end with one version installed
// (both programs of it, each with its signature), the Host running that version and nothing of
// the transaction's temporary files left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "host/maintenance/placement.hpp"
#include "installed_update.hpp"
#include "support/kill_points.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::artifact_of;
using test_support::with_behaviour;
using update::TransactionPhase;

const test::SignedPrograms& signer() { return test::SignedPrograms::shared(); }

// One installation with an update staged, made by the test before each run.
struct Update {
    main::test_support::Installation install;
    test::Bytes old_service, new_service, old_status, new_status;
    platform::FileKeyStore keys;
    state::Services services;
    state::HostStorage storage;
    fs::path updates;
    update::Transaction t;

    Update() {
        const auto program = test::read_bytes(install.program());
        old_service = with_behaviour(program, "version 0.49.4\n");
        new_service = with_behaviour(program, "version 0.49.5\n");
        old_status = test::pattern(3000, 1);
        new_status = test::pattern(3100, 2);
        signer().write_signed(install.program(), old_service);
        signer().write_signed(install.folder() / "Velmora-Host", old_status);
        install.behave("health on\n");
        fs::create_directories(install.base() / "program-data");
        ::chmod((install.base() / "program-data").c_str(), 0755);
        services.keys = &keys;
        storage = *state::open_host_storage_for_service(services);
        updates = *updates_dir(storage.dir);
        signer().write_signed(updates / "Velmora-Service.next", new_service, 0700);
        signer().write_signed(updates / "Velmora-Service.previous", old_service, 0700);
        signer().write_signed(updates / "Velmora-Host.next", new_status, 0700);
        signer().write_signed(updates / "Velmora-Host.previous", old_status, 0700);
        (void)state::write_update_hold(storage.services, storage.dir, "1234", false);
        t.nonce = "1234";
        t.previous_version = "0.49.4";
        t.manifest = {std::string(update::kHostManifestProduct), 1, 1, "0.49.5",
                      {artifact_of(new_service), artifact_of(new_status)}};
        t.previous = {artifact_of(old_service), artifact_of(old_status)};
    }

    // What is installed and running, as one word per finding; "old" or "new" alone when sound.
    // With `over` the transaction has ended, and nothing of its own may be left.
    std::string check(platform::SupervisedServiceManager& supervisor, bool over = true) const {
        std::string out;
        const auto service = test::read_bytes(install.program());
        const auto status = test::read_bytes(install.folder() / "Velmora-Host");
        const bool old_pair = service == old_service && status == old_status;
        const bool new_pair = service == new_service && status == new_status;
        out += old_pair ? "old" : new_pair ? "new" : "mixed";
        const auto publisher = signer().check();
        if (!signature::verify_publisher(install.program(), publisher)) out += " service-signature-bad";
        if (!signature::verify_publisher(install.folder() / "Velmora-Host", publisher)) out += " status-signature-bad";
        auto running = supervisor.query_status("VelmoraHost");
        if (!running || running->state != platform::ServiceState::running) out += " host-not-running";
        if (!over) return out;
        std::vector<fs::path> state_writes;
        for (const fs::path& folder : {install.folder(), updates, storage.dir}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec)) {
                const std::string name = e.path().filename().string();
                struct stat st {};
                ::lstat(e.path().c_str(), &st);
                const bool program = folder == install.folder() && (name == "Velmora-Service" || name == "Velmora-Host");
                // The Host writes its health record while it runs: a state write's temporary file
                // is left over only when it stays.
                if (folder == storage.dir && name.ends_with(".pending")) state_writes.push_back(e.path());
                else if (name.find("pending") != std::string::npos || name.find(kKeptSuffix) != std::string::npos)
                    out += " left:" + name;
                if (S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH) && !program) out += " runnable:" + name;
            }
        }
        // The Host that started after a crash opened the state folder, which removes what the
        // crash's writes left.
        for (const auto& path : state_writes) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
            if (fs::exists(path)) out += " left:" + path.filename().string();
        }
        return out;
    }
    std::string phase() {
        auto journal = state::read_update_journal(storage);
        if (!journal) return "unreadable";
        return *journal ? std::string(phase_name((*journal)->phase)) : "none";
    }
    bool hold() { return *state::state_file_exists(storage, state::kUpdateHoldFile); }
};

// The machine of one process: its own service backend, which runs the Host for it.
struct Machine {
    platform::SupervisedServiceManager supervisor;
    test_support::SleepClock clock;
    installer::ServiceControl control{supervisor, clock, [this](std::chrono::milliseconds d) { clock.sleep(d); }};
    testing::RecordingLog log;
    UpdateContext context;

    explicit Machine(const Update& u) {
        context.storage = u.storage;
        context.updates = u.updates;
        context.installation = u.install.folder();
        context.control = &control;
        context.log = &log;
        context.publisher = signer().check();
    }
    bool boot(const Update& u) {
        installer::ServiceControl plain{supervisor};
        if (!installer::start_service_if_stopped(plain, u.install.definition())) return false;
        return supervisor.wait_until(20s, [](platform::SupervisedServiceManager& s) {
            const auto r = s.reports_locked("VelmoraHost");
            return std::find(r.begin(), r.end(), "RUNNING") != r.end();
        });
    }
};

class TransactionKillPoints : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the Host service runs as root; these tests need root";
        if (auto available = test::kill_points_available(); !available)
            GTEST_SKIP() << "no kill points here: " << available.error().message();
        (void)signer();
    }
};

// The disk fills at each write of the transaction in turn and stays full: the rollback puts
// the previous programs back without writing a byte and starts the Host although its journal
// cannot be saved, and the end left unwritten is written once there is room again. With
// `names_full` the full disk refuses new names too (a link counts as a write).
void fill_the_disk_at_each_write(bool names_full) {
    int points = 0, sound = 0;
    for (int k = 1;; ++k) {
        Update u;
        const fs::path root = u.install.base();
        test::KillPointPlan plan{test::KillPoint::full, k, {root}, false, false, false};
        plan.names_full = names_full;
        auto run = test::run_with_kill_point(plan, [&](int report) {
            Machine m(u);
            if (!m.boot(u)) return 3;
            std::optional<update::Transaction> left;
            test::kill_points_begin();
            auto result = run_update_transaction(m.context, u.t, &left);
            test::kill_points_end();
            std::ostringstream out;
            out << (result ? "committed" : "error: " + result.error().chain()) << " | "
                << u.check(m.supervisor, false) << " | journal " << u.phase();
            // Room again: what the run could not write is written at the next tick.
            if (left) {
                auto finished = finish_update_transaction(m.context, *left);
                out << " | finished " << (finished ? "ok" : finished.error().chain()) << " journal " << u.phase()
                    << (u.hold() ? " hold-left" : "") << " " << u.check(m.supervisor);
            }
            const std::string text = out.str();
            [[maybe_unused]] const ssize_t n = ::write(report, text.data(), text.size());
            return 0;
        });
        ASSERT_TRUE(run) << run.error().message();
        if (!run->reached) break;
        ++points;
        SCOPED_TRACE("disk full from write " + std::to_string(k) + ": " + run->report);
        ASSERT_EQ(run->exit_code, 0);
        const auto fields = run->report.find(" | ");
        const std::string after = run->report.substr(fields + 3, run->report.find(" | ", fields + 3) - fields - 3);
        // The update committed before the disk filled only when its Committed journal was saved.
        const bool committed = run->report.find("journal Committed") != std::string::npos;
        EXPECT_EQ(after, committed ? "new" : "old");
        // An end left unwritten is written whole once there is room.
        const auto finished = run->report.find(" | finished ");
        const bool written = finished == std::string::npos ||
                             run->report.substr(finished) == " | finished ok journal RolledBack old" ||
                             run->report.substr(finished) == " | finished ok journal Committed new";
        EXPECT_TRUE(written);
        if (after == (committed ? "new" : "old") && written) ++sound;
    }
    EXPECT_GE(points, 8);
    std::cout << "disk full" << (names_full ? " (new names too)" : "") << ": " << points << " points, " << sound
              << " sound\n";
}

TEST_F(TransactionKillPoints, ADiskFullFromEachWriteOnEndsWithOneVersionRunning) { fill_the_disk_at_each_write(false); }

// As a folder that must grow, or a file system out of room for its names, refuses a new name
// when full: the kept copies are renamed back over the programs, which makes none.
TEST_F(TransactionKillPoints, ADiskFullThatRefusesNewNamesTooEndsWithOneVersionRunning) {
    fill_the_disk_at_each_write(true);
}

// A crash before each call of the transaction, then the next boot: the Host started, then the
// recovery at the Maintenance service's start. The calls are shared out over three shards, every
// third call each, so that each stays within a test's time.
class TransactionCrashPoints : public TransactionKillPoints, public ::testing::WithParamInterface<int> {};

TEST_P(TransactionCrashPoints, ACrashBeforeEachCallIsFinishedOrUndoneByTheNextBoot) {
    int points = 0, recovered = 0;
    for (int k = 1 + GetParam();; k += 3) {
        Update u;
        const fs::path root = u.install.base();
        auto run = test::run_with_kill_point({test::KillPoint::kill, k, {root}, false, false, false}, [&](int) {
            Machine m(u);
            if (!m.boot(u)) return 3;
            test::kill_points_begin();
            (void)run_update_transaction(m.context, u.t);
            return 0;
        });
        ASSERT_TRUE(run) << run.error().message();
        if (!run->reached) break;
        ++points;
        const std::string at = run->calls.empty() ? "" : run->calls.back();
        // A copy the crash left before its rename is no program anyone else could start, unless
        // the crash came as it was being renamed into its place (runnable just before).
        std::string runnable;
        for (const auto& e : fs::directory_iterator(u.install.folder())) {
            struct stat st {};
            if (e.path().filename().string().ends_with(kPendingSuffix) && ::lstat(e.path().c_str(), &st) == 0 &&
                (st.st_mode & 0077) != 0 && !at.starts_with("rename " + e.path().string() + " -> "))
                runnable += " " + e.path().filename().string();
        }
        auto boot = test::run_with_kill_point({}, [&](int report) {
            Machine m(u);
            std::string text = m.boot(u) ? "" : "boot-failed ";
            auto recovery = recover_update_transaction_locked(m.context);
            text += (recovery ? "recovered " : "recovery-error(" + recovery.error().chain() + ") ") + u.check(m.supervisor) +
                    " journal " + u.phase() + (u.hold() ? " hold-left" : "");
            [[maybe_unused]] const ssize_t n = ::write(report, text.data(), text.size());
            return 0;
        });
        ASSERT_TRUE(boot) << boot.error().message();
        SCOPED_TRACE("killed before call " + std::to_string(k) + " (" + at + "): " + boot->report);
        EXPECT_EQ(runnable, "");
        // Killed before its first journal: nothing had changed, and the hold goes.
        const bool sound = boot->report == "recovered old journal RolledBack" ||
                           boot->report == "recovered new journal Committed" ||
                           boot->report == "recovered old journal none";
        EXPECT_TRUE(sound);
        if (sound && runnable.empty()) ++recovered;
    }
    EXPECT_GE(points, 10);
    std::cout << "crashes, shard " << GetParam() << ": " << points << " points, " << recovered << " recovered\n";
}

INSTANTIATE_TEST_SUITE_P(EveryThirdCall, TransactionCrashPoints, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace velmora::maintenance
