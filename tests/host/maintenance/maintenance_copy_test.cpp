// The Maintenance copy swap with real processes: the test service program in two versions
// (behaviour lines appended to its file) as the installed Host program and as the Maintenance
// copy, run as the Maintenance service by the supervising backend, writing its own health
// record; the waits on a steady clock that the sleeps move.

#include "host/maintenance/maintenance_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "host/main/service_fixture.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/maintenance/update_policy.hpp"
#include "installed_update.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/services/supervisor.hpp"
#include "signed_programs.hpp"
#include "support/eventually.hpp"
#include "support/program_in_use.hpp"
#include "support/recording_log.hpp"
#include "tests/host/relocation/faulty_services.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using update::TransactionPhase;
using test_support::artifact_of;
using test_support::SleepClock;

test::Bytes versioned(const test::Bytes& program, std::string_view version) {
    return test_support::with_behaviour(program, "version " + std::string(version) + "\n");
}

// Whether `condition` comes to hold within 20 s.
template <class Condition>
bool within_20s(Condition condition) {
    return velmora::test::eventually(20s, std::move(condition), 20ms);
}

update::Transaction committed(std::string version, const update::Artifact& service) {
    update::Transaction t;
    t.phase = TransactionPhase::Committed;
    t.nonce = "1234";
    t.previous_version = "0.49.4";
    t.manifest = {std::string(update::kHostManifestProduct), 1, 1, std::move(version),
                  {service, artifact_of(test::pattern(3000, 2))}};
    t.previous = {service, service};
    return t;
}

TEST(MaintenanceRefreshDue, TheTable) {
    const auto journal = committed("0.49.5", {std::string(64, 'a'), 100});
    auto other_version = journal;
    other_version.manifest.version = "0.49.6";
    auto rolled_back_update = journal;
    rolled_back_update.phase = TransactionPhase::RolledBack;
    auto bad_manifest = journal;
    bad_manifest.manifest.files[0].sha256 = "not hex";
    const auto swap = [](SwapPhase phase, std::string version) {
        return MaintenanceSwap{phase, std::move(version), {}, {}};
    };
    const auto health = [](std::string version) { return MaintenanceHealth{std::move(version), 7, 1}; };
    struct Row {
        const char* name;
        std::optional<update::Transaction> journal;
        std::optional<MaintenanceHealth> health;
        std::optional<MaintenanceSwap> swap;
        bool hold;
        std::optional<bool> due;  // none: an error
    };
    const Row rows[] = {
        {"committed, no health record", journal, {}, {}, false, true},
        {"an update hold", journal, {}, {}, true, false},
        {"no update journal", {}, {}, {}, false, false},
        {"the update rolled back", rolled_back_update, {}, {}, false, false},
        {"committed for another version", other_version, {}, {}, false, false},
        {"an older Maintenance service", journal, health("0.49.4"), {}, false, true},
        {"the same version", journal, health("0.49.5"), {}, false, false},
        {"a newer Maintenance service", journal, health("0.50.0"), {}, false, false},
        {"a health version not x.y.z", journal, health("0.49"), {}, false, std::nullopt},
        {"a manifest that fails validation", bad_manifest, {}, {}, false, std::nullopt},
        {"an open swap: Prepared", journal, {}, swap(SwapPhase::Prepared, "0.49.5"), false, false},
        {"an open swap: Replacing", journal, {}, swap(SwapPhase::Replacing, "0.49.5"), false, false},
        {"an open swap: Verifying", journal, {}, swap(SwapPhase::Verifying, "0.49.5"), false, false},
        {"an open swap: RollingBack", journal, {}, swap(SwapPhase::RollingBack, "0.49.5"), false, false},
        {"rolled back to this version", journal, {}, swap(SwapPhase::RolledBack, "0.49.5"), false, false},
        {"rolled back to another version", journal, {}, swap(SwapPhase::RolledBack, "0.49.4"), false, true},
        {"committed to this version", journal, {}, swap(SwapPhase::Committed, "0.49.5"), false, true},
        {"superseded", journal, {}, swap(SwapPhase::Superseded, "0.49.5"), false, true},
        {"deferred", journal, {}, swap(SwapPhase::Deferred, "0.49.5"), false, true},
        {"deferred, but already at this version", journal, health("0.49.5"), swap(SwapPhase::Deferred, "0.49.5"),
         false, false},
    };
    for (const Row& row : rows) {
        auto due = maintenance_refresh_due("0.49.5", row.journal, row.health, row.swap, row.hold);
        if (!row.due) {
            EXPECT_FALSE(due) << row.name;
        } else {
            ASSERT_TRUE(due) << row.name << ": " << due.error().chain();
            EXPECT_EQ(*due, *row.due) << row.name;
        }
    }
}

class MaintenanceSwapTest : public ::testing::Test {
protected:
    static const test::SignedPrograms& signer() { return test::SignedPrograms::shared(); }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the Host and Maintenance services run as root; these tests need root";
        install_ = std::make_unique<main::test_support::Installation>();
        const auto program = test::read_bytes(install_->program());
        old_copy_ = versioned(program, "0.49.4");
        new_copy_ = versioned(program, "0.49.5");
        third_copy_ = versioned(program, "0.49.9");
        // The committed update put the new service program in place.
        signer().write_signed(install_->program(), new_copy_);
        fs::create_directories(maintenance_folder());
        ::chmod(maintenance_folder().c_str(), 0755);
        signer().write_signed(maintenance_program(), old_copy_);
        behave("health on\n");

        fs::create_directories(install_->base() / "program-data");
        ::chmod((install_->base() / "program-data").c_str(), 0755);
        services_state_.keys = &keys_;
        auto storage = state::open_host_storage_for_service(services_state_);
        ASSERT_TRUE(storage) << storage.error().chain();
        storage_ = *storage;
        auto updates = updates_dir(storage_.dir);
        ASSERT_TRUE(updates) << updates.error().chain();
        updates_ = *updates;
        control_ = std::make_unique<installer::ServiceControl>(
            services_, clock_, [this](std::chrono::milliseconds d) { clock_.sleep(d); });
        parts_.control = control_.get();
        parts_.log = &log_;
        parts_.publisher = signer().check();
        parts_.version = "0.49.5";

        auto definition = maintenance_service_info(os::kCurrentNames);
        ASSERT_TRUE(definition) << definition.error().chain();
        installer::ServiceControl plain{supervisor_};
        auto started = installer::start_service_if_stopped(plain, *definition);
        ASSERT_TRUE(started) << started.error().chain();
        ASSERT_TRUE(runs_healthy("0.49.4"));
        ASSERT_TRUE(state::write_update_journal(storage_, committed("0.49.5", artifact_of(new_copy_))));
    }

    fs::path maintenance_folder() const { return install_->base() / "program-files" / "Velmora Maintenance"; }
    fs::path maintenance_program() const { return maintenance_folder() / "Velmora-Maintenance"; }
    fs::path staged(std::string_view which) const { return updates_ / ("Velmora-Maintenance." + std::string(which)); }
    void behave(std::string_view lines) const { test::write_text_file(maintenance_folder() / "behaviour", lines); }
    SwapContext context() const { return {storage_, updates_, parts_}; }

    // Whether the running Maintenance service comes to report `version` from its current process.
    bool runs_healthy(std::string_view version) {
        return within_20s([&] {
            auto status = supervisor_.query_status("VelmoraMaintenance");
            auto health = state::read_maintenance_health(storage_);
            return status && status->state == ServiceState::running && health && *health &&
                   (*health)->version == version && (*health)->pid == status->process_id;
        });
    }
    std::optional<ServiceState> state_now() {
        auto status = supervisor_.query_status("VelmoraMaintenance");
        if (!status) return std::nullopt;
        return status->state;
    }
    void stop_service() {
        ASSERT_TRUE(supervisor_.stop("VelmoraMaintenance"));
        ASSERT_TRUE(within_20s([&] { return state_now() == ServiceState::stopped; }));
        // Stopped is reported when the stop is taken; a slow process (under the sanitizers) can
        // still run the program for a while, and the swap would then find it busy.
        ASSERT_TRUE(within_20s([&] { return !velmora::test::program_in_use(maintenance_program()); }))
            << "the stopped program still runs";
    }
    std::optional<MaintenanceSwap> journal() {
        auto read = state::read_maintenance_journal(storage_);
        EXPECT_TRUE(read) << read.error().chain();
        return read ? *read : std::nullopt;
    }
    // Both copies staged as a refresh leaves them, and the swap that describes them.
    MaintenanceSwap stage(const test::Bytes& next, SwapPhase phase = SwapPhase::Prepared) {
        signer().write_signed(staged("next"), next, 0600);
        signer().write_signed(staged("previous"), old_copy_, 0600);
        return MaintenanceSwap{phase, "0.49.5", artifact_of(new_copy_), artifact_of(old_copy_)};
    }
    bool staged_copies_gone() const { return !fs::exists(staged("next")) && !fs::exists(staged("previous")); }

    std::unique_ptr<main::test_support::Installation> install_;
    test::Bytes old_copy_, new_copy_, third_copy_;
    platform::FileKeyStore keys_;
    state::Services services_state_;
    state::HostStorage storage_;
    fs::path updates_;
    SleepClock clock_;
    platform::SupervisedServiceManager supervisor_;
    relocation::test::FaultyServices services_{supervisor_};
    std::unique_ptr<installer::ServiceControl> control_;
    testing::RecordingLog log_;
    SwapParts parts_;
};

TEST_F(MaintenanceSwapTest, ARefreshSwapsInTheInstalledProgramAndCommits) {
    auto refreshed = refresh_maintenance_copy(storage_, parts_);
    ASSERT_TRUE(refreshed) << refreshed.error().chain();
    EXPECT_TRUE(*refreshed);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == new_copy_);
    EXPECT_TRUE(runs_healthy("0.49.5"));
    const auto j = journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, (MaintenanceSwap{SwapPhase::Committed, "0.49.5", artifact_of(new_copy_), artifact_of(old_copy_)}));
    EXPECT_TRUE(staged_copies_gone());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host maintenance self-update Committed: 0.49.5"});

    // Done: the next refresh finds the Maintenance service at this version.
    auto again = refresh_maintenance_copy(storage_, parts_);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_FALSE(*again);
    EXPECT_EQ(log_.lines.size(), 1u);
}

TEST_F(MaintenanceSwapTest, AnInstalledProgramUnlikeTheCommittedUpdateIsRefusedBeforeAnyJournal) {
    signer().write_signed(install_->program(), third_copy_);
    auto refreshed = refresh_maintenance_copy(storage_, parts_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), "Update file length or SHA-256 differs from signed declaration");
    EXPECT_FALSE(journal());
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == old_copy_);
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(MaintenanceSwapTest, AProcessThatOutlivesItsStopDefersTheSwapAndTheServiceIsStartedAgain) {
    // The service reports itself stopped, but its process does not end within the stop's time.
    const std::uint32_t before = supervisor_.query_status("VelmoraMaintenance")->process_id;
    services_.processes_stay = true;
    auto refreshed = refresh_maintenance_copy(storage_, parts_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), std::string(kSwapDeferredPrefix) + std::string(installer::kStillStopping));
    EXPECT_EQ(journal()->phase, SwapPhase::Deferred);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == old_copy_);
    EXPECT_TRUE(runs_healthy("0.49.4"));
    EXPECT_NE(supervisor_.query_status("VelmoraMaintenance")->process_id, before);
    EXPECT_TRUE(staged_copies_gone());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host maintenance self-update Deferred: 0.49.5"});

    // A deferred swap is tried again at the next due refresh.
    services_.processes_stay = false;
    auto again = refresh_maintenance_copy(storage_, parts_);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_TRUE(*again);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == new_copy_);
}

TEST_F(MaintenanceSwapTest, AStopThatIsIgnoredDefersTheSwapAndLeavesTheOldCopyRunning) {
    // The running copy now ignores its stop for a day.
    behave("health on\ndaemon ignore\n");
    ASSERT_NO_FATAL_FAILURE(stop_service());
    ASSERT_TRUE(supervisor_.start("VelmoraMaintenance"));
    ASSERT_TRUE(runs_healthy("0.49.4"));
    const std::uint32_t before = supervisor_.query_status("VelmoraMaintenance")->process_id;
    auto refreshed = refresh_maintenance_copy(storage_, parts_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), std::string(kSwapDeferredPrefix) + std::string(installer::kStillStopping));
    EXPECT_EQ(journal()->phase, SwapPhase::Deferred);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == old_copy_);
    EXPECT_EQ(supervisor_.query_status("VelmoraMaintenance")->process_id, before);
    EXPECT_TRUE(staged_copies_gone());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host maintenance self-update Deferred: 0.49.5"});
}

TEST_F(MaintenanceSwapTest, ATamperedCopyRollsBackToTheOldOne) {
    test::Bytes tampered = new_copy_;
    tampered[tampered.size() / 2] ^= 0x01;
    auto swap = stage(tampered);
    auto result = run_maintenance_swap(context(), swap);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::string(kSwapRolledBackPrefix) +
                                            "Update file length or SHA-256 differs from signed declaration");
    EXPECT_EQ(swap.phase, SwapPhase::RolledBack);
    EXPECT_EQ(journal()->phase, SwapPhase::RolledBack);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == old_copy_);
    EXPECT_TRUE(runs_healthy("0.49.4"));
}

TEST_F(MaintenanceSwapTest, ACopyThatNeverReportsTheNewVersionRollsBack) {
    // The new copy runs but reports the old version: the wait runs out at 75 s.
    auto swap = stage(versioned(test::read_bytes(install_->program()), "0.49.4"));
    swap.next = artifact_of(test::read_bytes(staged("next")));
    auto result = run_maintenance_swap(context(), swap);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::string(kSwapRolledBackPrefix) + std::string(kMaintenanceUnhealthy));
    EXPECT_EQ(journal()->phase, SwapPhase::RolledBack);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == old_copy_);
}

TEST_F(MaintenanceSwapTest, AResumeFromVerifyingPutsTheOldCopyBack) {
    // The Host stopped during the health wait: the new copy is in place and would be healthy.
    auto swap = stage(new_copy_, SwapPhase::Verifying);
    ASSERT_TRUE(save_swap_journal(context(), swap));
    ASSERT_NO_FATAL_FAILURE(stop_service());
    signer().write_signed(maintenance_program(), new_copy_);
    ASSERT_TRUE(supervisor_.start("VelmoraMaintenance"));
    ASSERT_TRUE(runs_healthy("0.49.5"));

    auto resumed = resume_maintenance_swap(storage_, parts_);
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_EQ(journal()->phase, SwapPhase::RolledBack);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == old_copy_);
    EXPECT_TRUE(runs_healthy("0.49.4"));
    EXPECT_TRUE(staged_copies_gone());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host maintenance self-update RolledBack: 0.49.5"});

    // A final journal: the next start does nothing at all.
    ASSERT_TRUE(resume_maintenance_swap(storage_, parts_));
    EXPECT_EQ(log_.lines.size(), 1u);
}

TEST_F(MaintenanceSwapTest, AThirdProgramInPlaceIsSupersededAndLeftAlone) {
    auto swap = stage(new_copy_, SwapPhase::Replacing);
    ASSERT_TRUE(save_swap_journal(context(), swap));
    // Another writer replaced the Maintenance program meanwhile.
    ASSERT_NO_FATAL_FAILURE(stop_service());
    signer().write_signed(maintenance_program(), third_copy_);

    auto resumed = resume_maintenance_swap(storage_, parts_);
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_EQ(journal()->phase, SwapPhase::Superseded);
    EXPECT_TRUE(test::read_bytes(maintenance_program()) == third_copy_);
    EXPECT_EQ(state_now(), ServiceState::stopped);
    EXPECT_TRUE(staged_copies_gone());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host maintenance self-update Superseded: 0.49.5"});
}

TEST_F(MaintenanceSwapTest, NothingIsDueWhileTheServiceDoesNotRunOrUpdatesAreOff) {
    ASSERT_NO_FATAL_FAILURE(stop_service());
    auto stopped = refresh_maintenance_copy(storage_, parts_);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_FALSE(*stopped);

    ASSERT_TRUE(supervisor_.start("VelmoraMaintenance"));
    ASSERT_TRUE(runs_healthy("0.49.4"));
    test::write_text_file(storage_.dir / kUpdatePolicyFile, R"({"automaticUpdates":false})");
    ::chmod((storage_.dir / kUpdatePolicyFile).c_str(), 0600);
    auto off = refresh_maintenance_copy(storage_, parts_);
    ASSERT_TRUE(off) << off.error().chain();
    EXPECT_FALSE(*off);
    EXPECT_FALSE(journal());
    EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace velmora::maintenance
