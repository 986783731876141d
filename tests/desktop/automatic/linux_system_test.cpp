#include "desktop/automatic/linux_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/paths/paths.hpp"
#include "engine/trust/development_trust.hpp"
#include "platform/registry/values.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kNobody = 65534;

struct LinuxUpdateSystemTest : ::testing::Test {
    // Open to every account, as the machine's configuration folder is.
    LinuxUpdateSystemTest() { ::chmod(dir.path().c_str(), 0755); }

    test::TempDir dir;
    LinuxLayout layout = [this] {
        LinuxLayout l;
        l.registry = registry::default_locations();
        l.registry.machine = dir / "etc" / "registry";
        l.unit_folder = dir / "units";
        l.polkit_rules = dir / "polkit";
        l.installed_viewer = dir / "opt" / "Velmora Viewer" / "Velmora-Viewer";
        l.running_program = l.installed_viewer;
        l.boot_id_file = dir / "boot_id";
        l.temp = dir / "tmp";
        return l;
    }();
    LinuxUpdateSystem system{layout};

    registry::Store store{layout.registry};

    // Puts a value into the record's key as something other than the update's writer might.
    void put_value(std::string_view name, std::uint32_t type, std::string_view data) {
        registry::Key key;
        std::uint32_t made = 0;
        ASSERT_EQ(store.create_key(registry::Store::predefined(registry::Predefined::local_machine), kStateKey,
                                   registry::kSetValue, key, made),
                  registry::kSuccess);
        ASSERT_EQ(store.set_value(key, name, type, data), registry::kSuccess);
    }

    void install_viewer() {
        fs::create_directories(layout.installed_viewer.parent_path());
        test::write_text_file(layout.installed_viewer, "#!/bin/sh\n");
    }
};

TEST_F(LinuxUpdateSystemTest, StateIsAnHklmValueReplacedWhole) {
    EXPECT_FALSE(system.read_state());
    State s = State::make("installing", "0.49.4");
    s.relaunch = {3};
    s.installer = 4242;
    ASSERT_TRUE(system.write_state(s));
    EXPECT_EQ(system.read_state(), s);
    // The value is the record's text as a REG_SZ, in the 64-bit view.
    std::u16string units;
    ASSERT_EQ(registry::get_string_value(store, registry::Store::predefined(registry::Predefined::local_machine),
                                         kStateKey, kStateValue, registry::kWow64_64Key, kMaxStateBytes, units),
              registry::kSuccess);
    EXPECT_EQ(std::string(units.begin(), units.end()), *state_text(s));
    // The machine hive every account reads: a plain file, not a private folder.
    struct stat st {};
    ASSERT_EQ(::stat(layout.registry.machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    State next = State::make("failed");
    next.detail = "d";
    ASSERT_TRUE(system.write_state(next));
    EXPECT_EQ(system.read_state(), next);
    system.delete_state();
    EXPECT_FALSE(system.read_state());
    registry::Key gone;
    EXPECT_EQ(store.open_key(registry::Store::predefined(registry::Predefined::local_machine), kStateKey,
                             registry::kRead, gone),
              registry::kFileNotFound);
    system.delete_state();  // nothing left to delete: ignored

    // A path that is not Unicode is not written, and the record stays as it was.
    ASSERT_TRUE(system.write_state(s));
    State bad = s;
    bad.scratch = "/tmp/\xff";
    const auto refused = system.write_state(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kPathNotUnicode);
    EXPECT_EQ(system.read_state(), s);

    // A file where the registry's folder should be: the write fails with the state's error.
    fs::remove_all(dir / "etc");
    test::write_text_file(dir / "etc", "file");
    const auto r = system.write_state(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kCannotRecordState);
    ASSERT_NE(r.error().cause(), nullptr);
}

// What the store holds under the record's name, read as the record or as none.
TEST_F(LinuxUpdateSystemTest, OnlyAWellFormedRegSzOfTheLimitReadsAsTheRecord) {
    const std::string text = R"({"state":"checking","changed":5})";
    const std::string pad_head = R"({"state":"checking","changed":5,"detail":")";
    const std::string fits = pad_head + std::string(8191 - pad_head.size() - 2, 'x') + "\"}";
    const std::string over = pad_head + std::string(8192 - pad_head.size() - 2, 'x') + "\"}";
    auto units = [](std::string_view ascii) { return registry::reg_sz_bytes(std::u16string(ascii.begin(), ascii.end())); };
    struct Case {
        const char* name;
        const char* value;
        std::uint32_t type;
        std::string data;
        bool reads;
    } cases[] = {
        {"the record", "State", registry::kRegSz, units(text), true},
        {"the name in another case", "STATE", registry::kRegSz, units(text), true},
        {"another value only", "Other", registry::kRegSz, units(text), false},
        {"an expandable text", "State", registry::kRegExpandSz, units(text), false},
        {"binary", "State", registry::kRegBinary, units(text), false},
        {"exactly 16384 bytes", "State", registry::kRegSz, units(fits), true},
        {"16386 bytes", "State", registry::kRegSz, units(over), false},
        {"blanks only", "State", registry::kRegSz, units("   "), false},
        {"an empty object", "State", registry::kRegSz, units("{}"), false},
    };
    for (const Case& c : cases) {
        system.delete_state();  // the key goes with its values
        put_value(c.value, c.type, c.data);
        EXPECT_EQ(system.read_state().has_value(), c.reads) << c.name;
    }
}

// The signed-in user's Viewer follows the update: it reads the record and cannot change it.
TEST_F(LinuxUpdateSystemTest, AnotherAccountReadsTheRecordButCannotWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
    State s = State::make("downloading", "0.50.0");
    s.scratch = "/tmp/Velmora-setup-1-0abc1234";
    ASSERT_TRUE(system.write_state(s));
    const std::string before = test::read_text_file(layout.registry.machine);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
        LinuxUpdateSystem user(layout);
        if (user.read_state() != s) ::_exit(3);
        const auto r = user.write_state(State::make("failed"));
        if (r || r.error().message() != kCannotRecordState || r.error().cause() == nullptr ||
            r.error().cause()->message() != "Access is denied. (0x80070005)")
            ::_exit(4);
        user.delete_state();
        if (user.read_state() != s) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_text_file(layout.registry.machine), before);
}

TEST_F(LinuxUpdateSystemTest, TheInstalledViewerIsTheProgramBelowProgramFiles) {
    EXPECT_FALSE(system.installed_viewer_path());
    EXPECT_FALSE(system.is_installed_viewer());
    install_viewer();
    EXPECT_EQ(system.installed_viewer_path(), layout.installed_viewer);
    EXPECT_TRUE(system.is_installed_viewer());
    // Reached through a link, it is still the installed program.
    fs::create_symlink(layout.installed_viewer, dir / "link");
    LinuxLayout linked = layout;
    linked.running_program = dir / "link";
    EXPECT_TRUE(LinuxUpdateSystem(linked).is_installed_viewer());
    // A copy elsewhere is not.
    fs::copy_file(layout.installed_viewer, dir / "copy");
    LinuxLayout copy = layout;
    copy.running_program = dir / "copy";
    EXPECT_FALSE(LinuxUpdateSystem(copy).is_installed_viewer());
}

TEST_F(LinuxUpdateSystemTest, BootIdIsReadFromTheKernelFile) {
    EXPECT_FALSE(system.boot_id());
    test::write_text_file(layout.boot_id_file, "1b2c3D4e-5f60-4a1b-8c2d-3e4f5a6b7c8d\n");
    EXPECT_EQ(system.boot_id(), 0x1b2c3d4eu);
    for (const char* bad : {"", "1b2c3d4\n", "1b2c-3d4e-5f60\n"}) {
        test::write_text_file(layout.boot_id_file, bad);
        EXPECT_FALSE(system.boot_id()) << bad;
    }
    EXPECT_TRUE(LinuxUpdateSystem(LinuxLayout::of_this_machine()).boot_id());
}

TEST_F(LinuxUpdateSystemTest, TheTaskIsAnEnabledSystemdTimer) {
    install_viewer();
    EXPECT_TRUE(system.unregister_update_task());  // nothing registered yet: nothing to remove
    ASSERT_TRUE(system.register_update_task(layout.installed_viewer));
    const std::string service = test::read_text_file(layout.unit_folder / "velmora-viewer-update.service");
    EXPECT_NE(service.find("ExecStart=\"" + layout.installed_viewer.string() + "\" --automatic-update\n"),
              std::string::npos)
        << service;
    EXPECT_NE(service.find("User=root\n"), std::string::npos);
    const std::string timer = test::read_text_file(layout.unit_folder / "velmora-viewer-update.timer");
    EXPECT_NE(timer.find("WantedBy=timers.target"), std::string::npos);
    const fs::path wants = layout.unit_folder / "timers.target.wants" / "velmora-viewer-update.timer";
    EXPECT_EQ(fs::read_symlink(wants), layout.unit_folder / "velmora-viewer-update.timer");
    // The person of an active session may start it now, and polkit (which reads the rule as its own
    // user) can read it.
    const fs::path rule = layout.polkit_rules / "50-velmora-viewer-update.rules";
    EXPECT_EQ(test::read_text_file(rule), update_task_start_rule());
    EXPECT_EQ(fs::status(rule).permissions(), fs::perms(0644));
    ASSERT_TRUE(system.register_update_task(layout.installed_viewer));  // again: replaced in place

    ASSERT_TRUE(system.unregister_update_task());
    EXPECT_TRUE(fs::is_empty(layout.unit_folder / "timers.target.wants"));
    EXPECT_FALSE(fs::exists(layout.unit_folder / "velmora-viewer-update.service"));
    EXPECT_FALSE(fs::exists(rule));

    // A path systemd would expand is refused rather than written.
    for (const char* bad : {"relative/Velmora-Viewer", "/opt/a%n/Velmora-Viewer", "/opt/a\"b/V", "/opt/a\nb/V"}) {
        const auto r = system.register_update_task(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Task Scheduler refused the Viewer's update task");
    }
    EXPECT_FALSE(fs::exists(layout.unit_folder / "velmora-viewer-update.service"));
}

// Through the jobs: register, then unregister removes the task and the stored state.
TEST_F(LinuxUpdateSystemTest, JobsRegisterAndRemoveTheTaskAndState) {
    install_viewer();
    ASSERT_TRUE(run_job("--register-automatic-updates", runtime::LaunchMode::viewer, system));
    ASSERT_TRUE(system.write_state(State::make("installed", "0.49.4")));
    ASSERT_TRUE(run_job("--unregister-automatic-updates", runtime::LaunchMode::viewer, system));
    EXPECT_FALSE(fs::exists(layout.unit_folder / "velmora-viewer-update.timer"));
    EXPECT_FALSE(system.read_state());
    // Removing it again finds nothing to remove, and succeeds.
    EXPECT_TRUE(run_job("--unregister-automatic-updates", runtime::LaunchMode::viewer, system));
}

// The update run with this machine's releases: the built-in origins (which do not answer here),
// then the development server that a development build's override adds, with its release key.
// An equal release is "current"; a newer one whose setup program is not the maker's is refused,
// recorded as failed, and leaves no folder.
TEST_F(LinuxUpdateSystemTest, AnUpdateRunUsesTheMachinesReleasesAndRecordsItsEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "the release override counts only when root owns it";
    install_viewer();
    fs::create_directories(layout.temp);
    const paths::ScopedRoots roots(dir / "roots");
    auto signer = devserver::ReleaseSigner::generate();
    ASSERT_TRUE(signer) << signer.error().chain();
    auto server = testing::start_devserver(testing::with_hooks());
    trust::DevelopmentTrust trusted;
    trusted.release_key = signer->key_text();
    trusted.release_origin = server->origin();
    fs::create_directories(paths::system_config());
    ASSERT_TRUE(trust::write_development_trust(paths::system_config(), trusted));
    test::TestPublisher publisher;
    struct Case {
        signature::ProductVersion version;
        bool succeeds;
        std::string word;
        std::string detail_start;
    } cases[] = {
        {{0, 49, 4, 0}, true, "current", ""},
        {{0, 50, 0, 0}, false, "failed", "Windows rejected the publisher signature"},
    };
    for (const Case& c : cases) {
        const auto setup = publisher.make("Velmora Viewer", c.version);
        auto files = signer->viewer_release(server->origin(), setup.program, setup.signature, "");
        ASSERT_TRUE(files) << files.error().chain();
        for (auto& f : *files) server->releases().publish(f.path, std::move(f.bytes));
        EXPECT_EQ(static_cast<bool>(run_job("--automatic-update", runtime::LaunchMode::viewer, system)), c.succeeds);
        const auto s = system.read_state();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, c.word);
        EXPECT_TRUE(s->detail.value_or("").starts_with(c.detail_start)) << s->detail.value_or("");
        EXPECT_TRUE(fs::is_empty(layout.temp));
    }
}

}  // namespace
}  // namespace velmora::desktop::automatic
