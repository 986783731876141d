// --purge-state in a sandbox of temporary roots: what goes, what stays, and when nothing goes.

#include "host/installer/purge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/paths/paths.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/services/supervisor.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

// Fills a temporary data folder with state files, crash reports and a machine key, runs
// purge_state over it and checks what is left. Tests place files through file() and queued(),
// which also give them owner-only modes, then call purge(), in some cases twice with a change in
// between. The service manager, key store and log belong to the fixture, so a second purge sees
// the registrations and log lines of the first. Kept items show either in a successful result with
// a log line or in a failed result.
class Purge : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the Host state belongs to root; these tests need root";
        fs::create_directories(data());
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(data().c_str(), 0755);
        // The key store is the fixture's in-memory one; it is declared before state, so the
        // pointer stays valid for state's whole life.
        state.keys = &keys;
    }
    fs::path data() const { return dir.path() / "program-data"; }
    fs::path current() const { return data() / "VelmoraHost"; }
    fs::path former() const { return data() / "OlvenarHost"; }
    // Only the direct parent is set to 0700; folders created above it keep the umask's mode. A
    // file placed straight in data() therefore closes data() itself, which SetUp had left at 0755.
    void file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        velmora::test::write_text_file(path, "x");
        ::chmod(path.c_str(), 0600);
    }
    Status purge() {
        ServiceControl control(services);
        return purge_state({control, log, state, {"device:/dev/velmora-no-tpm"}});
    }
    // A report of the crash queue, whose folders the fatal-signal handler makes owner-only.
    void queued(const std::string& report, const std::string& name) {
        // file() closes just the report's own folder, so the two folders above it are closed
        // separately.
        file(data() / "WER" / "ReportQueue" / report / name);
        ::chmod((data() / "WER").c_str(), 0700);
        ::chmod((data() / "WER" / "ReportQueue").c_str(), 0700);
    }
    std::string events() const { return fs::exists(log.path()) ? velmora::test::read_text_file(log.path()) : ""; }

    velmora::test::TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    platform::SupervisedServiceManager services;
    velmora::test::MemoryKeyStore keys;
    state::Services state;
    platform::FileEventLog log{dir.path() / "events.log"};
};

TEST_F(Purge, RemovesTheListedFilesAndKeepsWhatNoListNames) {
    // The first four names are on the purge's lists, including forms with a number inside such as
    // .1234.pending and -17-. The last two are not: identity.dpapi.old shows that beginning with a
    // listed name is not enough.
    for (auto name : {"identity.dpapi", "update-journal.dpapi.1234.pending", "identity-lost-17-next.dpapi",
                      "update-policy.json", "notes.txt", "identity.dpapi.old"})
        file(current() / name);
    // Updates holds nothing but listed files here, under both program names, so the emptied folder
    // goes too.
    file(current() / "Updates" / "Velmora-Service.next");
    file(current() / "Updates" / "Olvenar-Host.previous");
    ASSERT_TRUE(purge());
    EXPECT_FALSE(fs::exists(current() / "identity.dpapi"));
    EXPECT_FALSE(fs::exists(current() / "update-journal.dpapi.1234.pending"));
    EXPECT_FALSE(fs::exists(current() / "identity-lost-17-next.dpapi"));
    EXPECT_FALSE(fs::exists(current() / "update-policy.json"));
    EXPECT_FALSE(fs::exists(current() / "Updates"));
    EXPECT_TRUE(fs::exists(current() / "notes.txt"));
    EXPECT_TRUE(fs::exists(current() / "identity.dpapi.old"));
    EXPECT_EQ(events(), "");
}

// Every file the Host wrote goes: its crash reports in both data folders, its reports in the
// machine's crash queue and, with no data folder left, the machine key that sealed its state.
TEST_F(Purge, TheCrashReportsTheQueuedReportsAndTheMachineKeyGoWithTheState) {
    file(current() / "identity.dpapi");
    file(current() / "crash-reports" / "0123456789abcdef.json");
    file(current() / "crash-reports" / ".0123.77.tmp");
    file(former() / "identity.dpapi");
    file(former() / "crash-reports" / "fedcba9876543210.json");
    file(data() / "secure-store-machine.key");
    queued("AppCrash_Velmora-Service_12_34", "Report.wer");
    queued("AppCrash_Olvenar-Service_56_78", "Report.wer.tmp");
    const auto purged = purge();
    ASSERT_TRUE(purged) << purged.error().chain();
    EXPECT_FALSE(fs::exists(current()));
    EXPECT_FALSE(fs::exists(former()));
    EXPECT_FALSE(fs::exists(data() / "secure-store-machine.key"));
    EXPECT_FALSE(fs::exists(data() / "WER"));
    EXPECT_TRUE(fs::is_empty(data())) << velmora::test::run_process({"ls", "-laR", data().string()}).out;
    EXPECT_EQ(events(), "");
}

TEST_F(Purge, WhatNoListNamesKeepsItsFolderAndTheMachineKeyAndAnotherProgramsReportStays) {
    file(current() / "crash-reports" / "0123456789abcdef.json");
    // This one file keeps the state folder in place, and with it the machine key, since a
    // remaining folder may still hold state sealed with that key. The purge still counts as
    // successful.
    file(current() / "notes.txt");
    file(data() / "secure-store-machine.key");
    queued("AppCrash_Velmora-Service_12_34", "Report.wer");
    queued("AppCrash_other-program_12_34", "Report.wer");
    const auto purged = purge();
    ASSERT_TRUE(purged) << purged.error().chain();
    EXPECT_FALSE(fs::exists(current() / "crash-reports"));
    EXPECT_TRUE(fs::exists(current() / "notes.txt"));
    EXPECT_TRUE(fs::exists(data() / "secure-store-machine.key")) << "a folder of the state is still there";
    EXPECT_FALSE(fs::exists(data() / "WER" / "ReportQueue" / "AppCrash_Velmora-Service_12_34"));
    EXPECT_TRUE(fs::exists(data() / "WER" / "ReportQueue" / "AppCrash_other-program_12_34" / "Report.wer"));
}

TEST_F(Purge, ACrashReportThatIsALinkStopsThePurgeThere) {
    file(current() / "identity.dpapi");
    fs::create_directories(current() / "crash-reports");
    ::chmod((current() / "crash-reports").c_str(), 0700);
    file(dir.path() / "elsewhere" / "kept.txt");
    // The link leads to a folder outside the state. Following it would delete kept.txt, so the
    // purge has to fail at the link, and the machine key is still there afterwards.
    fs::create_symlink(dir.path() / "elsewhere", current() / "crash-reports" / "link");
    file(data() / "secure-store-machine.key");
    EXPECT_FALSE(purge());
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "kept.txt"));
    EXPECT_TRUE(fs::exists(data() / "secure-store-machine.key"));
}

TEST_F(Purge, AnotherFileKeepsUpdatesAndBothDataFoldersAreCleaned) {
    file(current() / "identity.dpapi");
    file(current() / "Updates" / "Velmora-Service.next");
    // An unlisted file keeps its folder but does not protect its neighbours: the .next file beside
    // it still goes.
    file(current() / "Updates" / "other.bin");
    file(former() / "identity.dpapi");
    file(former() / "safe-mode.dpapi");
    ASSERT_TRUE(purge());
    EXPECT_FALSE(fs::exists(current() / "Updates" / "Velmora-Service.next"));
    EXPECT_TRUE(fs::exists(current() / "Updates" / "other.bin"));
    EXPECT_FALSE(fs::exists(former())) << "emptied, so removed";
}

TEST_F(Purge, AHostStillRegisteredUnderTheOtherNamesKeepsEverythingUnlessItIsGoingAway) {
    file(current() / "identity.dpapi");
    // Registered under the former service name with the current display name, so the Host is
    // recognised by its service name.
    ASSERT_TRUE(services.create("OlvenarHost", {"Velmora Host", "\"/x\" --service", "LocalSystem",
                                                platform::StartType::automatic}));
    ASSERT_TRUE(purge());
    EXPECT_TRUE(fs::exists(current() / "identity.dpapi"));
    // Equal positions mean the notice was logged once, as a second one would move rfind further
    // on.
    EXPECT_EQ(events().find("Velmora Host: state kept for the Host still installed as OlvenarHost"),
              events().rfind("Velmora Host: state kept"));
    // find and rfind also agree when neither finds anything, so the log must be seen to hold the
    // name.
    EXPECT_NE(events().find("OlvenarHost"), std::string::npos);

    // The service is still registered but now marked for deletion, which no longer holds the state
    // back.
    services.set_delete_flag("OlvenarHost", true);
    ASSERT_TRUE(purge());
    EXPECT_FALSE(fs::exists(current()));
}

TEST_F(Purge, ASetupFolderThatFailsItsCheckIsLoggedAndPassedOver) {
    file(current() / "identity.dpapi");
    file(data() / "VelmoraSetup" / "Velmora-Host-Setup.exe");
    ::chmod((data() / "VelmoraSetup").c_str(), 0777);
    ASSERT_TRUE(purge());
    EXPECT_FALSE(fs::exists(current()));
    EXPECT_TRUE(fs::exists(data() / "VelmoraSetup" / "Velmora-Host-Setup.exe"));
    EXPECT_NE(events().find("Velmora Host: " + (data() / "VelmoraSetup").string() + " left alone: "), std::string::npos);

    // Once it passes, the staged setup program goes and its folder with it.
    ::chmod((data() / "VelmoraSetup").c_str(), 0700);
    // The state folder went in the first purge, so this also shows that purging with no state left
    // succeeds.
    ASSERT_TRUE(purge());
    EXPECT_FALSE(fs::exists(data() / "VelmoraSetup"));
}

}  // namespace
}  // namespace velmora::installer
