// Installing, stopping and removing the Host and its Maintenance service under a real systemd,
// and preparing the installation folder.

#include "host/installer/install.hpp"
#include "host/installer/system_folder.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/paths/paths.hpp"
#include "tests/host/relocation/move_fixture.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using relocation::Which;

// Drives install_service, remove_service and prepare_install with the fixture's `machine`, makes
// single service manager calls fail through `faulty`, and reads the outcome back through
// `services`, `systemd` and the event log. The usual order in a test is placed(), then an install,
// then runs_within() before anything that needs a live process.
class Install : public relocation::test::MoveFixture {
protected:
    // The setup has placed the current program; the installer runs as it.
    SetupRun placed(const os::InstallNames& names = os::kCurrentNames) {
        // The files go in before the SetupRun is built, because install_service and remove_service
        // refuse a program that isn't the installed executable; host_program(names) is that path.
        place_setup_files(names);
        return SetupRun{*machine, host_program(names), names};
    }
    // A failed query reads as 0, so two pids compare equal even for a service that isn't there.
    // Wait with runs_within() first, as the test below does, or the comparison proves nothing.
    std::uint32_t pid_of(std::string_view name) {
        auto s = services->query_status(name);
        return s ? s->process_id : 0;
    }
};

TEST_F(Install, InstallingTwiceStartsNothingAgainAndSetsTheConfigurationAgain) {
    auto setup = placed();
    ASSERT_TRUE(install_service(setup)) << events();
    ASSERT_TRUE(runs_within("VelmoraHost", 20s));
    ASSERT_TRUE(runs_within("VelmoraMaintenance", 20s));
    EXPECT_EQ(services->query_config("VelmoraMaintenance")->command_line,
              "\"" + maintenance_program(os::kCurrentNames).string() + "\" --maintenance-service");
    // The process ids are the evidence that the second install starts nothing: a service that was
    // stopped and started again would come back under another id.
    const auto host = pid_of("VelmoraHost");
    const auto maintenance = pid_of("VelmoraMaintenance");
    // Both settings are changed behind the installer's back, so that finding the installer's own
    // values afterwards shows the second install wrote them again rather than skipping a service
    // that exists.
    ASSERT_TRUE(services->set_description("VelmoraHost", "changed"));
    ASSERT_TRUE(services->set_failure_actions("VelmoraHost", {1, {1000, 1000, 1000}}));

    ASSERT_TRUE(install_service(setup));
    EXPECT_EQ(pid_of("VelmoraHost"), host);
    EXPECT_EQ(pid_of("VelmoraMaintenance"), maintenance);
    EXPECT_EQ(services->query_description("VelmoraHost"), std::string(kServiceDescription));
    EXPECT_EQ(services->query_failure_actions("VelmoraHost"), kFailureActions);
    EXPECT_EQ(systemd->property("VelmoraHost.service", "UnitFileState"), "enabled");
}

// An install run again just after one that started the Host: the Host is still starting when it
// is looked at and runs by the time it is asked to start, which is what the install wants.
TEST_F(Install, AHostThatCameUpBetweenTheLookAndTheStartCountsAsStarted) {
    auto setup = placed();
    // An empty Status lets a call through. At the install's start of VelmoraHost the hook first
    // starts the service for real and then reports kErrorServiceAlreadyRunning, so the install
    // sees exactly the error of a Host that came up a moment earlier and has to take it as
    // success.
    faulty->before = [&](std::string_view call, std::string_view name, const platform::ServiceConfig*) -> Status {
        if (call != "start" || name != "VelmoraHost") return {};
        faulty->before = nullptr;
        if (auto s = services->start(name); !s) return s;
        return fail(platform::service_error("The service VelmoraHost runs already", platform::kErrorServiceAlreadyRunning));
    };
    ASSERT_TRUE(install_service(setup)) << events();
    EXPECT_TRUE(runs_within("VelmoraHost", 20s));
    EXPECT_TRUE(runs_within("VelmoraMaintenance", 20s));
}

TEST_F(Install, AByteIdenticalCopyOutsideTheInstallationIsRefused) {
    auto setup = placed();
    // The copy has the same content as the installed program, so its path is the one thing the
    // refusal can rest on.
    const fs::path elsewhere = dir.path() / "elsewhere" / "Velmora-Service";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(host_program(os::kCurrentNames), elsewhere);
    setup.program = elsewhere;
    // Install, stop and removal go through one loop because all three must give the same refusal.
    // In remove_service the flag chooses between stopping the services (false) and also deleting
    // them (true).
    for (const std::function<Status()>& run : std::initializer_list<std::function<Status()>>{[&] { return install_service(setup); },
                                                         [&] { return remove_service(setup, false); },
                                                         [&] { return remove_service(setup, true); }}) {
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Service configuration must run from its installed executable");
    }
    EXPECT_FALSE(registered("VelmoraHost"));
}

TEST_F(Install, StoppingAndRemovingSucceedWithNothingRegistered) {
    auto setup = placed();
    EXPECT_TRUE(remove_service(setup, false));
    EXPECT_TRUE(remove_service(setup, true));
    // An empty log shows that a missing service is not even reported as a problem, so the setup
    // can stop or remove without first asking what is registered.
    EXPECT_EQ(events(), "");
}

TEST_F(Install, StopThenInstallAgainThenRemoveLeavesNeitherServiceNorMaintenanceCopy) {
    auto setup = placed();
    ASSERT_TRUE(install_service(setup));
    ASSERT_TRUE(runs_within("VelmoraHost", 20s));
    ASSERT_TRUE(runs_within("VelmoraMaintenance", 20s));
    ASSERT_TRUE(remove_service(setup, false));
    EXPECT_EQ(state_of("VelmoraHost"), ServiceState::stopped);
    EXPECT_EQ(state_of("VelmoraMaintenance"), ServiceState::stopped);
    // Stopping keeps the registration, which lets the setup replace the files of a stopped service
    // and install over it. Deleting is left to the removal below.
    EXPECT_TRUE(registered("VelmoraHost"));
    // The setup replaces the files, then installs again.
    place_program(host_program(os::kCurrentNames));
    ASSERT_TRUE(install_service(setup));
    EXPECT_TRUE(runs_within("VelmoraHost", 20s));
    ASSERT_TRUE(runs_within("VelmoraMaintenance", 20s));

    ASSERT_TRUE(remove_service(setup, true));
    EXPECT_FALSE(registered("VelmoraHost"));
    EXPECT_FALSE(registered("VelmoraMaintenance"));
    // The Maintenance service runs its own copy of the program from a folder of its own, so a
    // removal has to delete that file as well as the service.
    EXPECT_FALSE(fs::exists(maintenance_program(os::kCurrentNames)));
    EXPECT_EQ(events(), "");
}

TEST_F(Install, RemovalUndoesSafeModeWithTheRestartRecordsFlagAndOnlyLogsAFailedUndo) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool failed_undo_logged;
    };
    const Case cases[] = {
        // With the record the boot tool is asked to turn safe boot off; there is none here.
        {"safe-mode.dpapi present",
         [&] {
             state_with_identity(os::kCurrentNames);
             velmora::test::write_text_file(state_folder(os::kCurrentNames) / state::kSafeModeFile, "sealed");
             ::chmod((state_folder(os::kCurrentNames) / state::kSafeModeFile).c_str(), 0600);
         },
         true},
        // A state folder that cannot be opened counts as no record: only the entry goes.
        {"state folder unreadable",
         [&] {
             // The running Host still writes into its folder, so it is moved aside in one step
             // rather than removed file by file under it.
             const fs::path folder = state_folder(os::kCurrentNames);
             // Appending to the path itself gives a sibling such as "state.moved" for "state", not
             // an entry inside the folder, so the rename stays within one parent. An earlier
             // leftover is deleted first, since a rename onto a folder that isn't empty fails.
             fs::path aside = folder;
             aside += ".moved";
             fs::remove_all(aside);
             fs::rename(folder, aside);
             // A plain file now holds the folder's name, so opening it as a folder fails whatever
             // rights the caller has; taking permissions away would not stop root.
             velmora::test::write_text_file(folder, "not a folder");
         },
         false},
    };
    // The cases share one machine, so each starts with an empty event log. The safe-boot entry is
    // written after the install, and arrange() runs last, once both services are up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path() / "events.log");
        auto setup = placed();
        ASSERT_TRUE(install_service(setup));
        ASSERT_TRUE(runs_within("VelmoraHost", 20s));
        ASSERT_TRUE(runs_within("VelmoraMaintenance", 20s));
        ASSERT_TRUE(safemode::write_entry(safe, "VelmoraHost"));
        // Without the boot configuration tool the undo fails, which the removal only logs.
        fs::remove(paths::system_folder() / "bcdedit.exe");
        c.arrange();
        auto removed = remove_service(setup, true);
        ASSERT_TRUE(removed) << removed.error().chain();
        EXPECT_EQ(events().find("Safe mode could not be undone at uninstall: Windows' boot configuration tool is "
                                "missing") != std::string::npos,
                  c.failed_undo_logged)
            << events();
        // One flag answers both checks: where the undo failed the entry must still be there, and
        // where there was no record the entry must be gone. In both cases the removal itself
        // succeeds and the Host is deleted.
        EXPECT_EQ(safemode::read_entry(safe, "VelmoraHost"), c.failed_undo_logged);
        EXPECT_FALSE(registered("VelmoraHost"));
    }
}

TEST_F(Install, AnInstallInSafeModeWritesTheSafeBootEntry) {
    // Set before the install, which looks at the boot mode itself and writes the entry that lets
    // the Host start in safe mode.
    set_safe_mode_option(1);
    auto setup = placed();
    ASSERT_TRUE(install_service(setup));
    EXPECT_EQ(safemode::read_entry(safe, "VelmoraHost"), true);
}

TEST_F(Install, OnlyTheCurrentNamesWaitForTheRelocationLock) {
    ManualClock manual;
    machine->lock.clock = &manual;
    // Each sleep moves the manual clock on by 60 s, so the wait for the held lock reaches its
    // limit after a few turns without the test really waiting.
    machine->lock.sleep = [&](std::chrono::milliseconds) { manual.advance(60s); };
    auto held = relocation::acquire_lock(0s, machine->lock);
    // Two separate checks: that the attempt raised no error, and that it really got the lock.
    // Without the second the test could go on with nothing held.
    ASSERT_TRUE(held && *held);

    auto former = placed(os::kFormerNames);
    // Succeeds while the lock is held, which shows that an install under the former names does not
    // wait for it. It also leaves OlvenarHost registered, which the last refusal below depends on.
    EXPECT_TRUE(install_service(former));
    EXPECT_TRUE(runs_within("OlvenarHost", 20s));

    auto current = placed();
    auto refused = install_service(current);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The Host is being updated or moved; run the setup again once that is over");
    EXPECT_FALSE(registered("VelmoraHost"));
    // Free, the guard refuses while the former Host is registered.
    held->reset();
    // The same call now fails with another message: with the lock free the install gets as far as
    // the guard, so the lock is asked for before the guard looks at the former Host.
    refused = install_service(current);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A Host is installed under its earlier names; run the setup again to move it");
    EXPECT_FALSE(registered("VelmoraHost"));
}

TEST_F(Install, WhatEachFailingStepLeavesBehind) {
    // A row breaks one step and returns that step's result; `left` then checks what is still on
    // the machine. The rows together pin the order of the steps, since what is left shows which
    // ones had already run.
    struct Row {
        const char* step;
        std::function<Status(SetupRun&)> arrange_and_run;
        std::function<void()> left;
        bool fails = true;
    };
    const fs::path registry_lock = dir.path() / "system-config" / "registry.lock";
    // Installed while `call` of `service` fails.
    const auto install_failing = [&](std::string call, std::string service) {
        // `call` and `service` are captured by copy because the returned function runs later in
        // the loop, when the parameters of this helper are gone. The other names live as long as
        // the test and can be held by reference.
        return [&, call, service](SetupRun& s) -> Status {
            faulty->fail_on(call, service, "The service manager refused the " + call);
            return install_service(s);
        };
    };
    // The Host registered with the program's command line, never started, the Maintenance
    // service not yet; its description and failure actions set once `configured`.
    const auto registered_not_started = [&](bool configured) {
        auto config = services->query_config("VelmoraHost");
        ASSERT_TRUE(config);
        EXPECT_EQ(config->command_line, "\"" + host_program(os::kCurrentNames).string() + "\" --service");
        // Comparing with `configured` lets one helper serve two rows. When set_description fails,
        // neither the description nor the failure actions may be in place; when the start fails,
        // both must be.
        EXPECT_EQ(services->query_description("VelmoraHost") == std::string(kServiceDescription), configured);
        EXPECT_EQ(services->query_failure_actions("VelmoraHost") == kFailureActions, configured);
        EXPECT_EQ(state_of("VelmoraHost"), ServiceState::stopped);
        EXPECT_FALSE(registered("VelmoraMaintenance"));
    };
    // Installed and running, then removed while `call` of `service` fails.
    const auto removal_failing = [&](std::string call, std::string service) {
        return [&, call, service](SetupRun& s) -> Status {
            if (auto r = install_service(s); !r) return r;
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // this function has to return a Status.
            EXPECT_TRUE(runs_within("VelmoraHost", 20s));
            EXPECT_TRUE(runs_within("VelmoraMaintenance", 20s));
            // Armed after the install, so that the failure hits the removal and not the steps that
            // set the row up.
            faulty->fail_on(call, service, "The service manager refused the " + call);
            return remove_service(s, true);
        };
    };
    const Row rows[] = {
        {"prepare: setup-folder check",
         [&](SetupRun&) {
             // placed() has already made this folder. It is deleted so that its absence afterwards
             // shows the setup folder is checked before anything is created.
             fs::remove_all(folder("Velmora Host"));
             const fs::path open_setup = dir.path() / "open-setup" / "Velmora-Service";
             place_program(open_setup, "");
             ::chmod(open_setup.parent_path().c_str(), 0777);
             return prepare_install(open_setup, os::kCurrentNames);
         },
         [&] { EXPECT_FALSE(fs::exists(folder("Velmora Host"))); }},
        {"prepare: folder check",
         [&](SetupRun&) {
             const fs::path protected_setup = dir.path() / "setup" / "Velmora-Service";
             place_program(protected_setup, "");
             ::chmod(folder("Velmora Host").c_str(), 0777);
             return prepare_install(protected_setup, os::kCurrentNames);
         },
         [&] {
             // Neither removed nor repaired.
             struct stat st {};
             ASSERT_EQ(::stat(folder("Velmora Host").c_str(), &st), 0);
             // The mask drops the file type and keeps the permission bits: a folder with mode
             // 040777 gives 0777, the value set above.
             EXPECT_EQ(st.st_mode & 07777, 0777u);
             ::chmod(folder("Velmora Host").c_str(), 0755);
         }},
        {"install: installed-executable check",
         [&](SetupRun& s) {
             s.program = dir.path() / "program-files";
             return install_service(s);
         },
         [&] { EXPECT_FALSE(registered("VelmoraHost")); }},
        {"install: installer guard",
         [&](SetupRun& s) {
             place_program(host_program(os::kFormerNames));
             register_service(os::kFormerNames, Which::host, false);
             // The message is checked here because the loop only sees that the row failed, and
             // another refusal would pass for the guard's.
             auto r = install_service(s);
             EXPECT_TRUE(!r && r.error().message().starts_with("A Host is installed under its earlier names"))
                 << (r ? "" : r.error().chain());
             return r;
         },
         [&] {
             EXPECT_FALSE(registered("VelmoraHost"));
             EXPECT_FALSE(registered("VelmoraMaintenance"));
             EXPECT_TRUE(registered("OlvenarHost"));
             (void)services->remove("OlvenarHost");
             fs::remove_all(folder("Olvenar Host"));
         }},
        {"install: safe-boot entry",
         [&](SetupRun& s) {
             set_safe_mode_option(1);
             // The machine's keys can be read but no longer written.
             fs::remove(registry_lock);
             // A folder in place of the lock file can't be opened for writing. It is removed
             // again, and the safe mode option reset, before returning, so that `left` and the
             // later rows find a working registry.
             fs::create_directory(registry_lock);
             auto r = install_service(s);
             fs::remove(registry_lock);
             set_safe_mode_option(0);
             return r;
         },
         [&] {
             // The Host is not registered, so the entry is written before the registration and a
             // failure there ends the install.
             EXPECT_FALSE(registered("VelmoraHost"));
             EXPECT_EQ(safemode::read_entry(safe, "VelmoraHost"), false);
         }},
        {"install: Host configuration", install_failing("set_description", "VelmoraHost"),
         [&] { registered_not_started(false); }},
        {"install: Host start", install_failing("start", "VelmoraHost"), [&] { registered_not_started(true); }},
        {"install: Maintenance step",
         [&](SetupRun& s) {
             // Its folder cannot be made: a file holds its name.
             velmora::test::write_text_file(folder("Velmora Maintenance"), "x");
             auto r = install_service(s);
             fs::remove(folder("Velmora Maintenance"));
             return r;
         },
         [&] {
             // The Host was started before the Maintenance step and is not rolled back when that
             // step fails.
             EXPECT_TRUE(runs_within("VelmoraHost", 20s));
             EXPECT_FALSE(registered("VelmoraMaintenance"));
         }},
        {"stop: Maintenance step",
         [&](SetupRun& s) {
             if (auto r = install_service(s); !r) return r;
             // A service of that name runs another program.
             auto config = *services->query_config("VelmoraMaintenance");
             // The service keeps its name but its command line no longer names the Maintenance
             // program, so remove_service must refuse to touch it. The Host still runs afterwards
             // because Maintenance is dealt with first.
             config.command_line = "/bin/true --maintenance-service";
             (void)services->change_config("VelmoraMaintenance", config);
             auto r = remove_service(s, false);
             EXPECT_TRUE(!r && r.error().message() == kForeignService) << (r ? "" : r.error().chain());
             return r;
         },
         [&] {
             EXPECT_TRUE(runs_within("VelmoraHost", 20s));
             (void)services->remove("VelmoraMaintenance");
         }},
        {"remove: Maintenance step", removal_failing("stop", "VelmoraMaintenance"),
         [&] {
             EXPECT_TRUE(registered("VelmoraHost"));
             EXPECT_EQ(state_of("VelmoraHost"), ServiceState::running);
         }},
        {"stop: Host stop timed out",
         [&](SetupRun& s) {
             // Written before the install, so that the Host already has this behaviour when it
             // starts and does not end when told to stop.
             behave(os::kCurrentNames, "daemon ignore\n");
             if (auto r = install_service(s); !r) return r;
             EXPECT_TRUE(runs_within("VelmoraHost", 20s));
             EXPECT_TRUE(runs_within("VelmoraMaintenance", 20s));
             auto r = remove_service(s, false);
             EXPECT_TRUE(!r && r.error().message() == kStillStopping) << (r ? "" : r.error().chain());
             return r;
         },
         [&] {
             EXPECT_TRUE(registered("VelmoraHost"));
             EXPECT_NE(state_of("VelmoraHost"), ServiceState::stopped);
         }},
        {"remove: Host deletion", removal_failing("remove", "VelmoraHost"),
         [&] {
             EXPECT_TRUE(registered("VelmoraHost"));
             // Here Maintenance is gone and the Host stopped but still registered, which gives the
             // order of a removal: Maintenance first, then the Host's stop, then its deletion.
             EXPECT_EQ(state_of("VelmoraHost"), ServiceState::stopped);
             EXPECT_FALSE(registered("VelmoraMaintenance"));
         }},
        {"remove: after the Host deletion, the former installation's clean-up",
         [&](SetupRun& s) {
             if (auto r = install_service(s); !r) return r;
             EXPECT_TRUE(runs_within("VelmoraMaintenance", 20s));
             // The former Host folder's name is held by a file, which the clean-up refuses.
             velmora::test::write_text_file(folder("Olvenar Host"), "x");
             auto r = remove_service(s, true);
             fs::remove(folder("Olvenar Host"));
             return r;
         },
         [&] {
             EXPECT_FALSE(registered("VelmoraHost"));
             EXPECT_FALSE(registered("VelmoraMaintenance"));
             // The text after the colon is the cause and is not compared. The clean-up's failure
             // is only logged, so this is the one row whose call succeeds.
             EXPECT_NE(events().find("Velmora Host: earlier installation not fully removed: "), std::string::npos)
                 << events();
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        fs::remove(dir.path() / "events.log");
        faulty->before = nullptr;
        auto setup = placed();
        auto result = row.arrange_and_run(setup);
        EXPECT_EQ(!result, row.fails) << (result ? "" : result.error().chain());
        // Cleared before `left` runs, so that a failure armed by the row can't reach the checks or
        // the clean-up after them.
        faulty->before = nullptr;
        row.left();
        // Clean for the next row: every service stopped (its processes killed) and deleted.
        remove_services({"VelmoraHost", "VelmoraMaintenance", "OlvenarHost"});
    }
}

TEST_F(Install, PreparingFromAFolderUsersMayWriteIsRefusedAndFromAProtectedOneCreatesTheFolderOnce) {
    const fs::path open_setup = dir.path() / "open-setup" / "Velmora-Service";
    place_program(open_setup, "");
    ::chmod(open_setup.parent_path().c_str(), 0777);
    auto refused = prepare_install(open_setup, os::kCurrentNames);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "The Host setup helper must run from the installer's protected setup folder: "))
        << refused.error().message();
    // A longer message than the fixed opening means that a reason follows it.
    EXPECT_GT(refused.error().message().size(),
              std::string("The Host setup helper must run from the installer's protected setup folder: ").size());
    EXPECT_FALSE(fs::exists(folder("Velmora Host")));

    const fs::path protected_setup = dir.path() / "setup" / "Velmora-Service";
    place_program(protected_setup, "");
    ASSERT_TRUE(prepare_install(protected_setup, os::kCurrentNames));
    struct stat st {};
    ASSERT_EQ(::stat(folder("Velmora Host").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The same inode after the second call means the folder was kept and not made anew. The file
    // inside covers the case of a new folder that happens to get the same number.
    const auto made = st.st_ino;
    velmora::test::write_text_file(folder("Velmora Host") / "kept", "k");
    ASSERT_TRUE(prepare_install(protected_setup, os::kCurrentNames));
    ASSERT_EQ(::stat(folder("Velmora Host").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, made);
    EXPECT_TRUE(fs::exists(folder("Velmora Host") / "kept"));
    // A folder that others may change is only checked, never repaired.
    ::chmod(folder("Velmora Host").c_str(), 0777);
    EXPECT_FALSE(prepare_install(protected_setup, os::kCurrentNames));
}

}  // namespace
}  // namespace velmora::installer
