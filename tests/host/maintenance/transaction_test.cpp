// The update transaction with real processes: the test Host program in two versions
// (behaviour lines appended to its file) run by the supervising service backend, its health
// record written with the hold's nonce, the waits on a steady clock that the sleeps move.

#include "host/maintenance/transaction.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

#include "engine/core/fd.hpp"
#include "host/maintenance/placement.hpp"
#include "installed_update.hpp"
#include "platform/os/process.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::TransactionPhase;

using test_support::artifact_of;
using test_support::with_behaviour;

class TransactionTest : public test_support::InstalledHostUpdate {};

TEST_F(TransactionTest, CommitsANewHostThatProvesHealthy) {
    auto result = run_update_transaction(context_, stage(new_service_));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == new_service_);
    EXPECT_TRUE(test::read_bytes(install_->folder() / "Velmora-Host") == new_status_);
    // Each placed program carries its own signature.
    EXPECT_TRUE(signature::verify_publisher(install_->program(), context_.publisher));
    EXPECT_TRUE(signature::verify_publisher(install_->folder() / "Velmora-Host", context_.publisher));
    ASSERT_TRUE(journal());
    EXPECT_EQ(journal()->phase, TransactionPhase::Committed);
    EXPECT_FALSE(hold_exists());
    auto ledger = *state::read_update_ledger(context_.storage);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->high_water, "0.49.5");
    EXPECT_EQ(ledger->message, "Committed: 0.49.5");
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update Committed: 0.49.5"});
    // The service was stopped once and started once more: two processes in all.
    const auto reports = supervisor_.reports("VelmoraHost");
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "RUNNING"), 2);
    auto h = health();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, "0.49.5");
    EXPECT_EQ(h->pid, supervisor_.query_status("VelmoraHost")->process_id);
}

TEST_F(TransactionTest, AHostThatNeverProvesHealthyIsRolledBack) {
    auto result = run_update_transaction(context_, stage(never_healthy_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::string(kRolledBackPrefix) + std::string(kHostUnhealthy));
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_TRUE(test::read_bytes(install_->folder() / "Velmora-Host") == old_status_);
    EXPECT_TRUE(signature::verify_publisher(install_->program(), context_.publisher));
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    EXPECT_FALSE(hold_exists());
    auto ledger = *state::read_update_ledger(context_.storage);
    EXPECT_EQ(ledger->high_water, "0.49.5");
    EXPECT_EQ(ledger->message, "RolledBack: 0.49.5");
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update RolledBack: 0.49.5"});
    auto h = health();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, "0.49.4");
}

TEST_F(TransactionTest, AFailingEventLogFailsTheClose) {
    log_.refuse = true;
    auto result = run_update_transaction(context_, stage(new_service_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the event log is full");
    EXPECT_EQ(journal()->phase, TransactionPhase::Committed);
    // A later close (the recovery at the next start) writes the event.
    log_.refuse = false;
    ASSERT_TRUE(recover_update_transaction_locked(context_));
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update Committed: 0.49.5"});
}

TEST_F(TransactionTest, RecoveryRollsBackAJournalLeftInVerifying) {
    ASSERT_NO_FATAL_FAILURE(crash_in_verifying());

    auto recovered = recover_update_transaction_locked(context_);
    ASSERT_TRUE(recovered) << recovered.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    EXPECT_EQ(health()->version, "0.49.4");
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->high_water, "0.49.5");
    EXPECT_FALSE(hold_exists());
}

// A crash of the Maintenance service after each save of the journal before the end, as the disk
// then is: the recovery at its next start brings the previous files back wherever they differ,
// the previous version runs and proves healthy, and the failed version is the ledger's high water.
struct CrashRow {
    const char* name;
    TransactionPhase phase;
    bool host_stopped;
    std::vector<std::size_t> placed;  // the new files already in place, by index
    bool hold_kept;
};

class TransactionCrash : public TransactionTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(TransactionCrash, TheNextStartRecoversThePreviousVersion) {
    const CrashRow& row = GetParam();
    auto t = stage(new_service_);
    if (row.host_stopped) {
        ASSERT_TRUE(await_host_stopped(context_));
    }
    for (const std::size_t index : row.placed) ASSERT_TRUE(place_update_file(context_, index, false, t));
    t.phase = row.phase;
    ASSERT_TRUE(save_update_journal(context_, t));
    if (!row.hold_kept) {
        ASSERT_TRUE(state::remove_state_file(context_.storage, state::kUpdateHoldFile));
    }

    auto recovered = recover_update_transaction_locked(context_);
    ASSERT_TRUE(recovered) << recovered.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_TRUE(test::read_bytes(install_->folder() / "Velmora-Host") == old_status_);
    ASSERT_TRUE(journal());
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    ASSERT_TRUE(health());
    EXPECT_EQ(health()->version, "0.49.4");
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->high_water, "0.49.5");
    EXPECT_FALSE(hold_exists());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update RolledBack: 0.49.5"});
}

INSTANTIATE_TEST_SUITE_P(
    AfterEachSave, TransactionCrash,
    ::testing::Values(CrashRow{"Prepared", TransactionPhase::Prepared, false, {}, true},
                      CrashRow{"ApplyingNothingPlaced", TransactionPhase::Applying, true, {}, true},
                      CrashRow{"ApplyingOnePlaced", TransactionPhase::Applying, true, {0}, true},
                      CrashRow{"ApplyingBothPlacedHoldGone", TransactionPhase::Applying, true, {0, 1}, false},
                      CrashRow{"RollingBackWithAMix", TransactionPhase::RollingBack, true, {1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransactionTest, AStartedTransactionIsRefusedAndAFinalOneClosed) {
    auto t = stage(new_service_);
    t.phase = TransactionPhase::Committed;
    auto result = run_update_transaction(context_, t);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kAlreadyStarted);
    EXPECT_FALSE(hold_exists());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update Committed: 0.49.5"});
    // Nothing was replaced.
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
}

TEST_F(TransactionTest, RecoveryWithoutAJournalDropsAHoldAndRefusesABadManifest) {
    ASSERT_TRUE(state::write_update_hold(context_.storage.services, context_.storage.dir, "9", false));
    ASSERT_TRUE(recover_update_transaction_locked(context_));
    EXPECT_FALSE(hold_exists());

    auto t = stage(new_service_);
    t.phase = TransactionPhase::Applying;
    t.manifest.schema = 2;
    ASSERT_TRUE(save_update_journal(context_, t));
    auto recovered = recover_update_transaction_locked(context_);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), "Update product or compatibility schema differs");
    EXPECT_EQ(journal()->phase, TransactionPhase::Applying);
    EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace velmora::maintenance

namespace velmora::maintenance {
namespace {

TEST_F(TransactionTest, AHostWhoseProcessOutlivesItsStoppedReportIsReplacedOnceItHasEnded) {
    // The running Host now lingers after it reported itself stopped, as a process still
    // unwinding does; its program cannot be replaced until it has ended.
    install_->behave("health on\nlinger 700\n");
    ASSERT_NO_FATAL_FAILURE(restart_host(2));
    const std::uint32_t lingering = supervisor_.query_status("VelmoraHost")->process_id;
    ASSERT_NE(lingering, 0u);
    ASSERT_TRUE(await_host_stopped(context_));
    EXPECT_FALSE(os::process_is_running(lingering, std::nullopt));
    ASSERT_TRUE(supervisor_.start("VelmoraHost"));
    ASSERT_TRUE(supervisor_.wait_until(20s, [](platform::SupervisedServiceManager& s) {
        const auto r = s.reports_locked("VelmoraHost");
        return std::count(r.begin(), r.end(), "RUNNING") >= 3;
    }));
    auto result = run_update_transaction(context_, stage(new_service_));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == new_service_);
}

// "The Host has stopped" means its program may be replaced: the process that ran it has ended
// with every thread (the test Host runs several), not only with its first, whose end comes first.
TEST_F(TransactionTest, AStoppedHostsProgramCanBeWrittenAtOnce) {
    for (std::ptrdiff_t round = 0; round < 20; ++round) {
        ASSERT_TRUE(await_host_stopped(context_));
        {
            // Closed before the next start: a program open for writing cannot be started.
            const Fd probe(::open(install_->program().c_str(), O_WRONLY | O_CLOEXEC));
            EXPECT_TRUE(probe) << "round " << round << ": " << std::strerror(errno);
        }
        ASSERT_TRUE(supervisor_.start("VelmoraHost"));
        ASSERT_TRUE(supervisor_.wait_until(20s, [round](platform::SupervisedServiceManager& s) {
            const auto r = s.reports_locked("VelmoraHost");
            return std::count(r.begin(), r.end(), "RUNNING") >= round + 2;
        }));
    }
}

// A crash between a program's temporary copy and its rename leaves the copy (never runnable by
// others); placing the file again removes it, also when nothing is left to write.
TEST_F(TransactionTest, PlacingAFileRemovesTheCopiesACrashLeftHalfPlaced) {
    auto t = stage(new_service_);
    for (const char* name : {"Velmora-Service", "Velmora-Host"}) {
        const fs::path program = install_->folder() / name;
        for (fs::path pending : {program, signature::signature_path(program)}) {
            pending += kPendingSuffix;
            test::write_text_file(pending, "half");
            ::chmod(pending.c_str(), 0600);
        }
    }
    ASSERT_TRUE(await_host_stopped(context_));
    // The service program is written anew, the status program is in place already.
    ASSERT_TRUE(place_update_file(context_, 0, false, t));
    ASSERT_TRUE(place_update_file(context_, 1, true, t));
    for (const auto& e : fs::directory_iterator(install_->folder()))
        EXPECT_EQ(e.path().filename().string().find("pending"), std::string::npos) << e.path();
    EXPECT_TRUE(test::read_bytes(install_->program()) == new_service_);
    struct stat st {};
    ASSERT_EQ(::stat(install_->program().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // What was installed before is kept, as links, until the transaction closes.
    EXPECT_TRUE(test::read_bytes(kept_copy_path(install_->program())) == old_service_);
    t.phase = TransactionPhase::RolledBack;
    ASSERT_TRUE(place_update_file(context_, 0, true, t));
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_TRUE(signature::verify_publisher(install_->program(), context_.publisher));
    ASSERT_TRUE(close_update_transaction(context_, t));
    EXPECT_FALSE(fs::exists(kept_copy_path(install_->program())));
    EXPECT_FALSE(fs::exists(signature::signature_path(kept_copy_path(install_->program()))));
}

// The previous program goes back as the very file it was, its kept name renamed over the new
// one, so no new name is made and no byte written (a full disk cannot refuse it). A crash between
// the program's rename and its signature's leaves the kept copy gone: the repeat finds the
// program right by its bytes and puts the kept signature back, and a second rollback changes
// nothing.
TEST_F(TransactionTest, PuttingTheProgramBackRenamesItsKeptFilesAndARepeatFindsThemInPlace) {
    auto t = stage(new_service_);
    const auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const fs::path program = install_->program();
    const fs::path kept = kept_copy_path(program);
    const ino_t installed = inode(program), signed_by = inode(signature::signature_path(program));
    ASSERT_TRUE(await_host_stopped(context_));
    ASSERT_TRUE(place_update_file(context_, 0, false, t));
    ASSERT_TRUE(test::read_bytes(program) == new_service_);
    t.phase = TransactionPhase::RollingBack;
    // As a rollback killed after its first rename leaves it.
    ASSERT_EQ(::rename(kept.c_str(), program.c_str()), 0);
    EXPECT_FALSE(signature::verify_publisher(program, context_.publisher));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("rollback " + std::to_string(round + 1));
        ASSERT_TRUE(place_update_file(context_, 0, true, t));
        EXPECT_TRUE(test::read_bytes(program) == old_service_);
        EXPECT_TRUE(signature::verify_publisher(program, context_.publisher));
        EXPECT_EQ(inode(program), installed);
        EXPECT_EQ(inode(signature::signature_path(program)), signed_by);
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_FALSE(fs::exists(signature::signature_path(kept)));
        for (const auto& e : fs::directory_iterator(install_->folder()))
            EXPECT_EQ(e.path().filename().string().find("pending"), std::string::npos) << e.path();
    }
    // With nothing kept, a program that differs is written from its staged copy.
    ASSERT_TRUE(place_update_file(context_, 0, false, t));
    ASSERT_TRUE(remove_kept_copies(install_->folder(), "Velmora-Service"));
    ASSERT_TRUE(place_update_file(context_, 0, true, t));
    EXPECT_TRUE(test::read_bytes(program) == old_service_);
    EXPECT_TRUE(signature::verify_publisher(program, context_.publisher));
}

// A Host caught starting (as a crashing new Host is, again and again, when the rollback stops
// it) cannot take the stop yet: it is stopped once it runs, not refused.
TEST_F(TransactionTest, AHostCaughtStartingIsStoppedOnceItRuns) {
    install_->behave("health on\nstarting 1500\n");
    ASSERT_TRUE(await_host_stopped(context_));
    ASSERT_TRUE(supervisor_.start("VelmoraHost"));
    ASSERT_EQ(supervisor_.query_status("VelmoraHost")->state, platform::ServiceState::start_pending);
    const std::uint32_t starting = supervisor_.query_status("VelmoraHost")->process_id;
    ASSERT_NE(starting, 0u);
    // The stop's time on the machine's own clock (the fixture's runs 25 times faster), which a
    // start slowed by the sanitizers still fits.
    installer::ServiceControl on_time(supervisor_, system_clock(),
                                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    UpdateContext context = context_;
    context.control = &on_time;
    const Status stopped = await_host_stopped(context);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(supervisor_.query_status("VelmoraHost")->state, platform::ServiceState::stopped);
    EXPECT_FALSE(os::process_is_running(starting, std::nullopt));
    // It ran before it was stopped: the stop waited for its start, not for its failure.
    EXPECT_TRUE(supervisor_.wait_until(0s, [](platform::SupervisedServiceManager& s) {
        const auto r = s.reports_locked("VelmoraHost");
        return std::count(r.begin(), r.end(), "RUNNING") == 2;
    }));
}

TEST_F(TransactionTest, AHostThatIgnoresTheStopLeavesTheFilesUntouched) {
    // The running Host now ignores its stop for a day.
    install_->behave("health on\ndaemon ignore\n");
    ASSERT_NO_FATAL_FAILURE(restart_host(2));
    auto result = run_update_transaction(context_, stage(new_service_));
    ASSERT_FALSE(result);
    // After "Host did not stop" the rollback's stop is refused while the Host is still
    // stopping, so the transaction stays open for recovery.
    EXPECT_EQ(result.error().code(), platform::kErrorServiceCannotAcceptControl) << result.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_TRUE(test::read_bytes(install_->folder() / "Velmora-Host") == old_status_);
    EXPECT_EQ(journal()->phase, TransactionPhase::RollingBack);
    EXPECT_TRUE(hold_exists());
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(TransactionTest, TheHealthTable) {
    // A Host that writes no record of its own: the sleeps write the record of each row.
    install_->behave("health off\n");
    ASSERT_TRUE(await_host_stopped(context_));
    struct Row {
        const char* name;
        int age_s;
        const char* version;
        const char* hold;
        int pid_offset;
        bool healthy;
    };
    const Row rows[] = {
        {"fresh, right version, nonce and pid", 0, "0.49.4", "1234", 0, true},
        {"12 s old", 12, "0.49.4", "1234", 0, true},
        {"13 s old", 13, "0.49.4", "1234", 0, false},
        {"another version", 0, "0.49.5", "1234", 0, false},
        {"another hold", 0, "0.49.4", "1233", 0, false},
        {"another process", 0, "0.49.4", "1234", 1, false},
    };
    for (const Row& row : rows) {
        const auto begin = clock_.steady_now();
        installer::ServiceControl control{supervisor_, clock_, [&](std::chrono::milliseconds d) {
                                              clock_.sleep(d);
                                              auto status = supervisor_.query_status("VelmoraHost");
                                              if (!status || status->process_id == 0) return;
                                              const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch());
                                              ASSERT_TRUE(state::write_update_health(
                                                  context_.storage,
                                                  {row.version, status->process_id + row.pid_offset,
                                                   static_cast<std::uint64_t>(now.count() - row.age_s), row.hold}));
                                          }};
        UpdateContext context = context_;
        context.control = &control;
        auto proved = await_host_health(context, "0.49.4", "1234");
        EXPECT_EQ(static_cast<bool>(proved), row.healthy) << row.name;
        if (proved) {
            EXPECT_GE(clock_.steady_now() - begin, kSteadyHealth) << row.name;
        } else {
            EXPECT_EQ(proved.error().message(), kHostUnhealthy) << row.name;
            EXPECT_GE(clock_.steady_now() - begin, kHealthLimit) << row.name;
        }
        ASSERT_TRUE(await_host_stopped(context_));
    }
}

TEST_F(TransactionTest, APidChangeStartsTheTwentySecondsAgain) {
    ASSERT_TRUE(supervisor_.set_failure_actions("VelmoraHost", {}));
    const auto first = supervisor_.query_status("VelmoraHost")->process_id;
    const auto begin = clock_.steady_now();
    bool restarted = false;
    installer::ServiceControl control{supervisor_, clock_, [&](std::chrono::milliseconds d) {
                                          clock_.sleep(d);
                                          if (restarted || clock_.steady_now() - begin < 10s) return;
                                          restarted = true;
                                          ::kill(static_cast<pid_t>(first), SIGKILL);
                                          supervisor_.wait_until(20s, [](platform::SupervisedServiceManager& s) {
                                              const auto r = s.reports_locked("VelmoraHost");
                                              return std::any_of(r.begin(), r.end(), [](const std::string& x) {
                                                  return x.starts_with("EXIT");
                                              });
                                          });
                                          ASSERT_TRUE(supervisor_.start("VelmoraHost"));
                                      }};
    UpdateContext context = context_;
    context.control = &control;
    ASSERT_TRUE(state::write_update_hold(context_.storage.services, context_.storage.dir, "1234", false));
    auto proved = await_host_health(context, "0.49.4", "1234");
    ASSERT_TRUE(proved) << proved.error().chain();
    EXPECT_TRUE(restarted);
    EXPECT_NE(supervisor_.query_status("VelmoraHost")->process_id, first);
    EXPECT_GE(clock_.steady_now() - begin, 30s);
}

}  // namespace
}  // namespace velmora::maintenance

namespace velmora::maintenance {
namespace {

TEST_F(TransactionTest, RecoveryGivesWayToAHeldLockAndAMove) {
    auto t = stage(new_service_);
    t.phase = TransactionPhase::Applying;
    ASSERT_TRUE(save_update_journal(context_, t));
    RecoveryParts parts;
    parts.lock.file = install_->base() / "relocation.lock";
    {
        auto held = relocation::acquire_lock(std::chrono::nanoseconds(0), parts.lock);
        ASSERT_TRUE(held && *held);
        ASSERT_TRUE(recover_update_transaction(context_, parts));
        EXPECT_EQ(journal()->phase, TransactionPhase::Applying);
    }
    parts.move_in_progress = [] { return true; };
    ASSERT_TRUE(recover_update_transaction(context_, parts));
    EXPECT_EQ(journal()->phase, TransactionPhase::Applying);
    EXPECT_TRUE(hold_exists());
    EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace velmora::maintenance
