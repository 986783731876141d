// The installer's steps killed at each of their calls under a real systemd: the install, the
// removal and the move from the former names, each run by a child process that is killed as it
// enters one call that changes a file of the installation, the state or the units, or asks the
// service manager, for every such call in turn. The machine goes on (the services systemd runs
// stay as they are); the setup is then run again, and must finish, or undo, cleanly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "host/installer/install.hpp"
#include "host/installer/system_folder.hpp"
#include "support/kill_points.hpp"
#include "tests/host/relocation/move_fixture.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

// The calls are shared out over shards, every n-th call each, so that each test stays within its
// time; the move makes about a hundred of them, the install and the removal half as many.
// How long a started service may take to run on a loaded machine; a running one answers at once.
constexpr std::chrono::seconds kStarted{60};
// No step here is meant to time out, and under a loaded sanitizer run a service's start, its
// health record and its stop (the leak check as it exits) each take seconds: the steps' own
// waits, which the fixture's clock runs fast, run only five times faster here (a 45 s stop wait
// is 9 s of real time, the 120 s wait for a healthy Host 24 s).
constexpr int kSpeedup = 5;
// The relocation's waits for a service to stop, 60 s of real time.
constexpr int kStopSeconds = 60 * kSpeedup;

struct Shard {
    int first;  // from 0
    int of;
};
void PrintTo(const Shard& shard, std::ostream* out) { *out << "calls " << shard.first + 1 << " + " << shard.of << "n"; }

class SetupKillPoints : public relocation::test::MoveFixture, public ::testing::WithParamInterface<Shard> {
protected:
    void SetUp() override {
        MoveFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        clock.speedup = kSpeedup;
        machine->host_stop_seconds = machine->maintenance_stop_seconds = kStopSeconds;
        if (auto available = velmora::test::kill_points_available(); !available)
            GTEST_SKIP() << "no kill points here: " << available.error().message();
    }

    SetupRun setup(const os::InstallNames& names = os::kCurrentNames) {
        return SetupRun{*machine, host_program(names), names};
    }
    velmora::test::KillPointPlan plan(int k) const {
        return {velmora::test::KillPoint::kill, k, {dir.path(), systemd->unit_dir()}, true, true, true};
    }

    // A machine with nothing installed: every service of either names stopped and deleted, their
    // folders and state gone.
    void clean() {
        remove_services({"VelmoraHost", "VelmoraMaintenance", "OlvenarHost", "OlvenarMaintenance"});
        fs::remove_all(dir.path() / "polkit-actions");
        for (const char* sub : {"program-files", "program-data", "system"}) {
            // The removal takes the System folder away with its programs.
            fs::create_directories(dir.path() / sub);
            ::chmod((dir.path() / sub).c_str(), 0755);
            for (const auto& e : fs::directory_iterator(dir.path() / sub)) fs::remove_all(e.path());
        }
        for (const auto& e : fs::directory_iterator(systemd->unit_dir()))
            if (e.path().filename().string().starts_with("Velmora") ||
                e.path().filename().string().starts_with("Olvenar"))
                fs::remove_all(e.path());
        fs::remove(dir.path() / "events.log");
        (void)systemd->systemctl({"daemon-reload"});
    }

    // What is left that a finished step leaves nowhere: temporary and staging files.
    std::string leftovers() const {
        std::string out;
        for (const fs::path& root :
             {dir.path() / "program-files", dir.path() / "program-data", dir.path() / "system",
              dir.path() / "polkit-actions", systemd->unit_dir()}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // The running Hosts write their state the while: a state file's temporary is theirs
                // (those a crash leaves are swept by the folder's next open).
                const bool state_write = name.ends_with(".pending") && !name.ends_with(".update-pending") &&
                                         it->path().string().starts_with((dir.path() / "program-data").string());
                if (!state_write && (name.ends_with(".new") || name.ends_with(".pending") ||
                                     name.ends_with(".tmp") || name.ends_with(".partial")))
                    out += " left:" + fs::relative(it->path(), dir.path()).string();
            }
        }
        return out;
    }
    std::string installed() {
        std::string out;
        out += runs_within("VelmoraHost", kStarted) ? "host" : "host-not-running";
        out += runs_within("VelmoraMaintenance", kStarted) ? " maintenance" : " maintenance-not-running";
        if (!fs::exists(maintenance_program(os::kCurrentNames))) out += " no-maintenance-copy";
        for (const std::string_view program : kSystemPrograms)
            if (!fs::exists(paths::system_folder() / program)) out += " missing:" + std::string(program);
        return out + leftovers();
    }
    std::string removed() {
        std::string out;
        for (const char* unit : {"VelmoraHost", "VelmoraMaintenance"})
            if (registered(unit)) out += std::string(" registered:") + unit;
        if (fs::exists(folder("Velmora Maintenance"))) out += " maintenance-folder";
        for (const std::string_view program : kSystemPrograms)
            if (fs::exists(paths::system_folder() / program)) out += " kept:" + std::string(program);
        for (const auto& e : fs::directory_iterator(systemd->unit_dir()))
            if (e.path().filename().string().starts_with("Velmora")) out += " unit:" + e.path().filename().string();
        out += leftovers();
        return out.empty() ? "removed" : out.substr(1);
    }
    // A move run again ends moved (the current names run with the identity, nothing of the
    // former is registered) or undone (the former run as before with it, nothing of the current).
    std::string moved_or_undone() {
        const auto j = journal();
        std::string phase = j ? std::string(relocation::phase_name(j->phase)) : "none";
        std::string out;
        if (phase == "Finished" || phase == "Committed") {
            out = "moved";
            if (!runs_within("VelmoraHost", kStarted)) out += " host-not-running";
            if (identity_in(os::kCurrentNames) != "identity") out += " identity-lost";
            if (registered("OlvenarHost")) out += " former-registered";
        } else if (phase == "RolledBack") {
            out = "undone";
            if (!runs_within("OlvenarHost", kStarted)) out += " former-not-running";
            if (identity_in(os::kFormerNames) != "identity") out += " identity-lost";
            if (registered("VelmoraHost")) out += " current-registered";
        } else {
            out = "journal " + phase;
        }
        return out + leftovers();
    }

    // Runs `prepare`, then `step` killed at each point of this shard in turn, then `step` again
    // unkilled, and `check`, which gives `sound` when all is well. Points and recovered ones.
    // The tests' systemd, slow or lost on a loaded machine, is no fault of the setup's: a run that
    // failed on a manager that did not answer is made again once it answers (as a person runs the
    // setup again), and a failure says when the manager itself never answered.
    std::pair<int, int> matrix(const std::string& what, const std::function<void()>& prepare,
                               const std::function<std::string()>& step, const std::function<std::string()>& check,
                               const std::vector<std::string>& sound) {
        constexpr int kManagerTries = 3;
        int points = 0, recovered = 0;
        for (int k = 1 + GetParam().first;; k += GetParam().of) {
            std::optional<velmora::test::KillPointRun> run;
            for (int tries = 1;; ++tries) {
                if (!systemd->answers_within(60s)) {
                    ADD_FAILURE() << what << " before call " << k << ": " << systemd->manager_note(0s);
                    return {points, recovered};
                }
                clean();
                prepare();
                if (HasFatalFailure()) {
                    ADD_FAILURE() << what << ", preparing call " << k << ": " << systemd->manager_note();
                    return {points, recovered};
                }
                auto ran = velmora::test::run_with_kill_point(plan(k), [&](int report) {
                    const std::string failed = step();
                    (void)!::write(report, failed.data(), failed.size());
                    return failed.empty() ? 0 : 1;
                });
                if (!ran) {
                    ADD_FAILURE() << ran.error().message();
                    return {points, recovered};
                }
                // A run that failed before its point met either the manager lost or a fault.
                if (!ran->reached && ran->exit_code != 0) {
                    if (velmora::test::NamespacedSystemd::lost_manager(ran->report) && tries < kManagerTries) {
                        std::cout << what << " before call " << k << " failed on the manager (" << ran->report
                                  << "); run again once it answers\n";
                        continue;
                    }
                    ADD_FAILURE() << what << " failed before call " << k << ": " << ran->report << "; "
                                  << systemd->manager_note();
                    return {points, recovered};
                }
                run = std::move(*ran);
                break;
            }
            if (!run->reached) break;
            ++points;
            std::string again = step();
            std::string found = check();
            bool ok = std::find(sound.begin(), sound.end(), found) != sound.end();
            std::string runs = "run again: " + (again.empty() ? std::string("ok") : again);
            if (!ok &&
                (velmora::test::NamespacedSystemd::lost_manager(again) ||
                 velmora::test::NamespacedSystemd::lost_manager(events())) &&
                systemd->answers_within(60s)) {
                std::cout << what << " killed before call " << k << ", " << runs << ": the manager was lost; run once more\n";
                again = step();
                found = check();
                ok = std::find(sound.begin(), sound.end(), found) != sound.end();
                runs += " on a lost manager, then once more: " + (again.empty() ? std::string("ok") : again);
            }
            SCOPED_TRACE(what + " killed before call " + std::to_string(k) + " (" + run->calls.back() + "), " + runs +
                         ", " + found + "; " + events() + (ok ? "" : "; " + systemd->manager_note()));
            EXPECT_TRUE(ok);
            if (ok) ++recovered;
        }
        std::cout << what << ", calls " << 1 + GetParam().first << " + " << GetParam().of << "n: " << points
                  << " kill points, " << recovered << " recovered\n";
        return {points, recovered};
    }
};

TEST_P(SetupKillPoints, AnInstallKilledAtAnyStepIsFinishedByTheNextInstall) {
    const auto [points, recovered] = matrix(
        "install", [&] { place_setup_files(os::kCurrentNames); },
        [&] {
            auto s = setup();
            auto r = install_service(s);
            return r ? std::string() : r.error().chain();
        },
        [&] { return installed(); }, {"host maintenance"});
    EXPECT_GE(points, 3);
    EXPECT_EQ(recovered, points);
}

TEST_P(SetupKillPoints, ARemovalKilledAtAnyStepIsFinishedByTheNextRemoval) {
    const auto [points, recovered] = matrix(
        "removal",
        [&] {
            place_setup_files(os::kCurrentNames);
            const auto installed = systemd->with_manager([&] {
                auto s = setup();
                return install_service(s);
            });
            ASSERT_TRUE(installed) << installed.error().chain();
            ASSERT_TRUE(runs_within("VelmoraHost", kStarted));
            ASSERT_TRUE(runs_within("VelmoraMaintenance", kStarted));
        },
        [&] {
            auto s = setup();
            auto r = remove_service(s, true);
            return r ? std::string() : r.error().chain();
        },
        [&] { return removed(); }, {"removed"});
    EXPECT_GE(points, 3);
    EXPECT_EQ(recovered, points);
}

std::string shard_name(const ::testing::TestParamInfo<Shard>& info) {
    return "From" + std::to_string(info.param.first + 1) + "Every" + std::to_string(info.param.of);
}

INSTANTIATE_TEST_SUITE_P(Calls, SetupKillPoints, ::testing::Values(Shard{0, 3}, Shard{1, 3}, Shard{2, 3}), shard_name);

// The move, shared out over more shards.
class MoveKillPoints : public SetupKillPoints {};

TEST_P(MoveKillPoints, AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup) {
    const auto [points, recovered] = matrix(
        "move",
        [&] {
            former_installation();
            new_files();
        },
        [&] { return relocation::adopt_legacy(*machine, false) <= 1 ? std::string() : std::string("no outcome"); },
        [&] { return moved_or_undone(); },
        {"moved", "undone"});
    EXPECT_GE(points, 3);
    EXPECT_EQ(recovered, points);
}

INSTANTIATE_TEST_SUITE_P(Calls, MoveKillPoints,
                         ::testing::Values(Shard{0, 12}, Shard{1, 12}, Shard{2, 12}, Shard{3, 12}, Shard{4, 12},
                                           Shard{5, 12}, Shard{6, 12}, Shard{7, 12}, Shard{8, 12}, Shard{9, 12},
                                           Shard{10, 12}, Shard{11, 12}),
                         shard_name);



}  // namespace
}  // namespace velmora::installer
