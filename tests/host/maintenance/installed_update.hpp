#pragma once
// An installed test Host at 0.49.4 for the update tests: the test Host program (behaviour lines
// appended to its file) as the service program run by the supervising service backend, a
// status program beside it, both signed by the test maker, the Host state folder with its
// Updates folder, and the transaction's context over a steady clock that the sleeps move.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "host/main/service_fixture.hpp"
#include "host/maintenance/transaction.hpp"
#include "host/maintenance/update_policy.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/services/supervisor.hpp"
#include "signed_programs.hpp"
#include "support/recording_log.hpp"

namespace velmora::maintenance::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine's wall time (the Host stamps its records with it) and a steady time that
// moves only with the sleeps.
class SleepClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return steady.steady_now(); }
    // Moves the steady time by `d` and lets the processes run for a twenty-fifth of it.
    void sleep(std::chrono::milliseconds d) {
        steady.advance(d);
        std::this_thread::sleep_for(d / 25);
    }
    ManualClock steady;
};

inline test::Bytes with_behaviour(const test::Bytes& program, std::string_view lines) {
    test::Bytes out = program;
    const std::string trailer = "\n#velmora-test-behaviour\n" + std::string(lines);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

inline update::Artifact artifact_of(const test::Bytes& bytes) { return {test::sha_of(bytes), bytes.size()}; }

class InstalledHostUpdate : public ::testing::Test {
protected:
    static const test::SignedPrograms& signer() { return test::SignedPrograms::shared(); }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the Host service runs as root; these tests need root";
        install_ = std::make_unique<main::test_support::Installation>();
        const auto program = test::read_bytes(install_->program());
        old_service_ = with_behaviour(program, "version 0.49.4\n");
        new_service_ = with_behaviour(program, "version 0.49.5\n");
        never_healthy_ = with_behaviour(program, "version 0.49.5\nhealth off\n");
        old_status_ = test::pattern(3000, 1);
        new_status_ = test::pattern(3100, 2);
        signer().write_signed(install_->program(), old_service_);
        signer().write_signed(install_->folder() / "Velmora-Host", old_status_);
        install_->behave("health on\n");

        fs::create_directories(install_->base() / "program-data");
        ::chmod((install_->base() / "program-data").c_str(), 0755);
        services_state_.keys = &keys_;
        auto storage = state::open_host_storage_for_service(services_state_);
        ASSERT_TRUE(storage) << storage.error().chain();
        auto updates = updates_dir(storage->dir);
        ASSERT_TRUE(updates) << updates.error().chain();
        control_ = std::make_unique<installer::ServiceControl>(
            supervisor_, clock_, [this](std::chrono::milliseconds d) { clock_.sleep(d); });
        context_.storage = *storage;
        context_.updates = *updates;
        context_.installation = install_->folder();
        context_.control = control_.get();
        context_.log = &log_;
        context_.publisher = signer().check();

        installer::ServiceControl plain{supervisor_};
        auto started = installer::start_service_if_stopped(plain, install_->definition());
        ASSERT_TRUE(started) << started.error().chain();
        ASSERT_TRUE(supervisor_.wait_until(20s, [](platform::SupervisedServiceManager& s) {
            const auto r = s.reports_locked("VelmoraHost");
            return std::find(r.begin(), r.end(), "RUNNING") != r.end();
        }));
    }

    // The staged copies of an update to `next` and a transaction for it, its hold taken.
    update::Transaction stage(const test::Bytes& next) {
        signer().write_signed(context_.updates / "Velmora-Service.next", next, 0700);
        signer().write_signed(context_.updates / "Velmora-Service.previous", old_service_, 0700);
        signer().write_signed(context_.updates / "Velmora-Host.next", new_status_, 0700);
        signer().write_signed(context_.updates / "Velmora-Host.previous", old_status_, 0700);
        EXPECT_TRUE(state::write_update_hold(context_.storage.services, context_.storage.dir, "1234", false));
        update::Transaction t;
        t.nonce = "1234";
        t.previous_version = "0.49.4";
        t.manifest = {std::string(update::kHostManifestProduct), 1, 1, "0.49.5",
                      {artifact_of(next), artifact_of(new_status_)}};
        t.previous = {artifact_of(old_service_), artifact_of(old_status_)};
        return t;
    }

    // As after a crash of an update to `new_service_` once both new files were in place: the
    // Host stopped, the journal in Verifying, the hold gone.
    void crash_in_verifying() {
        auto t = stage(new_service_);
        ASSERT_TRUE(await_host_stopped(context_));
        for (std::size_t index = 0; index < 2; ++index) ASSERT_TRUE(place_update_file(context_, index, false, t));
        t.phase = update::TransactionPhase::Verifying;
        ASSERT_TRUE(save_update_journal(context_, t));
        ASSERT_TRUE(state::remove_state_file(context_.storage, state::kUpdateHoldFile));
    }

    // Stops the Host and starts it again, waiting for the new process's own report, the `nth`
    // RUNNING of the test: a Host still starting cannot take a stop.
    void restart_host(std::ptrdiff_t nth) {
        ASSERT_TRUE(await_host_stopped(context_));
        ASSERT_TRUE(supervisor_.start("VelmoraHost"));
        ASSERT_TRUE(supervisor_.wait_until(20s, [nth](platform::SupervisedServiceManager& s) {
            const auto r = s.reports_locked("VelmoraHost");
            return std::count(r.begin(), r.end(), "RUNNING") >= nth;
        }));
    }

    std::optional<update::Transaction> journal() { return *state::read_update_journal(context_.storage); }
    bool hold_exists() { return *state::state_file_exists(context_.storage, state::kUpdateHoldFile); }
    std::optional<update::Health> health() { return *state::read_update_health(context_.storage); }

    // The service backend outlives the installation whose processes it runs.
    platform::SupervisedServiceManager supervisor_;
    std::unique_ptr<main::test_support::Installation> install_;
    platform::FileKeyStore keys_;
    state::Services services_state_;
    SleepClock clock_;
    std::unique_ptr<installer::ServiceControl> control_;
    testing::RecordingLog log_;
    UpdateContext context_;
    test::Bytes old_service_, new_service_, never_healthy_, old_status_, new_status_;
};

}  // namespace velmora::maintenance::test_support
