#include "host/safemode/safemode.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "host/state/state_files.hpp"
#include "platform/registry/values.hpp"
#include "tests/host/safemode/safemode_fixture.hpp"
#include "tests/host/state_fixture.hpp"
#include "tests/platform/support/logind_schedule.hpp"
#include "tests/platform/support/seeded_logind.hpp"
#include "tests/support/scoped_env.hpp"
#include "support/async.hpp"

namespace velmora::safemode {
namespace {

using test::RecordingShutdown;
using test::ScriptedBoot;
using test::write_script;

class SafeMode : public test::StateFolderTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the machine registry and the LocalSystem checks need root";
        system_dir_ = temp_.path() / "system";
        test::install_boot_tool(system_dir_);
        sys.registry = &store;
        sys.boot = &boot;
        sys.clock = &clock;
        sys.shutdown = &shutdown;
        sys.log = &log;
        sys.embedded = false;
        clock.set_unix_seconds(1'800'000'000);
        storage_ = open();
    }
    void install_hook(const std::string& body) { write_script(system_dir_ / "boot-hook", body); }
    void remove_hook() { std::filesystem::remove(system_dir_ / "boot-hook"); }
    void replace_tool(const std::string& body) { write_script(system_dir_ / "bcdedit.exe", body); }
    bool tool_has_safe_boot() { return std::filesystem::exists(system_dir_ / "bcd-current"); }
    bool marker_exists() {
        auto e = state::state_file_exists(storage_, state::kSafeModeFile);
        return e && *e;
    }
    bool entry_present() {
        auto r = read_entry(sys, "VelmoraHost");
        return r && *r;
    }
    void set_default(std::string_view name, std::uint32_t type, std::string data) {
        registry::Key key;
        std::uint32_t disposition = 0;
        ASSERT_EQ(store.create_key(registry::Store::predefined(registry::Predefined::local_machine),
                                   std::string(kNetworkKey) + "\\" + std::string(name),
                                   registry::kSetValue | registry::kQueryValue, key, disposition),
                  registry::kSuccess);
        ASSERT_EQ(store.set_value(key, "", type, data), registry::kSuccess);
    }
    void write_marker(std::uint64_t requested_at, std::uint64_t booted_at) {
        ASSERT_TRUE(state::write_codec_record(storage_, state::kSafeModeFile,
                                              Marker{requested_at, booted_at, "s-1", "Tess"}, true));
    }

    std::filesystem::path system_dir_;
    registry::Store store;
    ScriptedBoot boot;
    RecordingShutdown shutdown;
    System sys;
    state::HostStorage storage_;
};

TEST(SafeModeNames, NameTable) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", false},           {std::string(256, 'a'), true}, {std::string(257, 'a'), false},
        {"Velmora/Host", false}, {"Velmora\\Host", false},     {"Velmora\tHost", false},
        {"VelmoraHost", true},  {"Velmora\xc2\x85", false},
    };
    for (const Case& c : cases) {
        auto r = check_service_name(c.name);
        EXPECT_EQ(r.has_value(), c.accepted) << c.name.size();
        if (!r) {
            EXPECT_EQ(r.error().message(), "Invalid service name");
        }
    }
}

TEST(SafeModeOutput, ElementInAnyCaseWithOrWithoutValue) {
    struct Case {
        std::string output;
        bool set;
    };
    const std::vector<Case> cases = {
        {"identifier {current}\r\nsafeboot                Network\r\n", true},
        {"identifier {current}\nSAFEBOOT\n", true},
        {"  SafeBoot   minimal  extra\n", true},
        {"identifier {current}\r\nsafebootalternateshell Yes\r\n", false},
        {"description safeboot\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(output_has_safe_boot(c.output), c.set) << c.output;
}

TEST_F(SafeMode, EntryValuesAndTheirReads) {
    ASSERT_TRUE(write_entry(sys, "VelmoraHost"));
    EXPECT_TRUE(entry_present());
    std::u16string raw;
    ASSERT_EQ(registry::get_string_value(store, registry::Store::predefined(registry::Predefined::local_machine),
                                         std::string(kNetworkKey) + "\\VelmoraHost", "", registry::kWow64_64Key, 32,
                                         raw),
              registry::kSuccess);
    EXPECT_EQ(raw, u"Service");

    struct Case {
        const char* what;
        std::uint32_t type;
        std::string data;
        std::optional<bool> present;  // none: the read fails
    };
    const std::vector<Case> cases = {
        {"another text", registry::kRegSz, registry::reg_sz_bytes(u"Services"), false},
        {"fifteen characters", registry::kRegSz, registry::reg_sz_bytes(u"ServiceServiceS"), false},
        {"sixteen characters", registry::kRegSz, registry::reg_sz_bytes(u"ServiceServiceSe"), std::nullopt},
        {"a DWORD", registry::kRegDword, std::string("\x01\0\0\0", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        set_default("Other", c.type, c.data);
        auto r = read_entry(sys, "Other");
        ASSERT_EQ(r.has_value(), c.present.has_value()) << c.what;
        if (r)
            EXPECT_EQ(*r, *c.present) << c.what;
        else
            EXPECT_EQ(r.error().message(), "The safe mode entry could not be read") << c.what;
    }

    ASSERT_TRUE(remove_entry(sys, "VelmoraHost"));
    EXPECT_FALSE(entry_present());
    EXPECT_TRUE(remove_entry(sys, "VelmoraHost"));  // missing: success
    auto absent = read_entry(sys, "NeverWritten");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST_F(SafeMode, ToolRunsWithItsExitCodesAndLimit) {
    replace_tool("echo out; exit 255");
    auto r = run_bcdedit(sys, {"/enum", "{current}"});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->exit_code, 255);
    EXPECT_EQ(r->output, "out\n");
    auto read = safe_boot_set(sys);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Windows could not read its boot configuration (bcdedit exit 255)");

    // A tool ended by a signal: Windows' form of the code, written signed.
    replace_tool("kill -9 $$");
    auto killed = safe_boot_set(sys);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message(), "Windows could not read its boot configuration (bcdedit exit -2147483639)");

    // The tools' clean environment, nothing of this process's own.
    replace_tool("/usr/bin/tr '\\000' '\\n' < /proc/$$/environ");
    auto env = [&] {
        test::ScopedEnv secret("VELMORA_TEST_SECRET", "kept out");
        return run_bcdedit(sys, {});
    }();
    ASSERT_TRUE(env);
    EXPECT_EQ(env->output.find("VELMORA_TEST_SECRET"), std::string::npos);
    EXPECT_NE(env->output.find("Path=C:\\Windows\\System32;"), std::string::npos) << env->output;

    const auto pid_file = temp_.path() / "tool.pid";
    replace_tool("echo $$ > " + pid_file.string() + "; exec /bin/sleep 30");
    sys.tool_limit = std::chrono::milliseconds(300);
    auto hung = run_bcdedit(sys, {"/enum", "{current}"});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "Windows' boot configuration tool did not finish in time");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);

    std::filesystem::remove(system_dir_ / "bcdedit.exe");
    std::filesystem::create_directory(system_dir_ / "bcdedit.exe");
    auto folder = run_bcdedit(sys, {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "Windows' boot configuration tool is missing");
    std::filesystem::remove(system_dir_ / "bcdedit.exe");
    std::filesystem::create_symlink("/bin/true", system_dir_ / "bcdedit.exe");
    auto link = run_bcdedit(sys, {});
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "Windows' boot configuration tool is missing");

    std::filesystem::remove(system_dir_ / "bcdedit.exe");
    std::ofstream(system_dir_ / "bcdedit.exe") << "not a program";
    std::filesystem::permissions(system_dir_ / "bcdedit.exe", std::filesystem::perms::owner_all);
    auto start = run_bcdedit(sys, {});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(), "Windows could not start its boot configuration tool");
}

TEST_F(SafeMode, TheSettleRunsOnTheBlockingPoolWithTheResumesResult) {
    ASSERT_TRUE(request_restart(sys, storage_, SafeModeRequest{"s-1", "Tess"}));
    boot.command_line += " velmora.safeboot=network";
    boot.since_boot = 30;
    clock.advance(std::chrono::seconds(60));
    boost::asio::thread_pool threads(1);
    testing::Runtime rt;
    auto settled = rt.run(settle_marker_blocking(async::blocking_pool(threads), sys, storage_).join());
    threads.join();
    ASSERT_TRUE(settled);
    ASSERT_TRUE(*settled) << settled->error().chain();
    EXPECT_EQ((*settled)->kind, SafeModeResume::Kind::started_as_requested);
    EXPECT_FALSE(marker_exists());
}

TEST_F(SafeMode, RequestAsksTheRestartAndResumesInSafeMode) {
    ASSERT_TRUE(request_restart(sys, storage_, SafeModeRequest{"s-1", "Tess"}));
    EXPECT_TRUE(entry_present());
    EXPECT_TRUE(marker_exists());
    EXPECT_TRUE(tool_has_safe_boot());
    ASSERT_EQ(shutdown.asked.size(), 1u);
    EXPECT_EQ(shutdown.asked[0], (os::ShutdownRequest{true, std::chrono::seconds(20), std::string(kRestartNotice)}));
    EXPECT_NE(events().find("Safe mode: Tess asked for one restart in Safe Mode with Networking in session s-1"),
              std::string::npos);

    // The PC comes up in safe mode.
    boot.command_line += " velmora.safeboot=network";
    boot.since_boot = 30;
    clock.advance(std::chrono::seconds(60));
    auto resumed = resume_after_restart(sys, storage_);
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_EQ(resumed->kind, SafeModeResume::Kind::started_as_requested);
    EXPECT_FALSE(tool_has_safe_boot());
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(entry_present());

    // The next start is normal: the entry goes.
    boot.command_line = "root=/dev/sda1";
    auto normal = resume_after_restart(sys, storage_);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->kind, SafeModeResume::Kind::nothing_pending);
    EXPECT_FALSE(entry_present());

    boot.command_line = "velmora.safeboot=minimal";
    auto unrequested = resume_after_restart(sys, storage_);
    ASSERT_TRUE(unrequested);
    EXPECT_EQ(unrequested->kind, SafeModeResume::Kind::unrequested_safe_mode);
}

TEST_F(SafeMode, InstallerRegistersAndUninstallClearsTheSetup) {
    ASSERT_TRUE(register_host_service(sys));
    EXPECT_TRUE(entry_present());
    auto set = run_bcdedit(sys, {"/set", "{current}", "safeboot", "network"});
    ASSERT_TRUE(set);
    ASSERT_EQ(set->exit_code, 0);
    EXPECT_TRUE(*safe_boot_set(sys));
    ASSERT_TRUE(clear_setup(sys, true));
    EXPECT_FALSE(*safe_boot_set(sys));
    EXPECT_FALSE(entry_present());
    // Without the flag the boot setting is left alone.
    ASSERT_TRUE(run_bcdedit(sys, {"/set", "{current}", "safeboot", "network"}));
    ASSERT_TRUE(register_host_service(sys));
    ASSERT_TRUE(clear_setup(sys, false));
    EXPECT_TRUE(*safe_boot_set(sys));
    EXPECT_FALSE(entry_present());
}

TEST_F(SafeMode, OptionValueCountsAsSafeMode) {
    EXPECT_FALSE(*is_safe_mode_boot(sys));
    registry::Key key;
    std::uint32_t disposition = 0;
    ASSERT_EQ(store.create_key(registry::Store::predefined(registry::Predefined::local_machine), kOptionKey,
                               registry::kSetValue | registry::kQueryValue, key, disposition),
              registry::kSuccess);
    ASSERT_EQ(store.set_value(key, "OptionValue", registry::kRegDword, std::string("\x01\0\0\0", 4)), registry::kSuccess);
    EXPECT_TRUE(*is_safe_mode_boot(sys));
    ASSERT_EQ(store.set_value(key, "OptionValue", registry::kRegDword, std::string(4, '\0')), registry::kSuccess);
    EXPECT_FALSE(*is_safe_mode_boot(sys));
}

TEST_F(SafeMode, EmbeddedHostIsRefusedBeforeAnythingChanges) {
    sys.embedded = true;
    auto r = request_restart(sys, storage_, SafeModeRequest{"s-1", "Tess"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Safe mode needs the installed Host's own service");
    EXPECT_FALSE(entry_present());
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(shutdown.asked.empty());
}

TEST_F(SafeMode, FailedStepsAreUndoneInOrder) {
    struct Case {
        const char* step;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"5: the marker", [&] { files.refuse = [](auto call, auto&) { return call == test::FaultyFiles::Call::write; }; },
         "Injected failure"},
        {"6: no boot-loader hook", [&] { remove_hook(); },
         "Windows refused to start in safe mode next time (bcdedit exit 1)"},
        {"7: the setting not kept", [&] { install_hook("exit 0"); write_script(system_dir_ / "bcdedit.exe",
                                             "PATH=/bin; case \"$1\" in /set) exit 0;; *) echo identifier; exit 0;; esac"); },
         "Windows did not keep the safe mode setting"},
        {"9: the restart refused", [&] { shutdown.refuse = true; }, "logind refused to schedule the shutdown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/host/safemode/bcdedit",
                                   system_dir_ / "bcdedit.exe", std::filesystem::copy_options::overwrite_existing);
        install_hook("exit 0");
        files.refuse = nullptr;
        shutdown.refuse = false;
        c.arrange();
        auto r = request_restart(sys, storage_, SafeModeRequest{"s-1", "Tess"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        files.refuse = nullptr;
        EXPECT_FALSE(tool_has_safe_boot());
        EXPECT_FALSE(entry_present());
        EXPECT_FALSE(marker_exists());
    }
}

// The notice promises that no unsaved work is forced closed: another account's open session
// refuses the restart, and the request is undone.
TEST_F(SafeMode, AnotherAccountSignedInRefusesTheRestart) {
    auto logind = testing::SeededLogind::start({{"2", 0, "root"}, {"3", 65534, "nobody"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    os::LogindShutdown logind_shutdown((*logind)->bus_address());
    sys.shutdown = &logind_shutdown;
    auto r = request_restart(sys, storage_, SafeModeRequest{"s-1", "Tess"});
    const std::string scheduled = testing::scheduled_shutdown((*logind)->bus()).first;
    testing::cancel_scheduled_shutdown((*logind)->bus());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Windows refused the restart (error 1191)");
    EXPECT_EQ(scheduled, "");
    EXPECT_FALSE(tool_has_safe_boot());
    EXPECT_FALSE(entry_present());
    EXPECT_FALSE(marker_exists());
}

TEST_F(SafeMode, ResumeDecisionTable) {
    const std::uint64_t now = 1'800'000'000;
    const std::uint64_t booted = now - 3600;
    struct Case {
        const char* what;
        std::uint64_t requested_at;
        std::uint64_t booted_at;
        SafeModeResume::Kind kind;
    };
    const std::vector<Case> cases = {
        {"same boot, in the window", now - 100, booted, SafeModeResume::Kind::waiting},
        {"boot time off by 120 s", now - 100, booted + 120, SafeModeResume::Kind::waiting},
        {"boot time off by 121 s", now - 100, booted - 121, SafeModeResume::Kind::abandoned},
        {"requested 900 s ahead", now + 900, booted, SafeModeResume::Kind::waiting},
        {"requested 901 s ahead", now + 901, booted, SafeModeResume::Kind::abandoned},
        {"window passed", now - 900, booted, SafeModeResume::Kind::abandoned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set_unix_seconds(static_cast<std::int64_t>(now));
        ASSERT_TRUE(write_entry(sys, "VelmoraHost"));
        write_marker(c.requested_at, c.booted_at);
        auto r = resume_after_restart(sys, storage_);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->kind, c.kind);
        if (c.kind == SafeModeResume::Kind::waiting) {
            EXPECT_EQ(r->deadline, c.requested_at + 900);
            EXPECT_TRUE(marker_exists());
        } else {
            EXPECT_FALSE(marker_exists());
            EXPECT_FALSE(entry_present());
        }
        ASSERT_TRUE(state::remove_state_file(storage_, state::kSafeModeFile));
    }
}

TEST_F(SafeMode, WatcherWithAPastDeadlineResumesAfterOneSecond) {
    ASSERT_TRUE(write_entry(sys, "VelmoraHost"));
    const std::uint64_t now = 1'800'000'000;
    clock.set_unix_seconds(static_cast<std::int64_t>(now));
    write_marker(now - 100, now - 3600);  // in the window: the first resume waits
    std::vector<std::chrono::seconds> sleeps;
    watch_requested_restart(sys, storage_, now - 5, [&](std::chrono::seconds s) {
        sleeps.push_back(s);
        clock.advance(s);
    });
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], std::chrono::seconds(1));
    EXPECT_EQ(sleeps[1], std::chrono::seconds(799));
    EXPECT_FALSE(marker_exists());
    EXPECT_NE(events().find("Safe mode: a requested safe mode restart did not happen; safe mode is off again"),
              std::string::npos);
}


TEST_F(SafeMode, TheDaemonStartWatchesARequestStillInItsWindowAndNothingElse) {
    const std::uint64_t now = 1'800'000'000;
    clock.set_unix_seconds(static_cast<std::int64_t>(now));
    std::vector<std::function<void()>> detached;
    const auto keep = [&](std::function<void()> job) { detached.push_back(std::move(job)); };
    std::vector<std::chrono::seconds> sleeps;
    const auto sleep = [&](std::chrono::seconds s) {
        sleeps.push_back(s);
        clock.advance(s);
    };

    // No marker: nothing to watch.
    ASSERT_TRUE(resume_at_daemon_start(sys, storage_, keep, sleep));
    EXPECT_TRUE(detached.empty());

    // A request of this boot, 100 s old: the watcher undoes it once its window has passed.
    ASSERT_TRUE(write_entry(sys, "VelmoraHost"));
    write_marker(now - 100, now - 3600);
    ASSERT_TRUE(resume_at_daemon_start(sys, storage_, keep, sleep));
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_TRUE(marker_exists());
    std::thread(detached[0]).join();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], std::chrono::seconds(800));
    EXPECT_FALSE(marker_exists());
    EXPECT_FALSE(entry_present());
}

}  // namespace
}  // namespace velmora::safemode
