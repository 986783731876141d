#include "desktop/automatic/running_viewers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "desktop/automatic/linux_system.hpp"
#include "engine/process/child.hpp"
#include "platform/os/job.hpp"
#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

// A login session's scope ("session-7.scope") below this process's own group, in each hierarchy
// sd-login may read a process's session from: cgroup2, and systemd's named hierarchy where one is
// mounted beside it. Removed again once its processes are gone.
class SessionScope {
public:
    explicit SessionScope(const std::string& scope) {
        if (auto own = os::own_cgroup()) folders_.push_back(*own / scope);
        std::ifstream groups("/proc/self/cgroup");
        constexpr std::string_view kNamed = ":name=systemd:";
        for (std::string line; std::getline(groups, line);)
            if (const auto at = line.find(kNamed); at != std::string::npos)
                if (auto named = os::systemd_named_folder(line.substr(at + kNamed.size())); named && *named)
                    folders_.push_back(**named / scope);
        for (const fs::path& f : folders_) ::mkdir(f.c_str(), 0755);
    }
    ~SessionScope() {
        for (const fs::path& f : folders_) ::rmdir(f.c_str());
    }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;

    bool add(pid_t pid) const {
        if (folders_.empty()) return false;
        for (const fs::path& f : folders_) {
            std::ofstream procs(f / "cgroup.procs");
            procs << pid << std::flush;
            if (!procs) return false;
        }
        return true;
    }

private:
    std::vector<fs::path> folders_;
};

// Session numbers of this test process's own, so that tests running side by side never share a scope.
std::uint32_t own_session_number(std::uint32_t base) { return base + static_cast<std::uint32_t>(::getpid()); }

struct RunningViewersTest : ::testing::Test {
    test::TempDir dir;
    os::SessionTableProvider sessions{dir / "sessions"};
    // Listed in the table: a Viewer in its scope runs in that session. The sign-in screen's is
    // listed too, with nobody signed in. The other scope is nobody's.
    const std::uint32_t session = own_session_number(40'000'000);
    const std::uint32_t sign_in_screen = own_session_number(60'000'000);
    SessionScope listed{"session-" + std::to_string(session) + ".scope"};
    SessionScope greeter{"session-" + std::to_string(sign_in_screen) + ".scope"};
    SessionScope unlisted{"session-" + std::to_string(own_session_number(50'000'000)) + ".scope"};
    // The installed Viewer of the test: a program that waits.
    const fs::path installed = dir / "Velmora Viewer" / "Velmora-Viewer";
    std::vector<process::Process> started;

    void SetUp() override {
        os::SessionRecord record;
        record.id = session;
        record.name = std::to_string(session);
        record.uid = 65534;
        record.active = true;
        os::SessionRecord screen = record;
        screen.id = sign_in_screen;
        screen.name = std::to_string(sign_in_screen);
        screen.greeter = true;
        ASSERT_TRUE(os::SessionTableProvider::write(dir / "sessions", {record, screen}));
        fs::create_directories(installed.parent_path());
        fs::copy_file("/bin/sleep", installed);
    }

    // Starts `program` (a copy of a program that waits, `copy` true) in `scope` (none: where the
    // test runs).
    pid_t start(const fs::path& program, const SessionScope* scope, bool copy = true) {
        if (copy) {
            fs::create_directories(program.parent_path());
            fs::copy_file("/bin/sleep", program);
        }
        process::Child child;
        child.program = program;
        child.arguments = {"300"};
        auto p = process::Process::start(child, true);
        if (!p) throw std::runtime_error(p.error().chain());
        if (scope != nullptr && !scope->add(p->pid()))
            throw std::runtime_error("cannot put the process in its session");
        if (auto r = p->resume(); !r) throw std::runtime_error(r.error().chain());
        started.push_back(std::move(*p));
        return started.back().pid();
    }
    pid_t start_installed(const SessionScope* scope) { return start(installed, scope, false); }

    // What the listing gives of the test's own processes.
    std::vector<RunningViewer> ours(const std::vector<RunningViewer>& all) const {
        std::vector<RunningViewer> out;
        for (const RunningViewer& v : all)
            if (std::any_of(started.begin(), started.end(), [&](const process::Process& p) {
                    return static_cast<std::uint32_t>(p.pid()) == v.pid;
                }))
                out.push_back(v);
        return out;
    }
};

// Only the installed Viewer's own file counts, in a session somebody is signed in to: a program
// of that name anywhere else, which any account can run, holds nothing back.
TEST_F(RunningViewersTest, TheInstalledViewerInSignedInSessionsInTheOrderOfTheProcessList) {
    if (::geteuid() != 0) GTEST_SKIP() << "moving processes into a session's scope needs root";
    const auto id = [](pid_t pid) { return static_cast<std::uint32_t>(pid); };
    const fs::path link = dir / "link" / "Velmora-Viewer";
    fs::create_directories(link.parent_path());
    fs::create_symlink(installed, link);
    const pid_t viewer = start_installed(&listed);
    const pid_t through_link = start(link, &listed, false);
    const pid_t caller = start_installed(&listed);
    start(dir / "copy" / "Velmora-Viewer", &listed);  // a copy elsewhere, in the session
    start(dir / "capitals" / "VELMORA-VIEWER", &listed);
    start(dir / "Velmora Viewer" / "Velmora-Viewer-helper", &listed);
    // Its session is in no record, or it is the sign-in screen's: passed over.
    start_installed(&unlisted);
    start_installed(&greeter);
    // Where the test runs: in no login session (or the test's own, which is in no record).
    start_installed(nullptr);

    auto all = running_viewers(sessions, id(caller), installed);
    ASSERT_TRUE(all) << all.error().chain();
    std::vector<RunningViewer> expected = {{id(viewer), session}, {id(through_link), session}};
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(ours(*all), expected);

    // The installed update run leaves itself out, and finds the same others.
    LinuxLayout layout;
    layout.sessions = std::make_shared<os::SessionTableProvider>(dir / "sessions");
    layout.installed_viewer = installed;
    LinuxUpdateSystem system(layout);
    auto from_system = system.running_viewers();
    ASSERT_TRUE(from_system) << from_system.error().chain();
    expected.push_back({id(caller), session});
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(ours(*from_system), expected);
}

TEST_F(RunningViewersTest, AViewerWhoseProgramFileWasReplacedStillCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "moving processes into a session's scope needs root";
    const pid_t viewer = start_installed(&listed);
    start(dir / "copy" / "Velmora-Viewer", &listed);
    // The installer replaces the file while the old Viewer runs on; so is the copy.
    for (const fs::path& file : {installed, dir / "copy" / "Velmora-Viewer"}) {
        fs::remove(file);
        test::write_text_file(file, "#!/bin/sh\n");
    }
    auto all = running_viewers(sessions, 0, installed);
    ASSERT_TRUE(all) << all.error().chain();
    EXPECT_EQ(ours(*all), (std::vector<RunningViewer>{{static_cast<std::uint32_t>(viewer), session}}));
}

}  // namespace
}  // namespace velmora::desktop::automatic
