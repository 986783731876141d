// The steps of a move and of its undo under a real systemd: start types in their order, the
// Maintenance service that started the move, the Safe Mode entry and the update ring carried
// over, and the steps that must leave things alone.

#include <gtest/gtest.h>

#include "move_fixture.hpp"

namespace velmora::relocation::test {
namespace {

using Phase = RelocationPhase;

// Adds nothing to the fixture and only gives these tests their own suite name. Most of them call a
// single step on a prepared installation; others run adopt_legacy or recover_interrupted_move and
// read the result from the journal, the services and the event log.
class Steps : public MoveFixture {};

TEST_F(Steps, StartTypesChangeInTheirOrderBothWaysAndTheCurrentMaintenanceIsNeverTouched) {
    former_installation();
    new_files();
    ASSERT_TRUE(register_new_services(*machine));
    // The new Host starts out as manual, so registering it beside the former one does not yet give
    // two Hosts that start automatically.
    EXPECT_EQ(start_type("VelmoraHost"), StartType::manual);
    // Every start type given, in order.
    std::vector<std::string> changes;
    // The hook sees each call before it is carried out and returns an empty Status so that the
    // call goes on. It is installed after the registration, so only changes made by
    // set_start_types are recorded. The config is read only for change_config.
    faulty->before = [&](std::string_view call, std::string_view name, const platform::ServiceConfig* c) -> Status {
        if (call == "change_config") {
            const char* type = c->start_type == StartType::automatic ? "automatic"
                               : c->start_type == StartType::manual  ? "manual"
                                                                     : "disabled";
            changes.push_back(std::string(name) + " " + type);
        }
        return {};
    };

    ASSERT_TRUE(set_start_types(*machine, Toward::current));
    // The Host that gives way becomes manual before the other becomes automatic. At no point
    // between these calls are both Hosts automatic, even if the sequence stops halfway; the way
    // back mirrors the order.
    EXPECT_EQ(changes, (std::vector<std::string>{"OlvenarMaintenance manual", "OlvenarHost manual",
                                                 "VelmoraHost automatic"}));
    changes.clear();
    ASSERT_TRUE(set_start_types(*machine, Toward::former));
    EXPECT_EQ(changes, (std::vector<std::string>{"VelmoraHost manual", "OlvenarHost automatic",
                                                 "OlvenarMaintenance automatic"}));
    // It appears in neither list of changes and still has the start type it had after
    // registration.
    EXPECT_EQ(start_type("VelmoraMaintenance"), StartType::automatic);
}

TEST_F(Steps, AMoveFromTheMaintenanceServiceLeavesItRunningThenDisablesAndDeletesItWhileItRuns) {
    former_installation();
    new_files();
    // Kept for the end of the test, where the same process id proves that the service was neither
    // stopped nor restarted by the move.
    const auto maintenance_pid = services->query_status("OlvenarMaintenance")->process_id;
    // The Maintenance service took the update hold first: the move's journal carries its nonce.
    auto storage = open_storage(*machine);
    ASSERT_TRUE(storage) << storage.error().chain();
    ASSERT_TRUE(state::write_update_hold(storage->services, storage->dir, "maintenance-run", true));

    EXPECT_EQ(adopt_legacy(*machine, true), 0) << events();
    EXPECT_TRUE(journal()->from_maintenance);
    EXPECT_EQ(journal()->nonce, "maintenance-run");
    EXPECT_EQ(journal()->phase, Phase::Finished);
    // Deleted, still running in the process it had: it goes when that process ends.
    auto config = services->query_config("OlvenarMaintenance");
    // A service marked for deletion no longer gives out its configuration but still answers a
    // status query, so the two calls together show "deleted, yet running".
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().code(), platform::kErrorServiceMarkedForDelete);
    auto status = services->query_status("OlvenarMaintenance");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, ServiceState::running);
    EXPECT_EQ(status->process_id, maintenance_pid) << systemd->systemctl({"status", "OlvenarMaintenance.service"}).out;
    EXPECT_FALSE(registered("OlvenarHost"));
}

TEST_F(Steps, TheUpdateRingIsCarriedOverUpToThirtyOneCharactersAndTheFormerKeyGoesOnlyWithoutSubkeys) {
    struct Case {
        std::size_t length;
        bool subkey;
        bool carried;
        bool former_key_left;
    };
    // 31 characters are carried over and 32 are not, yet the former key goes in both cases, so a
    // ring that is too long does not hold it back. In the third case the ring is carried, but the
    // subkey keeps the former key in place.
    for (const Case c : {Case{31, false, true, false}, Case{32, false, false, false}, Case{31, true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.length) + (c.subkey ? " with a subkey" : ""));
        const auto machine_root = registry::Store::predefined(registry::Predefined::local_machine);
        registry::Key key;
        std::uint32_t disposition = 0;
        ASSERT_EQ(registry->create_key(machine_root, "SOFTWARE\\Olvenar", registry::kSetValue | registry::kWow64_64Key,
                                       key, disposition),
                  registry::kSuccess);
        const std::u16string ring(c.length, u'r');
        ASSERT_EQ(registry->set_value(key, "UpdateRing", registry::kRegSz, registry::reg_sz_bytes(ring)),
                  registry::kSuccess);
        if (c.subkey) {
            registry::Key sub;
            ASSERT_EQ(registry->create_key(machine_root, "SOFTWARE\\Olvenar\\Kept", registry::kSetValue, sub,
                                           disposition),
                      registry::kSuccess);
        }
        ASSERT_TRUE(remove_former_install(*machine, false));
        std::u16string read;
        // The limit of 1024 leaves ample room for 32 characters, so a ring that had been carried
        // over despite its length would be read in full and fail the comparison.
        const auto current = registry::get_string_value(*registry, machine_root, "SOFTWARE\\Velmora", "UpdateRing",
                                                        registry::kWow64_64Key, 1024, read);
        EXPECT_EQ(current == registry::kSuccess && read == ring, c.carried);
        registry::Key former;
        EXPECT_EQ(registry->open_key(machine_root, "SOFTWARE\\Olvenar", registry::kRead | registry::kWow64_64Key,
                                     former) == registry::kSuccess,
                  c.former_key_left);
        // The next case starts clean.
        if (c.subkey) {
            // The subkey has to go first, because a registry key that still has subkeys cannot be
            // deleted. The current key is cleared after every case as well: a ring of 31
            // characters left from the first case would let the third pass without carrying
            // anything. That last result is ignored, since the second case carries no ring.
            ASSERT_EQ(registry->delete_key(machine_root, "SOFTWARE\\Olvenar\\Kept", registry::kWow64_64Key),
                      registry::kSuccess);
            ASSERT_EQ(registry->delete_key(machine_root, "SOFTWARE\\Olvenar", registry::kWow64_64Key),
                      registry::kSuccess);
        }
        (void)registry->delete_key(machine_root, "SOFTWARE\\Velmora", registry::kWow64_64Key);
    }
}

TEST_F(Steps, TheSafeModeEntryIsCarriedToTheNewHostAndTheFormerOneGoesWithTheFormerInstallation) {
    former_installation(false);
    new_files();
    ASSERT_TRUE(safemode::write_entry(safe, "OlvenarHost"));
    ASSERT_TRUE(register_new_services(*machine));
    // Both entries exist side by side until the former installation is removed, so a move undone
    // before that point still finds the former Host's entry.
    EXPECT_EQ(safemode::read_entry(safe, "VelmoraHost"), true);
    EXPECT_EQ(safemode::read_entry(safe, "OlvenarHost"), true);
    ASSERT_TRUE(remove_former_install(*machine, false));
    EXPECT_EQ(safemode::read_entry(safe, "OlvenarHost"), false);
    EXPECT_EQ(safemode::read_entry(safe, "VelmoraHost"), true);
}

TEST_F(Steps, FinishingAnUndoKeepsTheCurrentMaintenanceWhileACurrentHostIsRegistered) {
    new_files();
    place_program(maintenance_program(os::kCurrentNames), "");
    register_service(os::kCurrentNames, Which::host, false);
    register_service(os::kCurrentNames, Which::maintenance);
    ASSERT_TRUE(runs_within("VelmoraMaintenance", 20s));
    // The call succeeds but leaves the Maintenance service and its program alone, because a
    // current Host is still registered.
    ASSERT_TRUE(finish_rollback(*machine));
    EXPECT_TRUE(registered("VelmoraMaintenance"));
    EXPECT_TRUE(fs::exists(maintenance_program(os::kCurrentNames)));

    // Only the Host's registration changes between the two calls. The same step, run again, now
    // removes the Maintenance service together with its folder, so it can be repeated once the
    // condition no longer holds.
    ASSERT_TRUE(services->remove("VelmoraHost"));
    ASSERT_TRUE(finish_rollback(*machine));
    EXPECT_FALSE(registered("VelmoraMaintenance"));
    EXPECT_FALSE(fs::exists(folder("Velmora Maintenance")));
}

TEST_F(Steps, TheCleanUpAfterUninstallRemovesNothingWhileTheFormerHostIsRegisteredAndTheMoveWasUndone) {
    former_installation();
    // The journal is written directly, without running a move, because the clean-up decides by its
    // phase. With RolledBack the former installation is the one in use and must stay.
    write(Relocation{Phase::RolledBack, "0.49.4", "1", false, false, std::nullopt, std::nullopt, 0});
    clean_up_former_after_uninstall(*machine, true);
    EXPECT_TRUE(registered("OlvenarHost"));
    EXPECT_TRUE(registered("OlvenarMaintenance"));
    EXPECT_TRUE(fs::exists(host_program(os::kFormerNames)));

    // After a committed move the former installation goes.
    write(Relocation{Phase::Committed, "0.49.4", "1", false, false, std::nullopt, std::nullopt, 0});
    clean_up_former_after_uninstall(*machine, true);
    EXPECT_FALSE(registered("OlvenarHost"));
    EXPECT_FALSE(registered("OlvenarMaintenance"));
    // A clean-up that could not remove everything reports it in the event log, so the absence of
    // that message is checked as well as the registrations.
    EXPECT_EQ(events().find("earlier installation not fully removed"), std::string::npos) << events();
}

TEST_F(Steps, AFormerHostDeletedDuringAnInterruptedMoveIsCompletedForward) {
    former_installation(false);
    new_files();
    ASSERT_TRUE(register_new_services(*machine));
    write(Relocation{Phase::Registered, "0.49.4", "5", false, false, std::nullopt, std::nullopt, 0});
    // The service is stopped before it is removed; deleted while running, it would stay marked for
    // deletion until its process ended.
    ASSERT_TRUE(stop_and_wait(*control, "OlvenarHost", 60));
    ASSERT_TRUE(services->remove("OlvenarHost"));

    // The journal stands at Registered, but with the former Host gone there is nothing to go back
    // to. The recovery therefore carries the move through to Finished instead of undoing it, and
    // records the reason in the journal.
    ASSERT_TRUE(recover_interrupted_move(*machine, false)) << events();
    const auto j = journal();
    EXPECT_EQ(j->phase, Phase::Finished);
    EXPECT_EQ(j->reason, "The earlier Host was removed during the move");
    EXPECT_NE(events().find("Velmora Host move recovered: Finished"), std::string::npos);
    EXPECT_EQ(identity_in(os::kCurrentNames), "identity");
    // The recovery did more than update the journal: the state is found under the current name and
    // the new Host is running.
    EXPECT_EQ(state_of("VelmoraHost"), ServiceState::running);
}

TEST_F(Steps, ACleanUpThatFailsAfterCommittedStillEndsTheMoveAndALaterRecoveryFinishesIt) {
    former_installation(false);
    new_files();
    // The former Host folder cannot be removed while only root may not change it.
    ::chmod(folder("Olvenar Host").c_str(), 0777);
    // The move still returns 0, because the new installation is already in use once Committed is
    // reached. The journal stays at Committed rather than Finished, and that is what tells a later
    // recovery that removal is still due.
    EXPECT_EQ(adopt_legacy(*machine, false), 0) << events();
    EXPECT_EQ(journal()->phase, Phase::Committed);
    EXPECT_NE(events().find("Velmora Host moved to its Velmora names; the earlier installation is removed later"),
              std::string::npos)
        << events();

    ::chmod(folder("Olvenar Host").c_str(), 0755);
    // With the mode restored the folder can be removed, so the recovery picks up at Committed and
    // ends at Finished.
    ASSERT_TRUE(recover_interrupted_move(*machine, false));
    EXPECT_EQ(journal()->phase, Phase::Finished);
    EXPECT_NE(events().find("Velmora Host move recovered: Finished"), std::string::npos);
    // With its flag a recovery leaves a settled journal alone.
    write(Relocation{Phase::Committed, "0.49.4", "1", false, false, std::nullopt, std::nullopt, 0});
    // The same Committed journal that the call with false brought to Finished stays as it is when
    // the flag is true.
    ASSERT_TRUE(recover_interrupted_move(*machine, true));
    EXPECT_EQ(journal()->phase, Phase::Committed);
}

}  // namespace
}  // namespace velmora::relocation::test
