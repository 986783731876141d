// The move from the former names under a real systemd: the whole move, its undo when the new
// Host does not prove healthy, a move interrupted after each phase and undone by the next
// recovery, a failed undo with its back-off and the recovery that settles it, resumes by their
// retry time, and the lock between processes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <limits>

#include "move_fixture.hpp"
#include "host/installer/names.hpp"
#include "host/relocation/state_folder.hpp"
#include "platform/os/delete_on_reboot.hpp"

namespace velmora::relocation::test {
namespace {

using Phase = RelocationPhase;

class Move : public MoveFixture {};

std::u16string ring(std::size_t n) { return std::u16string(n, u'b'); }

void set_ring(const registry::Store& store, std::u16string_view value) {
    registry::Key key;
    std::uint32_t disposition = 0;
    ASSERT_EQ(store.create_key(registry::Store::predefined(registry::Predefined::local_machine), "SOFTWARE\\Olvenar",
                               registry::kSetValue | registry::kWow64_64Key, key, disposition),
              registry::kSuccess);
    ASSERT_EQ(store.set_value(key, "UpdateRing", registry::kRegSz, registry::reg_sz_bytes(value)), registry::kSuccess);
}

std::optional<std::u16string> read_ring(const registry::Store& store, std::string_view product) {
    std::u16string value;
    const auto s = registry::get_string_value(store, registry::Store::predefined(registry::Predefined::local_machine),
                                              "SOFTWARE\\" + std::string(product), "UpdateRing",
                                              registry::kWow64_64Key, 1024, value);
    if (s != registry::kSuccess) return std::nullopt;
    return value;
}

TEST_F(Move, AMoveKeepsTheIdentityRunsTheNewHostAndRemovesTheFormerInstallation) {
    former_installation();
    new_files();
    ASSERT_TRUE(safemode::write_entry(safe, "OlvenarHost"));
    set_ring(*registry, ring(31));
    ASSERT_TRUE(runs_within("OlvenarHost", 20s));

    EXPECT_EQ(adopt_legacy(*machine, false), 0) << events();

    EXPECT_NE(events().find("Velmora Host moved to its Velmora names"), std::string::npos) << events();
    EXPECT_EQ(events().find("removed later"), std::string::npos);
    const auto j = journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->phase, Phase::Finished);
    EXPECT_EQ(j->version, "0.49.4");
    EXPECT_FALSE(j->from_maintenance);
    EXPECT_TRUE(j->maintenance_running);
    EXPECT_EQ(j->failed_undos, 0u);
    EXPECT_EQ(identity_in(os::kCurrentNames), "identity");
    EXPECT_FALSE(fs::exists(state_folder(os::kFormerNames)));
    EXPECT_EQ(state_of("VelmoraHost"), ServiceState::running);
    EXPECT_EQ(start_type("VelmoraHost"), StartType::automatic);
    EXPECT_TRUE(runs_within("VelmoraMaintenance", 20s));
    EXPECT_FALSE(registered("OlvenarHost"));
    EXPECT_FALSE(registered("OlvenarMaintenance"));
    // The new program, then the Maintenance copy's source and the copy made from it.
    EXPECT_EQ(checked_programs, (std::vector<fs::path>{host_program(os::kCurrentNames), host_program(os::kCurrentNames),
                                                       maintenance_program(os::kCurrentNames)}));
    EXPECT_TRUE(fs::exists(maintenance_program(os::kCurrentNames)));
    // The former folders go at the next restart at the latest.
    EXPECT_TRUE(!fs::exists(folder("Olvenar Host")) ||
                read_or_empty(os::reboot_list_path()).find("Olvenar Host") != std::string::npos);
    EXPECT_EQ(safemode::read_entry(safe, "VelmoraHost"), true);
    EXPECT_EQ(safemode::read_entry(safe, "OlvenarHost"), false);
    EXPECT_EQ(read_ring(*registry, "Velmora"), ring(31));
    EXPECT_EQ(read_ring(*registry, "Olvenar"), std::nullopt);
    // The update hold was released once the new Host echoed it.
    auto storage = open_storage(*machine);
    ASSERT_TRUE(storage);
    EXPECT_EQ(state::state_file_exists(*storage, state::kUpdateHoldFile), false);
}

TEST_F(Move, ANewHostThatNeverProvesHealthyIsUndoneAndTheFormerHostRunsAgain) {
    former_installation();
    place_program(host_program(os::kCurrentNames), "");  // runs, but writes no health record
    // The setup's uninstall entry under the current names.
    registry::Key entry;
    std::uint32_t disposition = 0;
    const auto machine_root = registry::Store::predefined(registry::Predefined::local_machine);
    const std::string uninstall = std::string(installer::kUninstallKey) + "Velmora Host";
    ASSERT_EQ(registry->create_key(machine_root, uninstall, registry::kSetValue | registry::kWow64_64Key, entry,
                                   disposition),
              registry::kSuccess);

    EXPECT_EQ(adopt_legacy(*machine, false), 1);

    EXPECT_NE(events().find("Velmora Host: The Host was not moved and runs as before: The Host service did not prove "
                            "healthy"),
              std::string::npos)
        << events();
    expect_rolled_back("The Host service did not prove healthy");
    EXPECT_EQ(identity_in(os::kFormerNames), "identity");
    EXPECT_FALSE(fs::exists(state_folder(os::kCurrentNames)));
    EXPECT_EQ(state_of("OlvenarHost"), ServiceState::running);
    EXPECT_EQ(start_type("OlvenarHost"), StartType::automatic);
    EXPECT_TRUE(runs_within("OlvenarMaintenance", 20s));
    EXPECT_EQ(start_type("OlvenarMaintenance"), StartType::automatic);
    EXPECT_FALSE(registered("VelmoraHost"));
    EXPECT_FALSE(registered("VelmoraMaintenance"));
    // Nothing of the current names is left to use the setup's files.
    EXPECT_FALSE(fs::exists(folder("Velmora Host")));
    EXPECT_FALSE(fs::exists(folder("Velmora Maintenance")));
    EXPECT_EQ(registry->open_key(machine_root, uninstall, registry::kRead | registry::kWow64_64Key, entry),
              registry::kFileNotFound);
}

TEST_F(Move, AFailureAtAStepOfTheMoveIsUndoneInTheSameRunOrBacksOff) {
    struct Case {
        const char* step;
        std::function<void()> inject;
        std::string reason;
        Phase phase;  // RolledBack: undone; RollingBack: the undo failed too and waits
    };
    const Case cases[] = {
        {"registering: the publisher check",
         [&] { machine->check_program = [](const fs::path&) -> Status { return fail("Not signed by Morvath"); }; },
         "Not signed by Morvath", Phase::RolledBack},
        {"moving the state folder",
         [&] {
             machine->rename = [](const fs::path&, const fs::path&) {
                 errno = EACCES;
                 return -1;
             };
         },
         "The Host's state folder could not be renamed: rename failed", Phase::RolledBack},
        // Last: the former Host that ignores its stop stays stopping until systemd kills it.
        {"stopping the former Host, which also stops the undo",
         [&] {
             behave(os::kFormerNames, "health on\ndaemon ignore\n");
             ASSERT_TRUE(systemd->systemctl({"restart", "OlvenarHost.service"}).ok());
             ASSERT_TRUE(runs_within("OlvenarHost", 20s));
         },
         "A Host service did not stop", Phase::RollingBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove(dir.path() / "events.log");
        if (!registered("OlvenarHost")) former_installation(false);
        new_files();
        c.inject();
        const auto before = unix_now();
        EXPECT_EQ(adopt_legacy(*machine, false), 1);
        const auto j = journal();
        ASSERT_TRUE(j);
        EXPECT_EQ(j->phase, c.phase);
        EXPECT_EQ(j->reason, c.reason);
        EXPECT_EQ(identity_in(os::kFormerNames), "identity");
        if (c.phase == Phase::RolledBack) {
            EXPECT_EQ(j->failed_undos, 0u);
            EXPECT_EQ(j->retry_after, std::nullopt);
            EXPECT_NE(events().find("Velmora Host: The Host was not moved and runs as before: " + c.reason),
                      std::string::npos)
                << events();
            EXPECT_EQ(state_of("OlvenarHost"), ServiceState::running);
            EXPECT_FALSE(registered("VelmoraHost"));
        } else {
            // The undo's own failure is the outcome; the next attempt waits six hours.
            EXPECT_EQ(j->failed_undos, 1u);
            ASSERT_TRUE(j->retry_after);
            EXPECT_GE(*j->retry_after, before + 21600);
            EXPECT_LE(*j->retry_after, unix_now() + 21600);
            EXPECT_NE(events().find("Velmora Host: " + c.reason), std::string::npos) << events();
            EXPECT_EQ(events().find("runs as before"), std::string::npos) << events();
            // The setup's files stay while the move is unsettled.
            EXPECT_TRUE(fs::exists(host_program(os::kCurrentNames)));
        }
        machine->check_program = [](const fs::path&) -> Status { return {}; };
        machine->rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); };
    }
}

TEST_F(Move, AMoveInterruptedAfterEachPhaseIsUndoneByTheNextRecovery) {
    // The move's own steps, run up to the phase the journal last names, as a process that ended
    // there would have left them.
    struct Case {
        Phase reached;
    };
    for (const Case c : {Case{Phase::Registered}, Case{Phase::Stopped}, Case{Phase::Moved}, Case{Phase::Verifying}}) {
        SCOPED_TRACE(std::string(phase_name(c.reached)));
        fs::remove(dir.path() / "events.log");
        if (!registered("OlvenarHost")) former_installation();
        new_files();
        ASSERT_TRUE(runs_within("OlvenarHost", 20s));
        ASSERT_TRUE(runs_within("OlvenarMaintenance", 20s));
        auto nonce = unix_nanos_text(clock);
        ASSERT_TRUE(nonce);
        Relocation j{Phase::Prepared, "0.49.4", *nonce, false, true, std::nullopt, std::nullopt, 0};
        write(j);
        ASSERT_TRUE(register_new_services(*machine)) << events();
        j.phase = Phase::Registered;
        write(j);
        if (c.reached >= Phase::Stopped) {
            ASSERT_TRUE(stop_former_services(*machine, j));
            ASSERT_TRUE(set_start_types(*machine, Toward::current));
            j.phase = Phase::Stopped;
            write(j);
        }
        if (c.reached >= Phase::Moved) {
            ASSERT_TRUE(move_state_folder(*machine, Toward::current));
            j.phase = Phase::Moved;
            write(j);
        }
        if (c.reached == Phase::Verifying) {
            j.phase = Phase::Verifying;
            write(j);
            ASSERT_TRUE(verify_new_host(*machine, j)) << events();
        }

        ASSERT_TRUE(recover_interrupted_move(*machine, false)) << events();
        expect_rolled_back("The move was interrupted");
        EXPECT_NE(events().find("Velmora Host move recovered: RolledBack"), std::string::npos) << events();
        // The former installation runs as before, with its identity and both its services.
        EXPECT_EQ(state_of("OlvenarHost"), ServiceState::running);
        EXPECT_EQ(start_type("OlvenarHost"), StartType::automatic);
        EXPECT_TRUE(runs_within("OlvenarMaintenance", 20s));
        EXPECT_EQ(identity_in(os::kFormerNames), "identity");
        EXPECT_EQ(identity_in(os::kCurrentNames), "");
        EXPECT_FALSE(fs::exists(state_folder(os::kFormerNames) / state::kUpdateHoldFile));
        // Nothing of the current names is left: the recovery runs without keep-files.
        EXPECT_FALSE(registered("VelmoraHost"));
        EXPECT_FALSE(registered("VelmoraMaintenance"));
        EXPECT_FALSE(fs::exists(folder("Velmora Host")));
        EXPECT_FALSE(fs::exists(folder("Velmora Maintenance")));
    }
}

TEST_F(Move, TheProgressQuestionTakesAnUnreadableJournalForAMoveInProgress) {
    state_with_identity(os::kFormerNames);
    EXPECT_FALSE(move_in_progress(*machine));
    for (const auto& [phase, moving] : {std::pair{Phase::Moved, true}, std::pair{Phase::RollingBack, true},
                                        std::pair{Phase::Committed, false}, std::pair{Phase::Finished, false}}) {
        write(Relocation{phase, "0.49.4", "1", false, false, std::nullopt, std::nullopt, 0});
        EXPECT_EQ(move_in_progress(*machine), moving) << phase_name(phase);
    }
    velmora::test::write_text_file(state_folder(os::kFormerNames) / state::kRelocationJournalFile, "not sealed");
    ::chmod((state_folder(os::kFormerNames) / state::kRelocationJournalFile).c_str(), 0600);
    EXPECT_TRUE(move_in_progress(*machine));
    EXPECT_NE(events().find("Velmora Host: the move journal cannot be read: "), std::string::npos) << events();
}

TEST_F(Move, AFailedUndoBacksOffAndALaterRecoverySettlesIt) {
    former_installation(false);
    place_program(host_program(os::kCurrentNames), "");
    // The former Host fails once it is started again.
    behave(os::kFormerNames, "daemon fail\n");

    const auto before = unix_now();
    EXPECT_EQ(adopt_legacy(*machine, false), 1);
    auto j = journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->phase, Phase::RollingBack);
    EXPECT_EQ(j->failed_undos, 1u);
    ASSERT_TRUE(j->retry_after);
    EXPECT_GE(*j->retry_after, before + 21600);
    EXPECT_LE(*j->retry_after, unix_now() + 21600);
    EXPECT_NE(events().find("Velmora Host: The Host service did not prove healthy"), std::string::npos) << events();

    // Before its retry time a recovery only keeps the right Host running.
    behave(os::kFormerNames, "health on\n");
    ASSERT_TRUE(recover_interrupted_move(*machine, false));
    EXPECT_EQ(journal()->phase, Phase::RollingBack);
    EXPECT_EQ(journal()->failed_undos, 1u);

    // Once it has come, the undo completes.
    j->retry_after = unix_now() - 1;
    write(*j);
    ASSERT_TRUE(recover_interrupted_move(*machine, false)) << events();
    j = journal();
    EXPECT_EQ(j->phase, Phase::RolledBack);
    EXPECT_EQ(j->failed_undos, 0u);
    EXPECT_NE(events().find("Velmora Host move recovered: RolledBack"), std::string::npos);
    EXPECT_EQ(state_of("OlvenarHost"), ServiceState::running);
    EXPECT_FALSE(registered("VelmoraHost"));
    // Run by the Maintenance service (no keep-files): the new Host's files went too.
    EXPECT_FALSE(fs::exists(folder("Velmora Host")));
}

TEST_F(Move, AResumeWaitsForItsRetryTimeUnlessTheClockWasSetBack) {
    former_installation(false);
    new_files();
    ASSERT_TRUE(runs_within("OlvenarHost", 20s));
    struct Case {
        std::uint64_t ahead;
        bool retried;
    };
    for (const Case c : {Case{2 * 3600, false}, Case{10 * 86400, true}}) {
        SCOPED_TRACE(c.ahead);
        Relocation j{Phase::Prepared, "0.49.4", "1", false, false, std::nullopt, unix_now() + c.ahead, 1};
        write(j);
        ASSERT_TRUE(resume_move(*machine, true, j)) << events();
        // An attempt at once undoes the move that never started; a waiting one leaves the phase.
        EXPECT_EQ(journal()->phase, c.retried ? Phase::RolledBack : Phase::Prepared);
        EXPECT_EQ(j.reason.has_value(), c.retried);
        EXPECT_TRUE(runs_within("OlvenarHost", 20s));
    }
}

TEST_F(Move, FailedUndosSaturateAndWaitSevenDays) {
    // No former Host and no current one: the undo cannot restore anything.
    Relocation j{Phase::RollingBack, "0.49.4", "1", false, false, "r", std::nullopt,
                 std::numeric_limits<std::uint32_t>::max()};
    state_with_identity(os::kFormerNames);
    write(j);
    const auto before = unix_now();
    auto undone = complete_or_undo(*machine, true, j);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message(), "The earlier Host service is missing");
    const auto stored = journal();
    EXPECT_EQ(stored->failed_undos, std::numeric_limits<std::uint32_t>::max());
    EXPECT_GE(*stored->retry_after, before + 604800);
    EXPECT_LE(*stored->retry_after, unix_now() + 604800);
}

TEST(MoveBackOff, SixHoursDoublingToSevenDays) {
    const std::pair<std::uint32_t, std::uint64_t> table[] = {
        {1, 21600}, {2, 43200}, {3, 86400}, {4, 172800}, {5, 345600}, {6, 604800}, {17, 604800},
        {std::numeric_limits<std::uint32_t>::max(), 604800}};
    for (const auto& [n, seconds] : table) EXPECT_EQ(settle_delay_seconds(n), seconds) << n;
}

TEST_F(Move, AJournalInVerifyingIsResumedBeforeThePreconditions) {
    former_installation(false);
    new_files();
    ASSERT_TRUE(runs_within("OlvenarHost", 20s));
    // Interrupted after the new services were registered: the resume undoes it, then the
    // preconditions find the former Host alone and the move runs.
    ASSERT_TRUE(register_new_services(*machine));
    write(Relocation{Phase::Verifying, "0.49.4", "7", false, false, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(adopt_legacy(*machine, false), 0) << events();
    EXPECT_EQ(journal()->phase, Phase::Finished);
    EXPECT_EQ(state_of("VelmoraHost"), ServiceState::running);
}

TEST_F(Move, RefusalsBeforeTheJournalAndTheSetupFilesTheyLeave) {
    struct Case {
        const char* name;
        bool safe_mode;
        bool current_maintenance;
        bool former_host;
        const char* message;
        bool files_removed;
    };
    const Case cases[] = {
        {"safe mode, nothing current", true, false, true,
         "Velmora Host: The Host is not moved in safe mode; run the setup again in normal Windows", true},
        {"safe mode, current Maintenance", true, true, true,
         "Velmora Host: The Host is not moved in safe mode; run the setup again in normal Windows", false},
        {"no former Host", false, false, false, "Velmora Host: No Host is installed under the earlier names", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path() / "events.log");
        new_files();
        if (c.former_host && !registered("OlvenarHost")) former_installation(false);
        if (!c.former_host && registered("OlvenarHost")) {
            ASSERT_TRUE(services->remove("OlvenarHost"));
        }
        if (c.current_maintenance) {
            place_program(maintenance_program(os::kCurrentNames), "");
            register_service(os::kCurrentNames, Which::maintenance, false);
        }
        set_safe_mode_option(c.safe_mode ? 1 : 0);

        EXPECT_EQ(adopt_legacy(*machine, false), 1);
        EXPECT_NE(events().find(c.message), std::string::npos) << events();
        EXPECT_EQ(!fs::exists(host_program(os::kCurrentNames)), c.files_removed);
        EXPECT_EQ(journal(), std::nullopt);
        if (c.current_maintenance) {
            ASSERT_TRUE(services->remove("VelmoraMaintenance"));
        }
    }
}

TEST_F(Move, TheLockExcludesASecondProcessWithinEachLimit) {
    ManualClock manual;
    LockPlace place{machine->lock.file, &manual, [&](std::chrono::milliseconds) { manual.advance(60s); }};
    auto first = acquire_lock(0s, place);
    ASSERT_TRUE(first && *first);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // A second process: the lock is held, for no wait, for 300 s and for 1200 s.
        ManualClock own;
        LockPlace there{place.file, &own, [&](std::chrono::milliseconds) { own.advance(60s); }};
        bool ok = true;
        for (auto limit : {0s, 300s, 1200s}) {
            const auto start = own.steady_now();
            auto got = acquire_lock(limit, there);
            ok = ok && got && !*got && own.steady_now() - start >= limit && own.steady_now() - start < limit + 61s;
        }
        char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(answer, 'y');
    // The guard and the move give way with their own words.
    machine->lock = place;
    auto guard = guard_new_install(*machine);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message(), "The Host is being updated or moved; run the setup again once that is over");
    EXPECT_TRUE(recover_interrupted_move(*machine, false));
    EXPECT_EQ(adopt_legacy(*machine, false), 1);
    EXPECT_NE(events().find("Velmora Host: another move of this Host is still running; try again later"),
              std::string::npos);
    first->reset();
    // A holder that ended leaves it free.
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto held = acquire_lock(0s, place);
        ::_exit(held && *held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto again = acquire_lock(0s, place);
    EXPECT_TRUE(again && *again);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(Move, AFailureWhileUndoingBacksOffOrIsRetriedAndALaterRecoverySettlesIt) {
    // Each move fails at its state folder, after the new services were registered; then a step
    // of the undo fails too.
    struct Case {
        const char* step;
        const char* call;
        const char* service;
        Phase phase;  // where the journal stays
        std::uint32_t failed_undos;
        bool recovery_logged;  // the recovery changes the phase
    };
    const Case cases[] = {
        {"removing the new Host once the former one runs again", "remove", "VelmoraHost", Phase::Restored, 1, true},
        {"removing the unused new Maintenance service", "remove", "VelmoraMaintenance", Phase::RolledBack, 0, false},
    };
    const std::string reason = "The Host's state folder could not be renamed: rename failed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove(dir.path() / "events.log");
        if (!registered("OlvenarHost")) former_installation(false);
        new_files();
        ASSERT_TRUE(runs_within("OlvenarHost", 20s));
        machine->rename = [](const fs::path&, const fs::path&) {
            errno = EACCES;
            return -1;
        };
        const std::string failure = std::string("The service ") + c.service + " could not be removed";
        faulty->fail_on(c.call, c.service, failure);
        const auto before = unix_now();

        EXPECT_EQ(adopt_legacy(*machine, false), 1);
        auto j = journal();
        ASSERT_TRUE(j);
        EXPECT_EQ(j->phase, c.phase);
        EXPECT_EQ(j->reason, reason);
        EXPECT_EQ(j->failed_undos, c.failed_undos);
        if (c.failed_undos == 0) {
            EXPECT_EQ(j->retry_after, std::nullopt);
        } else {
            ASSERT_TRUE(j->retry_after);
            EXPECT_GE(*j->retry_after, before + 21600);
            EXPECT_LE(*j->retry_after, unix_now() + 21600);
        }
        EXPECT_NE(events().find("Velmora Host: " + failure), std::string::npos) << events();
        EXPECT_EQ(events().find("runs as before"), std::string::npos) << events();
        // The former Host is the one that runs meanwhile.
        EXPECT_TRUE(runs_within("OlvenarHost", 20s));
        EXPECT_EQ(identity_in(os::kFormerNames), "identity");

        // Once the fault is gone and the retry time has come, a recovery settles the undo.
        faulty->before = nullptr;
        machine->rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); };
        if (j->retry_after) {
            j->retry_after = unix_now() - 1;
            write(*j);
        }
        fs::remove(dir.path() / "events.log");
        ASSERT_TRUE(recover_interrupted_move(*machine, false)) << events();
        j = journal();
        EXPECT_EQ(j->phase, Phase::RolledBack);
        EXPECT_EQ(j->failed_undos, 0u);
        EXPECT_EQ(events().find("Velmora Host move recovered: RolledBack") != std::string::npos, c.recovery_logged)
            << events();
        EXPECT_FALSE(registered("VelmoraHost"));
        EXPECT_FALSE(registered("VelmoraMaintenance"));
        EXPECT_FALSE(fs::exists(folder("Velmora Maintenance")));
        EXPECT_EQ(state_of("OlvenarHost"), ServiceState::running);
        EXPECT_EQ(start_type("OlvenarHost"), StartType::automatic);
    }
}

TEST_F(Move, ASwitchOfTheStartTypesThatFailsIsUndoneInTheSameRun) {
    former_installation(false);
    new_files();
    ASSERT_TRUE(runs_within("OlvenarHost", 20s));
    // Only the switch of the new Host to automatic start fails.
    faulty->before = [](std::string_view call, std::string_view name, const platform::ServiceConfig* c) -> Status {
        if (call == "change_config" && name == "VelmoraHost" && c->start_type == StartType::automatic)
            return fail("The start type could not be changed");
        return {};
    };
    EXPECT_EQ(adopt_legacy(*machine, false), 1);
    expect_rolled_back("The start type could not be changed");
    EXPECT_NE(events().find("Velmora Host: The Host was not moved and runs as before: The start type could not be "
                            "changed"),
              std::string::npos)
        << events();
    EXPECT_EQ(state_of("OlvenarHost"), ServiceState::running);
    EXPECT_EQ(start_type("OlvenarHost"), StartType::automatic);
    EXPECT_FALSE(registered("VelmoraHost"));
    EXPECT_EQ(identity_in(os::kFormerNames), "identity");
}

TEST_F(Move, AResumeThatFailsBeforeThePreconditionsEndsTheMove) {
    // Interrupted while verifying, and the former Host is gone with nothing current registered:
    // the undo cannot bring a Host back.
    state_with_identity(os::kFormerNames);
    new_files();
    write(Relocation{Phase::Verifying, "0.49.4", "7", false, false, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(adopt_legacy(*machine, false), 1);
    EXPECT_NE(events().find("Velmora Host: The earlier Host service is missing"), std::string::npos) << events();
    // The preconditions were not reached.
    EXPECT_EQ(events().find("No Host is installed under the earlier names"), std::string::npos) << events();
    const auto j = journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->phase, Phase::RollingBack);
    EXPECT_EQ(j->reason, "The move was interrupted");
    EXPECT_EQ(j->failed_undos, 1u);
    // The move is unsettled: the setup's files stay.
    EXPECT_TRUE(fs::exists(host_program(os::kCurrentNames)));
}

TEST(RelocationLockLimit, FromFourBillionMillisecondsOnTheWaitHasNoLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "the relocation lock is root's own; this test needs root";
    velmora::test::TempDir dir;
    struct Case {
        std::chrono::nanoseconds limit;
        bool obtained;
    };
    const Case cases[] = {
        {std::chrono::milliseconds(4294967294), false},
        {std::chrono::milliseconds(4294967295), true},
        {std::chrono::nanoseconds::max(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.count());
        ManualClock manual;
        std::optional<RelocationLock> other;
        int waits = 0;
        // Another holder lets go once 60 days have passed, past the longest limited wait.
        LockPlace place{dir.path() / "run" / "relocation.lock", &manual, [&](std::chrono::milliseconds) {
                            manual.advance(std::chrono::hours(24 * 10));
                            if (++waits == 6) other.reset();
                        }};
        auto held = acquire_lock(0s, place);
        ASSERT_TRUE(held && *held);
        other.emplace(std::move(**held));
        auto got = acquire_lock(c.limit, place);
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(got->has_value(), c.obtained);
        EXPECT_EQ(waits, c.obtained ? 6 : 5);
    }
}

}  // namespace
}  // namespace velmora::relocation::test
