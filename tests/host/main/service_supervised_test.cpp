// The service mains and the service control of the installer and the move, against the
// supervising backend: real service processes whose reports and controls go over its socket.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/relocation/services.hpp"
#include "platform/services/supervisor.hpp"
#include "service_fixture.hpp"

namespace velmora::main {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using platform::SupervisedServiceManager;
using test_support::Installation;
using Reports = std::vector<std::string>;

// Compares whole report lines, number included, so a search for "STOPPED 0" is not met by "STOPPED
// 1".
bool has(const Reports& reports, std::string_view report) {
    return std::find(reports.begin(), reports.end(), report) != reports.end();
}

// Matches the start of the line only, since the exit code follows it. One exit anywhere in the
// history is enough, so after a restart the first process's exit still counts. It reads
// reports_locked because it runs inside a wait_until predicate; outside of one the tests call
// reports().
bool exited(SupervisedServiceManager& services, std::string_view name) {
    for (const auto& r : services.reports_locked(name))
        if (r.starts_with("EXIT")) return true;
    return false;
}

// Holds the supervising manager and the name of the service under test. A test writes the
// behaviour, starts the service, waits for its reports and then drives the manager or the
// installer's functions. The skip in the set-up keeps the test body from running without root.
class SupervisedService : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the Host service runs as root; these tests need root";
    }
    // Registers the installation's Host service with the definition's full configuration and starts it.
    void start(Installation& install, std::string_view behaviour) {
        // Written before the start because the test program reads its behaviour once, at the top
        // of its main.
        install.behave(behaviour);
        installer::ServiceControl control{services};
        // A fatal failure here returns from this helper only and the test body goes on, which is
        // why the tests next assert a report or an exit of their own.
        ASSERT_TRUE(installer::start_service_if_stopped(control, install.definition()));
    }
    // Looks through the whole history, not the current state, so a report that was followed by
    // others before the wait began still counts.
    bool wait_for(std::string_view report, std::chrono::milliseconds limit = 20s) {
        return services.wait_until(limit, [&](SupervisedServiceManager& s) { return has(s.reports_locked(name), report); });
    }
    bool wait_exit(std::chrono::milliseconds limit = 30s) {
        return services.wait_until(limit, [&](SupervisedServiceManager& s) { return exited(s, name); });
    }

    SupervisedServiceManager services;
    // Read by wait_for and wait_exit at each call, so a test about another service sets this
    // first.
    std::string name = "VelmoraHost";
};

TEST_F(SupervisedService, InterrogateAnswersZeroOtherControlsOneHundredTwentyAndShutdownStops) {
    Installation install;
    start(install, "daemon ok\n");
    ASSERT_TRUE(wait_for("RUNNING"));
    // Compared while the process is surely up, as RUNNING has been reported; after the exit the
    // same lookup is an error, checked further down.
    EXPECT_EQ(os::service_process_id(services), services.query_status(name)->process_id);
    EXPECT_EQ(services.control(name, platform::kControlInterrogate), 0u);
    for (std::uint32_t code : {platform::kControlPause, platform::kControlContinue, platform::kControlParamChange,
                               platform::kControlPreshutdown, 200u}) {
        EXPECT_EQ(services.control(name, code), 120u) << code;
    }
    // The refused controls must have no side effect, so the service is still running after the
    // whole loop.
    EXPECT_EQ(services.query_status(name)->state, ServiceState::running);

    // Shutdown is accepted and ends the service just as a stop does, with exit code 0 and the same
    // final reports.
    EXPECT_EQ(services.control(name, platform::kControlShutdown), 0u);
    ASSERT_TRUE(wait_exit());
    EXPECT_EQ(os::service_process_id(services).error().message(), "Host service is not running");
    // A daemon that ends at once with the stop may end before the first Stop pending report.
    auto reports = services.reports(name);
    std::erase(reports, "STOP_PENDING 1");
    // The whole list is compared, so a further check point such as "STOP_PENDING 2", or a second
    // exit, would fail the test; only the first check point is optional.
    EXPECT_EQ(reports, (Reports{"REGISTER VelmoraHost", "RUNNING", "STOPPED 0", "EXIT 0"}));
    // The text is also empty when the log was never created, so this says that a clean stop writes
    // no event.
    EXPECT_EQ(install.event_text(), "");
}

TEST_F(SupervisedService, ASlowStopReportsACheckPointEveryFiveSecondsAndASecondStopIsRefusedAtOnce) {
    Installation install;
    // The daemon goes on for 12 s after the stop. With a check point at once and then every 5 s,
    // reports fall at about 0, 5 and 10 s, and the next, at 15 s, would come after the end: three
    // in all.
    start(install, "daemon slow 12000\n");
    ASSERT_TRUE(wait_for("RUNNING"));
    ASSERT_TRUE(services.stop(name));
    ASSERT_TRUE(wait_for("STOP_PENDING 1"));
    // Sent once the first check point is in, so that the service is known to be stopping; the
    // refusal comes from that state and must not disturb the stop already under way, whose full
    // list is checked below.
    auto again = services.stop(name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), platform::kErrorServiceCannotAcceptControl);
    ASSERT_TRUE(wait_exit());
    EXPECT_EQ(services.reports(name), (Reports{"REGISTER VelmoraHost", "RUNNING", "STOP_PENDING 1", "STOP_PENDING 2",
                                               "STOP_PENDING 3", "STOPPED 0", "EXIT 0"}));
}

TEST_F(SupervisedService, ADaemonErrorStopsWithExitCodeOneAndOneEventWithoutAStopReport) {
    Installation install;
    start(install, "daemon fail\n");
    ASSERT_TRUE(wait_exit());
    // This daemon returns its error without waiting for a stop, so nobody asked the service to end
    // and no STOP_PENDING line stands between RUNNING and STOPPED.
    EXPECT_EQ(services.reports(name), (Reports{"REGISTER VelmoraHost", "RUNNING", "STOPPED 1", "EXIT 1"}));
    const std::string events = install.event_text();
    // The count guards against the same failure being logged twice on its way out; the next check
    // covers the text, where the cause follows the message after a colon.
    EXPECT_EQ(test_support::count_of(events, "Installed Host service stopped: "), 1u);
    EXPECT_NE(events.find("Installed Host service stopped: The test daemon failed: its cause"), std::string::npos);
}

TEST_F(SupervisedService, AnotherAccountThanLocalSystemWritesTheStopEventAndStartsNoWork) {
    Installation install;
    install.behave("daemon ok\n");
    // The Host folder is created with mode 0755 and belongs to root, so without this the process
    // running as "nobody" could not create events.log and the event checked below would be lost.
    install.open_events_to_everyone();
    auto definition = install.definition();
    definition.account = "nobody";
    installer::ServiceControl control{services};
    // Configured and started by hand, because the start helper takes the installation's definition
    // as it is and would leave out the changed account.
    ASSERT_TRUE(installer::configure_service(control, definition));
    ASSERT_TRUE(services.start(name));
    ASSERT_TRUE(wait_exit());
    // Neither REGISTER nor RUNNING comes before the exit, so the account is refused before the
    // service registers itself.
    EXPECT_EQ(services.reports(name), (Reports{"EXIT 1"}));
    EXPECT_NE(install.event_text().find(
                  "Installed Host service stopped: This operation requires the installed LocalSystem service"),
              std::string::npos);
}

TEST_F(SupervisedService, BlockingWorkStillRunningAfterTheGraceIsAbandonedAndStoppedReported) {
    Installation install;
    // The job runs a minute; the service waits 10 s for it, not the minute.
    start(install, "daemon blocking 60000\n");
    ASSERT_TRUE(wait_for("RUNNING"));
    ASSERT_TRUE(services.stop(name));
    // The limit lies between the two times that matter: well over the 10 s grace and under the
    // job's 60 s, so an exit within 40 s cannot come from the job having finished.
    ASSERT_TRUE(wait_exit(40s));
    const auto reports = services.reports(name);
    // Looked up singly, not as a whole list, since the number of check points during the grace
    // depends on timing.
    EXPECT_TRUE(has(reports, "STOPPED 0"));
    EXPECT_TRUE(has(reports, "EXIT 0"));
}

TEST_F(SupervisedService, ARuntimeThatCannotBeBuiltAfterRunningReportsStoppedWithOneAndIsRestarted) {
    Installation install;
    start(install, "runtime fail\n");
    ASSERT_TRUE(wait_exit());
    const Reports first{"REGISTER VelmoraHost", "RUNNING", "STOPPED 1", "EXIT 1"};
    // Has to be read before the restart, 10 s after the failure, adds the next process's lines to
    // the same history.
    EXPECT_EQ(services.reports(name), first);
    // The first of the failure actions: a restart after 10 s.
    EXPECT_TRUE(services.wait_until(25s, [&](SupervisedServiceManager& s) { return s.reports_locked(name).size() > 4; }));
    // The first process left four lines, so the fifth awaited above belongs to the second process,
    // and the count shows one restart by the supervisor itself.
    EXPECT_EQ(services.restarts(name), 1);
}

TEST_F(SupervisedService, StoppedWithTheProcessStillRunningIsWaitedForAtLeastTenSeconds) {
    struct Row {
        int linger_ms;
        bool stops;
    };
    // The clock runs at twice real time in the pauses below, so the ten seconds granted take about
    // 5 real seconds. A process lingering 3 s has gone by then; one lingering 12 s has not, and
    // the stop fails.
    for (const Row row : {Row{3000, true}, Row{12000, false}}) {
        Installation install;
        start(install, "daemon ok\nlinger " + std::to_string(row.linger_ms) + "\n");
        ASSERT_TRUE(wait_for("RUNNING"));
        ManualClock clock;
        bool first = true;
        // The 45 s limit is all but used up by the first poll's pause.
        installer::ServiceControl control{services, clock, [&](std::chrono::milliseconds d) {
                                              // The first pause takes 44.9 s off the 45 s limit
                                              // and leaves 0.1 s. A wait bound by that limit alone
                                              // would give up almost at once, so the 3 s row
                                              // passes only because of the separate ten seconds.
                                              clock.advance(first ? std::chrono::milliseconds(44900) : d);
                                              first = false;
                                              // Real time passes too, half the clock's, for the lingering process.
                                              std::this_thread::sleep_for(d / 2);
                                          }};
        auto stopped = installer::stop_and_remove_service(control, install.definition(), true, os::kCurrentNames);
        EXPECT_EQ(static_cast<bool>(stopped), row.stops) << row.linger_ms;
        if (!stopped) {
            // The service had reported itself stopped, yet the process that is still there is
            // treated like a service that is still stopping, and its registration is kept.
            EXPECT_EQ(stopped.error().message(), installer::kStillStopping);
            EXPECT_TRUE(services.query_config(name)) << "not deleted after a failed stop";
        } else {
            EXPECT_EQ(services.query_config(name).error().code(), platform::kErrorServiceDoesNotExist);
        }
        if (!stopped) wait_exit();  // a stopped one was waited for, and deleted with its reports
    }
}

TEST_F(SupervisedService, AServiceIgnoringTheStopFailsTheInstallerAfterFortyFiveOrOneHundredEightySeconds) {
    for (const auto& [service, limit] : {std::pair{"VelmoraHost", 45s}, std::pair{"VelmoraMaintenance", 180s}}) {
        // The fixture's waits follow this name, so it has to change along with the service name in
        // the definition.
        name = service;
        Installation install;
        install.behave("daemon ignore\n");
        auto definition = install.definition();
        definition.service_name = service;
        installer::ServiceControl control(services);
        ASSERT_TRUE(installer::start_service_if_stopped(control, definition));
        ASSERT_TRUE(wait_for("RUNNING"));
        ManualClock clock;
        const auto begin = clock.steady_now();
        // A second control for the same manager: the start above ran on real time, while here each
        // pause only moves the manual clock, so even the 180 s limit is used up without waiting
        // for it.
        installer::ServiceControl timed{services, clock, [&](std::chrono::milliseconds d) { clock.advance(d); }};
        auto stopped = installer::stop_and_remove_service(timed, definition, true, os::kCurrentNames);
        ASSERT_FALSE(stopped) << service;
        EXPECT_EQ(stopped.error().message(), installer::kStillStopping);
        EXPECT_GE(clock.steady_now() - begin, limit) << service;
        // The two bounds hold the failure to the second after the limit: from 45 to under 46 s for
        // the Host, from 180 to under 181 s for the Maintenance service.
        EXPECT_LT(clock.steady_now() - begin, limit + 1s) << service;
        // Not deleted, since it did not stop; the supervisor kills it at the end.
        EXPECT_TRUE(wait_for("STOP_PENDING 1"));
        EXPECT_TRUE(services.query_config(service));
    }
}

TEST_F(SupervisedService, AStartRefusedAsNoSafeBootServiceCountsAsStartedOnlyInSafeMode) {
    Installation install;
    install.behave("daemon ok\n");
    installer::ServiceControl control{services};
    ASSERT_TRUE(installer::configure_service(control, install.definition()));
    // Makes the manager refuse the start with this code. It stays in force to the end of the test,
    // so both starts below meet the same refusal and differ only in what safe_mode_boot answers.
    services.refuse_start(name, platform::kErrorNotSafebootService);
    auto normal = installer::start_service_if_stopped(control, install.definition());
    ASSERT_FALSE(normal);
    EXPECT_EQ(normal.error().code(), platform::kErrorNotSafebootService);
    control.safe_mode_boot = [] { return Result<bool>(true); };
    EXPECT_TRUE(installer::start_service_if_stopped(control, install.definition()));
}

TEST_F(SupervisedService, AServiceFlaggedOrMarkedForDeletionIsNotRegistered) {
    Installation install;
    start(install, "daemon ok\n");
    ASSERT_TRUE(wait_for("RUNNING"));
    installer::ServiceControl control{services};
    // Compared with the value, because a Result that holds false is still a success and a plain
    // truth test would pass for it.
    EXPECT_EQ(relocation::open_service(control, name), true);
    services.set_delete_flag(name, true);
    EXPECT_EQ(relocation::open_service(control, name), false);
    services.set_delete_flag(name, false);
    // The process is still running, so the removal only marks the service. Until the process ends
    // its configuration answers with "marked for delete", and after that with "does not exist".
    ASSERT_TRUE(services.remove(name));
    EXPECT_EQ(relocation::open_service(control, name), false);
    EXPECT_EQ(services.query_config(name).error().code(), platform::kErrorServiceMarkedForDelete);
    // A service marked for deletion must still take a stop, otherwise nothing here would end its
    // process and the removal would never be completed.
    ASSERT_TRUE(services.stop(name));
    // Gone once its process has ended.
    EXPECT_TRUE(services.wait_until(20s, [&](SupervisedServiceManager& s) { return s.reports_locked(name).empty(); }));
    EXPECT_EQ(services.query_config(name).error().code(), platform::kErrorServiceDoesNotExist);
}

// Puts the calling thread on one processor at idle priority, so that the threads it starts
// afterwards (which keep the processor but not the priority) run ahead of it whenever they can.
class BehindItsOwnThreads {
public:
    // Remembers the allowed processors for the destructor and then pins the thread to the one it
    // is on. Threads and processes started later inherit that, so an object of this class has to
    // exist before the service is started.
    BehindItsOwnThreads() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    // Kept apart from the constructor because a new thread also inherits the scheduling policy:
    // called earlier, it would put the threads meant to run first at idle priority too.
    void yield_priority() {
        // The idle policy accepts no priority other than 0, which the empty braces give.
        const sched_param idle{};
        ::sched_setscheduler(0, SCHED_IDLE, &idle);
    }
    // Runs on an early return from a failed assertion as well, so later rounds and tests in this
    // process do not stay pinned or idle.
    ~BehindItsOwnThreads() {
        const sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        ::sched_setaffinity(0, sizeof before_, &before_);
    }

private:
    cpu_set_t before_;
};

TEST_F(SupervisedService, AStopAnsweredJustBeforeTheProcessEndsCountsAsAnswered) {
    // The process ends at once after its answer, and a deleted service goes with it. The process
    // is held until the stop is sent, then let go while the supervisor is held, so that its answer,
    // its end and the removal queue up; the stopper runs only once the supervisor's threads have
    // taken them all. The answer still counts.
    for (const bool deleted : {true, false}) {
        for (int round = 0; round < 3; ++round) {
            Installation install;
            BehindItsOwnThreads behind;
            start(install, "daemon ok\n");
            ASSERT_TRUE(wait_for("RUNNING"));
            if (deleted) {
                // Removed while running, so it is only marked and disappears with its process,
                // taking its reports along. That is the harder case, where the stop's answer has
                // to outlast the service it belongs to.
                ASSERT_TRUE(services.remove(name));
            }
            const auto pid = static_cast<pid_t>(services.query_status(name)->process_id);
            ::kill(pid, SIGSTOP);
            std::thread holder([&] {
                std::this_thread::sleep_for(100ms);  // the stopper sends its control meanwhile
                // Used for its hold on the supervisor, not for waiting: the predicate lets the
                // process go, sleeps through its answer and its end, and returns true so that it
                // runs just once.
                services.wait_until(20s, [&](SupervisedServiceManager&) {
                    ::kill(pid, SIGCONT);
                    std::this_thread::sleep_for(500ms);
                    return true;
                });
            });
            // Comes after the holder thread has been created, which would otherwise be idle too,
            // and before the stop, so that this thread is the last to see the answer.
            behind.yield_priority();
            EXPECT_TRUE(services.stop(name)) << (deleted ? "deleted, round " : "round ") << round;
            holder.join();
            if (deleted) {
                EXPECT_TRUE(services.wait_until(20s, [&](SupervisedServiceManager& s) { return s.reports_locked(name).empty(); }));
            } else {
                ASSERT_TRUE(wait_exit());
                // The registration outlives the process here and has to go, since the next round
                // has its program in another folder and would find the name taken by a foreign
                // service.
                ASSERT_TRUE(services.remove(name));
            }
        }
    }
}

TEST_F(SupervisedService, StopAndWaitPassesAStopAfterFiftyNineSecondsAndFailsAtSixty) {
    for (const bool stops_at_59 : {true, false}) {
        Installation install;
        start(install, "daemon ignore\n");
        ASSERT_TRUE(wait_for("RUNNING"));
        const auto pid = services.query_status(name)->process_id;
        ManualClock clock;
        const auto begin = clock.steady_now();
        bool killed = false;
        // The pause doubles as the script: the manual clock advances with each poll, and at the
        // first one to reach 59 s the process is killed, one second inside the limit of 60.
        installer::ServiceControl control{services, clock, [&](std::chrono::milliseconds d) {
                                              clock.advance(d);
                                              if (stops_at_59 && !killed && clock.steady_now() - begin >= 59s) {
                                                  // Set before the kill so that later polls leave the
                                                  // old process id alone.
                                                  killed = true;
                                                  ::kill(static_cast<pid_t>(pid), SIGKILL);
                                                  // Waits in real time until the supervisor has seen
                                                  // the exit, so that the next poll finds the service
                                                  // stopped and not still stopping.
                                                  wait_exit();
                                              }
                                          }};
        auto stopped = relocation::stop_and_wait(control, name, 60);
        EXPECT_EQ(static_cast<bool>(stopped), stops_at_59);
        if (!stopped) {
            EXPECT_EQ(stopped.error().message(), "A Host service did not stop");
        }
        // In the failing case the daemon would go on ignoring the stop for a day, so it is ended
        // here before its service is removed.
        if (!killed) ::kill(static_cast<pid_t>(pid), SIGKILL);
        wait_exit();
        ASSERT_TRUE(services.remove(name));  // and with it the restart its failure would bring
    }
}

TEST_F(SupervisedService, TheHealthProofTable) {
    Installation install;
    start(install, "daemon ok\n");
    ASSERT_TRUE(wait_for("RUNNING"));
    const auto pid = services.query_status(name)->process_id;
    const relocation::HealthExpectation expected{"0.49.4", "hold-1"};
    // Health records carry whole seconds since the epoch; taking them from the manual clock puts a
    // record's age on the same time line as the code that judges it.
    auto now_s = [](const ManualClock& c) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(c.system_now().time_since_epoch()).count());
    };
    // A record's age is its distance from the manual clock's present. The limit lies between 12 s,
    // which passes, and 13 s, which does not. Without an expectation a missing record is accepted,
    // but one that is there must still be fresh.
    struct Row {
        const char* name;
        bool with_expectation;
        int age_s;  // -1: no record
        bool healthy;
    };
    const Row rows[] = {
        {"fresh record of the expected version and hold", true, 1, true},
        {"a record 13 s old", true, 13, false},
        {"a record 12 s old", true, 12, true},
        {"no record with an expectation", true, -1, false},
        {"no expectation, no record, running", false, -1, true},
        {"no expectation, a stale record", false, 20, false},
    };
    for (const Row& row : rows) {
        ManualClock clock;
        installer::ServiceControl control{services, clock, [&](std::chrono::milliseconds d) { clock.advance(d); }};
        // Builds the record anew at each call, so its age stays the same while the clock advances;
        // a fixed one would grow stale during the twenty seconds of proof.
        auto reader = [&]() -> std::optional<update::Health> {
            if (row.age_s < 0) return std::nullopt;
            return update::Health{"0.49.4", pid, now_s(clock) - static_cast<std::uint64_t>(row.age_s), "hold-1"};
        };
        const auto begin = clock.steady_now();
        auto proof = relocation::wait_until_healthy(
            control, name, row.with_expectation ? std::optional(expected) : std::nullopt, std::nullopt, reader);
        EXPECT_EQ(static_cast<bool>(proof), row.healthy) << row.name;
        if (proof) {
            // A healthy answer must not come early: the service has to hold for 20 s of the clock,
            // even when the first record is already good.
            EXPECT_GE(clock.steady_now() - begin, 20s) << row.name;
        } else {
            EXPECT_EQ(proof.error().message(), "The Host service did not prove healthy") << row.name;
        }
    }
    // The other names' Host must stay stopped meanwhile.
    ManualClock clock;
    installer::ServiceControl control{services, clock, [&](std::chrono::milliseconds d) { clock.advance(d); }};
    // The running service's own name is passed as the other one that must stay stopped, which
    // makes it count as started without a second service being set up.
    auto proof = relocation::wait_until_healthy(control, name, std::nullopt, std::string_view(name),
                                                [] { return std::optional<update::Health>(); });
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().message(), "The other Host service started meanwhile");
}

TEST_F(SupervisedService, AHostThatRestartsWithANewProcessStartsItsTwentySecondsAgain) {
    Installation install;
    start(install, "daemon ok\n");
    ASSERT_TRUE(wait_for("RUNNING"));
    // With no failure actions the supervisor leaves the killed service down, so the one restart is
    // the start made below, at a known moment.
    ASSERT_TRUE(services.set_failure_actions(name, {}));
    const auto first = services.query_status(name)->process_id;
    ManualClock clock;
    const auto begin = clock.steady_now();
    bool restarted = false;
    installer::ServiceControl control{services, clock, [&](std::chrono::milliseconds d) {
                                          clock.advance(d);
                                          // Kills the first process once 10 s of the proof have
                                          // passed, and only once; without the flag each later
                                          // poll would do it again.
                                          if (restarted || clock.steady_now() - begin < 10s) return;
                                          restarted = true;
                                          ::kill(static_cast<pid_t>(first), SIGKILL);
                                          wait_exit();
                                          ASSERT_TRUE(services.start(name));
                                          services.wait_until(20s, [&](SupervisedServiceManager& s) {
                                              const auto reports = s.reports_locked(name);
                                              // The history keeps the first process's RUNNING, so
                                              // waiting for that line alone would end at once; the
                                              // second one shows that the new process is up.
                                              return std::count(reports.begin(), reports.end(), "RUNNING") == 2;
                                          });
                                      }};
    auto proof = relocation::wait_until_healthy(control, name, std::nullopt, std::nullopt,
                                                [] { return std::optional<update::Health>(); });
    ASSERT_TRUE(proof);
    EXPECT_TRUE(restarted);
    EXPECT_NE(services.query_status(name)->process_id, first);
    // 10 s under the first process do not count towards the second, which needs its own 20 s, so
    // the proof takes at least 30 s.
    EXPECT_GE(clock.steady_now() - begin, 30s);
}

TEST_F(SupervisedService, TheOwnershipTableAndTheCheckedLookup) {
    Installation install;
    const auto ours = install.definition();
    const std::string quoted = "\"" + ours.program_path.string() + "\"";
    std::string other_case = quoted;
    // Path and argument are compared without regard to case. On this file system the upper-case
    // path names no such file, which does not matter because the test never starts the service.
    std::transform(other_case.begin(), other_case.end(), other_case.begin(), ::toupper);
    struct Row {
        const char* name;
        std::string command_line;
        std::string account;
        bool belongs;
    };
    const Row rows[] = {
        {"this program", quoted + " --service", "LocalSystem", true},
        {"the path in another letter case", other_case + " --SERVICE", "localsystem", true},
        {"another program", "/usr/bin/sleep 100", "LocalSystem", false},
        {"this program without --service", quoted, "LocalSystem", false},
        {"another account", quoted + " --service", "nobody", false},
    };
    installer::ServiceControl control{services};
    for (const Row& row : rows) {
        // Registered directly with the manager, past the installer, so that any command line and
        // account can stand under the Host's name.
        ASSERT_TRUE(services.create(name, {"Velmora Host", row.command_line, row.account, platform::StartType::automatic}));
        auto opened = installer::open_host_service(control, ours);
        EXPECT_EQ(static_cast<bool>(opened), row.belongs) << row.name;
        if (!opened) {
            EXPECT_EQ(opened.error().message(), installer::kForeignService) << row.name;
            // Nothing is changed by a refused configuration either.
            EXPECT_FALSE(installer::configure_service(control, ours));
            // The refusal has to come before the first change, so the foreign command line is
            // still there word for word.
            EXPECT_EQ(services.query_config(name)->command_line, row.command_line);
        }
        ASSERT_TRUE(services.remove(name));
    }
    // The move's lookup of the former Host finds it registered for another program.
    ASSERT_TRUE(services.create("OlvenarHost", {"Velmora Host", quoted + " --service", "LocalSystem",
                                                platform::StartType::automatic}));
    auto checked = relocation::open_checked_service(control, os::kFormerNames, relocation::Which::host);
    ASSERT_FALSE(checked);
    // The program is ours, not the one expected under the former names, so the lookup reports an
    // error. A service that is not registered at all gives a plain false, as the next check shows.
    EXPECT_EQ(checked.error().message(), "The service OlvenarHost runs another program");
    EXPECT_EQ(relocation::open_checked_service(control, os::kCurrentNames, relocation::Which::maintenance), false);
    EXPECT_TRUE(relocation::own_maintenance_missing(control));
    ASSERT_TRUE(services.create("VelmoraMaintenance", {"Velmora Host Maintenance", "\"/x\" --maintenance-service",
                                                       "LocalSystem", platform::StartType::automatic}));
    // A registration under that name is enough to end the missing state, even with "/x" as its
    // program.
    EXPECT_FALSE(relocation::own_maintenance_missing(control));
}

TEST_F(SupervisedService, ConfigurationKeepsAMatchingRegistrationAndReplacesAFormerOne) {
    Installation install;
    const auto ours = install.definition();
    std::string other_case = ours.command_line();
    std::transform(other_case.begin(), other_case.end(), other_case.begin(), ::toupper);
    installer::ServiceControl control{services};
    // Both registrations have our command line in upper case, which counts as ours. With the
    // current display name it is kept as it stands; with the other one it is rewritten, so the
    // command line tells which path was taken.
    for (const char* display : {"Velmora Host", "Olvenar Host"}) {
        ASSERT_TRUE(services.create(name, {display, other_case, "LocalSystem", platform::StartType::automatic}));
        ASSERT_TRUE(installer::configure_service(control, ours));
        const auto config = services.query_config(name);
        const bool kept = std::string_view(display) == installer::kHostDisplayName;
        EXPECT_EQ(config->command_line, kept ? other_case : ours.command_line()) << display;
        EXPECT_EQ(config->display_name, installer::kHostDisplayName);
        // The description and the failure actions were not part of the registration made above, so
        // the configuration sets them in both cases, also where it keeps the rest.
        EXPECT_EQ(services.query_description(name), std::string(installer::kServiceDescription));
        EXPECT_EQ(services.query_failure_actions(name), installer::kFailureActions);
        ASSERT_TRUE(services.remove(name));
    }
}

TEST(ProgramFolder, IsCreatedOnceAndCheckedEachTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "program folders belong to root; this test needs root";
    velmora::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto folder = dir.path() / "Velmora Maintenance";
    ASSERT_TRUE(installer::create_program_dir(folder));
    // The second call meets the folder made by the first and must accept it, as a repeated
    // installation would.
    ASSERT_TRUE(installer::create_program_dir(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0755));
    const auto file = dir.path() / "a file";
    velmora::test::write_text_file(file, "x");
    // The path exists but is a regular file, so mere existence is not enough to pass as a program
    // folder.
    EXPECT_FALSE(installer::create_program_dir(file));
}

}  // namespace
}  // namespace velmora::main
