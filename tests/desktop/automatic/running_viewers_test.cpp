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
    // Listed in the table: a Viewer in its scope runs in that session. The other scope is nobody's.
    const std::uint32_t session = own_session_number(40'000'000);
    SessionScope listed{"session-" + std::to_string(session) + ".scope"};
    SessionScope unlisted{"session-" + std::to_string(own_session_number(50'000'000)) + ".scope"};
    std::vector<process::Process> started;

    void SetUp() override {
        os::SessionRecord record;
        record.id = session;
        record.name = std::to_string(session);
        record.uid = 65534;
        record.active = true;
        ASSERT_TRUE(os::SessionTableProvider::write(dir / "sessions", {record}));
    }

    // Starts a copy of a program that waits, under `name`, in `scope` (none: where the test runs).
    pid_t start(const std::string& folder, const std::string& name, const SessionScope* scope) {
        const fs::path program = dir / folder / name;
        fs::create_directories(program.parent_path());
        fs::copy_file("/bin/sleep", program);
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

TEST_F(RunningViewersTest, OtherViewersWithTheirSessionsInTheOrderOfTheProcessList) {
    if (::geteuid() != 0) GTEST_SKIP() << "moving processes into a session's scope needs root";
    const auto id = [](pid_t pid) { return static_cast<std::uint32_t>(pid); };
    const pid_t viewer = start("a", "Velmora-Viewer", &listed);
    const pid_t capitals = start("b", "VELMORA-VIEWER", &listed);
    const pid_t caller = start("c", "Velmora-Viewer", &listed);
    start("d", "Velmora-Viewer-helper", &listed);
    start("e", "Velmora-Viewer.exe", &listed);
    // Its session is in no record: the process is passed over.
    start("f", "velmora-viewer", &unlisted);
    // Where the test runs: no login session, unless the test itself runs in one.
    const pid_t outside = start("g", "Velmora-Viewer", nullptr);
    const auto own_session = os::process_session_id(sessions, 0);

    auto all = running_viewers(sessions, id(caller));
    ASSERT_TRUE(all) << all.error().chain();
    std::vector<RunningViewer> expected = {{id(viewer), session}, {id(capitals), session}};
    if (own_session && !*own_session) expected.push_back({id(outside), 0});
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(ours(*all), expected);

    // The installed update run leaves itself out, and finds the same others.
    LinuxLayout layout;
    layout.sessions = std::make_shared<os::SessionTableProvider>(dir / "sessions");
    LinuxUpdateSystem system(layout);
    auto from_system = system.running_viewers();
    ASSERT_TRUE(from_system) << from_system.error().chain();
    expected.push_back({id(caller), session});
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(ours(*from_system), expected);
}

TEST_F(RunningViewersTest, AViewerWhoseProgramFileWasReplacedStillCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "moving processes into a session's scope needs root";
    const pid_t viewer = start("a", "Velmora-Viewer", &listed);
    // The installer replaces the file while the old Viewer runs on.
    fs::remove(dir / "a" / "Velmora-Viewer");
    test::write_text_file(dir / "a" / "Velmora-Viewer", "#!/bin/sh\n");
    auto all = running_viewers(sessions, 0);
    ASSERT_TRUE(all) << all.error().chain();
    EXPECT_EQ(ours(*all), (std::vector<RunningViewer>{{static_cast<std::uint32_t>(viewer), session}}));
}

}  // namespace
}  // namespace velmora::desktop::automatic
