// The installed Viewer updates itself from the development server, for real: the program run as
// root with --automatic-update (as the update task's service runs it) on a PC of its own (a mount
// and process namespace: its installed folder, registry store, trust and login sessions are the
// test's), a Viewer open in the signed-in user's session that closes for the update, the signed
// test setup program that puts the newer build in place and runs it with
// --automatic-update-finished, and the Viewer started again in that session.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/automatic/linux_system.hpp"
#include "desktop/automatic/state.hpp"
#include "engine/trust/development_trust.hpp"
#include "platform/os/job.hpp"
#include "platform/os/sessions.hpp"
#include "platform/registry/values.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "support/test_publisher.hpp"
#include "tests/desktop/automatic/automatic_fixtures.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uid_t kSessionUser = 61001;
// Where logind keeps session 2 of that user, as the Viewer finds it from logind's record.
constexpr std::string_view kScopeGroup = "/user.slice/user-61001.slice/session-2.scope";
const fs::path kInstalledViewer = "/opt/velmora/Velmora Viewer/Velmora-Viewer";

fs::path built(std::string_view program) { return fs::path(VELMORA_BINARY_DIR) / program; }
fs::path source(std::string_view file) { return fs::path(VELMORA_SOURCE_DIR) / file; }

void make_folder(const fs::path& folder, fs::perms perms = fs::perms(0755)) {
    fs::create_directories(folder);
    fs::permissions(folder, perms);
}

void copy_program(const fs::path& from, const fs::path& to) {
    make_folder(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// The session's cgroup folders, made for the test where they are missing and removed again.
class SessionGroups {
public:
    SessionGroups() {
        auto unified = os::cgroup2_folder(kScopeGroup);
        if (!unified) {
            error_ = unified.error().chain();
            return;
        }
        folders_.push_back(*unified);
        if (auto named = os::systemd_named_folder(kScopeGroup); named && *named) folders_.push_back(**named);
        for (const fs::path& folder : folders_) {
            for (fs::path p = folder; !fs::exists(p); p = p.parent_path()) made_.push_back(p);
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) error_ = "the session's cgroup cannot be made: " + ec.message();
        }
    }
    ~SessionGroups() {
        // Deepest first; each holds no process once the PC's namespace is gone.
        std::sort(made_.begin(), made_.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
        for (const fs::path& p : made_)
            (void)velmora::test::eventually(std::chrono::seconds(10), [&] { return ::rmdir(p.c_str()) == 0 || errno == ENOENT; });
    }
    SessionGroups(const SessionGroups&) = delete;
    SessionGroups& operator=(const SessionGroups&) = delete;

    const std::string& error() const { return error_; }
    const std::vector<fs::path>& folders() const { return folders_; }
    // The processes of the session, by this process's ids.
    std::vector<pid_t> processes() const {
        std::vector<pid_t> out;
        std::ifstream procs(folders_.front() / "cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) out.push_back(pid);
        return out;
    }

private:
    std::vector<fs::path> folders_;
    std::vector<fs::path> made_;
    std::string error_;
};

std::string field_of(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(std::string(key) + ":")) return line.substr(key.size() + 1);
    return {};
}

std::vector<std::string> arguments_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
    return out;
}

// The process of the PC's update run, by this process's id.
std::optional<pid_t> update_run() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto args = arguments_of(pid);
        if (args.size() == 2 && args[1] == "--automatic-update" && fs::path(args[0]).filename() == "Velmora-Viewer")
            return pid;
    }
    return std::nullopt;
}

// Whether the process's main thread waits for its timers and sockets: the run's own poll of the
// open Viewers is done and it sleeps until the next.
bool waits_in_its_loop(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number == "232" || number == "281" || number == "441";  // epoll_wait, epoll_pwait, epoll_pwait2
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

using AutomaticUpdateOnAPc = platform::XvfbSuite;

TEST_F(AutomaticUpdateOnAPc, TheInstalledViewerUpdatesItselfAndComesBackInTheSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "the update runs as root, in namespaces of its own";
    for (const char* d : {"/run/systemd/sessions", "/run/systemd/seats", "/run/systemd/users", "/opt"})
        if (!fs::is_directory(d)) GTEST_SKIP() << d << " is missing: the PC's own is mounted there";
    if (!fs::exists(built("tests/velmora-test-viewer-next"))) GTEST_SKIP() << "this tree builds no newer Viewer";
    SessionGroups session;
    if (!session.error().empty()) GTEST_SKIP() << session.error();

    // The release: the signed test setup program as Viewer 0.50.0, trusted through the override,
    // signed under the built-in maker's names by a test root that only the PC trusts.
    test::TestPublisher publisher(test::TestMaker{"Tarvel Code Sign CA", "CALDRITH LIMITED"});
    auto signer = devserver::ReleaseSigner::generate();
    ASSERT_TRUE(signer) << signer.error().chain();
    auto server = velmora::testing::start_devserver(velmora::testing::with_hooks());
    const auto setup = publisher.make("Velmora Viewer", {0, 50, 0, 0}, built("tests/velmora-test-setup"));
    fixtures::publish_viewer_release(*server, *signer, setup, "Faster");
    test::TempDir dir;
    trust::DevelopmentTrust trusted;
    trusted.release_key = signer->key_text();
    trusted.release_origin = server->origin();
    ASSERT_TRUE(trust::write_development_trust(dir / "trust", trusted));

    // The PC: the installed Viewer of this build, signed-in session 2 on the test's display.
    const fs::path world = dir / "pc";
    make_folder(world);
    make_folder(dir.path());  // the session's user reaches its home and the open Viewer
    copy_program(built("desktop/Velmora-Viewer"), world / "program-files" / "Velmora Viewer" / "Velmora-Viewer");
    copy_program("/bin/sleep", world / "open-viewer" / "Velmora-Viewer");
    make_folder(world / "etc-velmora");
    make_folder(world / "tmp", fs::perms(0700));
    make_folder(world / "home", fs::perms(0700));
    ASSERT_EQ(::chown((world / "home").c_str(), kSessionUser, kSessionUser), 0);
    for (const char* d : {"sessions", "seats", "users"}) make_folder(world / "logind" / d);
    test::write_text_file(world / "logind" / "sessions" / "2",
                          "UID=61001\nUSER=worker-test\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\n"
                          "CLASS=user\nSCOPE=session-2.scope\nSEAT=seat0\nDISPLAY=" + display_ + "\nREALTIME=77\n");
    test::write_text_file(world / "logind" / "seats" / "seat0", "IS_SEAT0=1\nACTIVE=2\nSESSIONS=2\n");
    test::write_text_file(world / "logind" / "users" / "61001", "NAME=worker-test\nSTATE=active\nSESSIONS=2\n");
    const fs::path record = world / "setup-record";
    const fs::path go = world / "go";

    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc",
                                     "--kill-child", "--propagation", "private", "/bin/bash",
                                     source("tests/desktop/web/browser/trusted-pc.sh").string(),
                                     (dir / "trust" / std::string(trust::kDevelopmentTrustFile)).string(),
                                     (dir / "trusted-pc").string(), "--publisher",
                                     publisher.root().parent_path().string(), "/bin/bash",
                                     source("tests/desktop/automatic/installed_viewer_world.sh").string(), world.string()};
    for (const fs::path& folder : session.folders()) argv.push_back(folder.string());
    const char* tls = std::getenv("SSL_CERT_FILE");
    const std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "TMPDIR=" + (world / "tmp").string(),
        "SSL_CERT_FILE=" + std::string(tls != nullptr ? tls : ""),
        "VELMORA_TEST_SETUP_RECORD=" + record.string(),
        "VELMORA_TEST_SETUP_ENVIRONMENT=TEMP,TMP",
        "VELMORA_TEST_SETUP_HOLD=" + go.string(),
        "VELMORA_TEST_SETUP_INSTALL=" + built("tests/velmora-test-viewer-next").string(),
    };
    auto pc = velmora::testing::Daemon::start(argv, env, dir / "pc.log");
    ASSERT_TRUE(pc) << pc.error().chain();
    const auto log = [&] {
        std::string text = "the PC's output:\n" + pc->output();
        if (fs::exists(world / "update.log")) text += "\nthe update's output:\n" + test::read_text_file(world / "update.log");
        return text;
    };

    registry::Locations places = registry::default_locations();
    places.machine = world / "etc-velmora" / "registry";
    registry::Store store(places);
    std::optional<State> stored;
    const auto seen = [&] { return stored ? state_text(*stored).value_or(stored->state) : std::string("no record"); };
    // Whether the record comes to say `word`; a run that ended first has nothing more to say.
    const auto reaches = [&](std::string_view word, seconds limit, bool run_goes_on) {
        return velmora::test::eventually(limit, [&] {
            stored = read_state(store);
            return (stored && stored->state == word) || (run_goes_on && fs::exists(world / "update.exit")) ||
                   fixtures::gone_or_ended(pc->pid());
        }) && stored && stored->state == word;
    };

    // The download is verified and staged; the run has seen the open Viewer and waits for it.
    ASSERT_TRUE(reaches("ready", seconds(120), true)) << seen() << "\n" << log();
    std::optional<pid_t> run;
    ASSERT_TRUE(velmora::test::eventually(seconds(10), [&] { return (run = update_run()) && waits_in_its_loop(*run); })) << log();
    const auto open = session.processes();
    ASSERT_EQ(open.size(), 1u) << log();
    // The earlier build, started from the installed path, whose file the installed build replaced.
    EXPECT_EQ(arguments_of(open[0]), (std::vector<std::string>{"/opt/velmora/Velmora Viewer/Velmora-Viewer", "600"}));
    EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(open[0]) + "/exe").string().ends_with(" (deleted)"));
    ASSERT_EQ(::kill(open[0], SIGTERM), 0);

    // It closed: the setup program starts, silently, in the private folder; the record names it
    // and the session to come back to.
    ASSERT_TRUE(velmora::test::eventually(seconds(30), [&] {
        stored = read_state(store);
        return stored && stored->state == "installing" && stored->installer && fs::exists(record);
    })) << seen() << "\n" << log();
    const State installing = *stored;
    EXPECT_EQ(installing.version, "0.50.0");
    EXPECT_EQ(installing.relaunch, std::vector<std::uint32_t>{2});
    ASSERT_TRUE(installing.scratch && installing.staging && installing.installer_started && installing.installer_boot);
    EXPECT_EQ(installing.installer_boot, LinuxUpdateSystem(LinuxLayout::of_this_machine()).boot_id());
    const fs::path scratch = *installing.scratch;
    EXPECT_EQ(scratch.parent_path(), world / "tmp");
    EXPECT_EQ(fs::path(*installing.staging).parent_path(), scratch);
    EXPECT_EQ(test::read_text_file(record), "/S\n/UPDATE\nTEMP=" + scratch.string() + "\nTMP=" + scratch.string() + "\n");
    // The run ends once the setup program runs, without waiting for it.
    ASSERT_TRUE(velmora::test::eventually(seconds(10), [&] { return fs::exists(world / "update.exit"); })) << log();
    EXPECT_EQ(test::read_text_file(world / "update.exit"), "0\n") << log();

    // The setup program puts the newer build in place and runs it to finish the update.
    test::write_text_file(go, "");
    ASSERT_TRUE(reaches("installed", seconds(60), false)) << seen() << "\n" << log();
    const fs::path installed = world / "program-files" / "Velmora Viewer" / "Velmora-Viewer";
    EXPECT_EQ(test::read_text_file(installed), test::read_text_file(built("tests/velmora-test-viewer-next")));

    // The record, as the value's text: "installed" by the new version, the folders and the
    // installer kept from "installing", nobody left to start again.
    std::u16string units;
    ASSERT_EQ(registry::get_string_value(store, registry::Store::predefined(registry::Predefined::local_machine),
                                         kStateKey, kStateValue, registry::kWow64_64Key, kMaxStateBytes, units),
              registry::kSuccess);
    const std::string text(units.begin(), units.end());
    std::ostringstream expected;
    expected << R"({"state":"installed","version":"0.50.0","detail":null,"changed":)" << stored->changed
             << R"(,"relaunch":[],"staging":")" << *installing.staging << R"(","scratch":")" << scratch.string()
             << R"(","installer":)" << *installing.installer << R"(,"installerStarted":)"
             << *installing.installer_started << R"(,"installerBoot":)" << *installing.installer_boot << "}";
    EXPECT_EQ(text, expected.str());
    EXPECT_GE(stored->changed, installing.changed);

    // The Viewer is back in session 2: the installed program, as the session's user, without
    // arguments, in the session by its cgroup.
    std::optional<pid_t> back;
    EXPECT_TRUE(velmora::test::eventually(seconds(20), [&] {
        for (const pid_t pid : session.processes())
            if (same_file("/proc/" + std::to_string(pid) + "/exe", installed) && arguments_of(pid).size() == 1)
                back = pid;
        return back.has_value();
    })) << "in the session: " << ::testing::PrintToString(session.processes()) << "\n" << log();
    if (back) {
        const fs::path status = "/proc/" + std::to_string(*back) + "/status";
        std::istringstream uids(field_of(status, "Uid"));
        std::vector<uid_t> ids{std::istream_iterator<uid_t>(uids), std::istream_iterator<uid_t>()};
        EXPECT_EQ(ids, std::vector<uid_t>(4, kSessionUser));
        EXPECT_EQ(arguments_of(*back), std::vector<std::string>{kInstalledViewer.string()});
        const auto in_session = os::logind_session_of(*back);
        ASSERT_TRUE(in_session) << in_session.error().chain();
        EXPECT_EQ(in_session->value_or(""), "2");
    }

    test::write_text_file(world / "done", "");
    pc->stop();
}

}  // namespace
}  // namespace velmora::desktop::automatic
