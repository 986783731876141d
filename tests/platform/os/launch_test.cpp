#include "platform/os/launch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/support/jobs.hpp"
#include "tests/platform/support/scoped_sessions.hpp"
#include "tests/support/process.hpp"

namespace velmora::os {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(p) && fs::file_size(p) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The programs run as uid 65534 (nobody) on a session table of the test's own;
// they write into a folder every account may write.
class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another account needs root";
        auto probe = create_kill_on_close_job();
        if (!probe) GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        fs::permissions(dir_.path(), fs::perms::all | fs::perms::sticky_bit);
        SessionRecord user;
        user.id = 2;
        user.uid = 65534;
        user.active = true;
        user.console = true;
        user.display = ":42";
        user.xauthority = "/tmp/xauth-test";
        user.runtime_dir = (dir_ / "runtime").string();
        user.created_us = 5;
        user.user_name = "nobody";
        SessionRecord greeter = user;
        greeter.id = 3;
        greeter.uid = 101;
        greeter.greeter = true;
        greeter.console = false;
        greeter.display = ":43";
        ASSERT_TRUE(SessionTableProvider::write(dir_ / "sessions", {user, greeter}));
        program_ = dir_ / "bin" / "probe";
        fs::create_directories(program_.parent_path());
        fs::permissions(program_.parent_path(), fs::perms::all);
    }
    void script(const std::string& body) {
        std::ofstream(program_) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    fs::path out(const std::string& name) const { return dir_ / name; }

    test::TempDir dir_;
    fs::path program_;

public:
    SessionTableProvider sessions{dir_ / "sessions"};
};

TEST_F(Launch, RunsAsTheSessionUserWithItsEnvironmentOnlyInItsOwnLeaf) {
    // An inherited descriptor the program must not see.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    script("id -u > " + out("uid").string() + ".t; mv " + out("uid").string() + ".t " + out("uid").string() +
           "\ntr '\\000' '\\n' < /proc/$$/environ > " + out("env").string() + "\nls /proc/self/fd > " +
           out("fds").string() + "\ncat /proc/$$/cgroup > " + out("cgroup").string() + "\npwd > " +
           out("cwd").string() + "\nsleep 30 & echo $! > " + out("grandchild").string() + "\nexec sleep 30");
    auto launched = launch_in_session(sessions, 2, false, program_, "--worker x", false);
    ::close(stray);
    ASSERT_TRUE(launched) << launched.error().chain();
    ASSERT_TRUE(wait_for_file(out("grandchild")));
    ASSERT_TRUE(wait_for_file(out("cwd")));
    EXPECT_EQ(read_all(out("uid")), "65534\n");
    EXPECT_EQ(read_all(out("cwd")), program_.parent_path().string() + "\n");
    std::string env = read_all(out("env"));
    std::vector<std::string> keys;
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);) keys.push_back(line.substr(0, line.find('=')));
    // The shell adds PWD of its own.
    std::erase(keys, "PWD");
    EXPECT_EQ(keys, (std::vector<std::string>{"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                              "XDG_SESSION_ID", "HOME", "USER", "LOGNAME", "SHELL", "PATH"}));
    EXPECT_NE(env.find("DISPLAY=:42\n"), std::string::npos);
    // Only the three standard descriptors, and the one ls opens to list them.
    std::istringstream fd_list(read_all(out("fds")));
    std::vector<int> fds;
    for (int fd; fd_list >> fd;) fds.push_back(fd);
    EXPECT_LE(fds.size(), 4u);
    for (const int fd : fds)
        if (fd > 3) ADD_FAILURE() << "descriptor " << fd << " reached the program";
    const fs::path leaf = launched->job->leaf();
    EXPECT_NE(read_all(out("cgroup")).find(leaf.filename().string()), std::string::npos);

    pid_t grandchild = 0;
    std::ifstream(out("grandchild")) >> grandchild;
    const pid_t pid = static_cast<pid_t>(launched->pid);
    ASSERT_TRUE(alive(grandchild));
    { const LaunchedProcess dropped = std::move(*launched); }  // closing the job ends both
    for (int i = 0; i < 200 && (alive(grandchild) || fs::exists(leaf)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(leaf));
}

TEST_F(Launch, RunsNothingBeforeItIsInItsLeaf) {
    // The first thing the program does is to note its own cgroup.
    script("cat /proc/$$/cgroup > " + out("first").string() + "\nexec sleep 30");
    auto launched = launch_in_session(sessions, 2, false, program_, "", false);
    ASSERT_TRUE(launched) << launched.error().chain();
    ASSERT_TRUE(wait_for_file(out("first")));
    EXPECT_NE(read_all(out("first")).find(launched->job->leaf().filename().string()), std::string::npos);
}

TEST_F(Launch, GreeterRefusesAUserStartAndRootStartsWithItsDisplay) {
    script("id -u > " + out("uid").string() + ".t; echo $DISPLAY >> " + out("uid").string() + ".t; mv " +
           out("uid").string() + ".t " + out("uid").string());
    auto user = launch_in_session(sessions, 3, false, program_, "", false);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "Sign in to Windows before ordinary desktop support");
    ASSERT_NE(user.error().cause(), nullptr);
    EXPECT_EQ(user.error().cause()->code(), kErrorNoToken);

    auto root = launch_in_session(sessions, 3, true, program_, "", false);
    ASSERT_TRUE(root) << root.error().chain();
    ASSERT_TRUE(wait_for_file(out("uid")));
    EXPECT_EQ(read_all(out("uid")), "0\n:43\n");
}

TEST_F(Launch, RefusalsLeaveNoProcessAndNoLeaf) {
    ASSERT_TRUE(os::own_cgroup());
    const auto leaves = [] { return velmora::testing::own_job_leaves().size(); };
    const std::size_t before = leaves();
    struct Case {
        const char* what;
        fs::path program;
        std::uint32_t session;
        std::string error;
    };
    script("exit 0");
    const std::vector<Case> cases = {
        {"a quote in the path", dir_ / "bin" / "pro\"be", 2, "Invalid Host executable path"},
        {"not UTF-8", dir_ / "bin" / "pro\xff", 2, "Invalid Host executable path"},
        {"no parent folder", "probe", 2, "Host installation directory unavailable"},
        {"no such session", program_, 9, "Sign in to Windows before ordinary desktop support"},
        {"no such program", dir_ / "bin" / "missing", 2, "Cannot resume Host desktop worker"},
    };
    for (const Case& c : cases) {
        auto r = launch_in_session(sessions, c.session, false, c.program, "", false);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
        EXPECT_EQ(leaves(), before) << c.what;
    }
}

TEST_F(Launch, AJobThatCannotTakeTheProgramLeavesNothingRunning) {
    // A plain folder is no cgroup: the job cannot be made, or the program cannot be put in it.
    script("touch " + out("ran").string());
    LaunchOptions options;
    options.job_parent = dir_ / "not-a-cgroup";
    fs::create_directories(options.job_parent);
    auto r = launch_in_session(sessions, 2, false, program_, "", false, options);
    ASSERT_FALSE(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(out("ran")));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

TEST_F(Launch, AProgramLeftToTheSystemRunsInTheSessionsScopeOrNotAtAll) {
    script("cat /proc/$$/cgroup > " + out("cgroup").string() + ".t; mv " + out("cgroup").string() + ".t " +
           out("cgroup").string() + "\nexec sleep 30");
    auto token = session_user_token(sessions, 2);
    ASSERT_TRUE(token) << token.error().chain();
    // A scope that does not exist cannot take it: the start fails and nothing of it ran.
    testing::ScopedSessions missing(sessions, 2, "/velmora-no-such-scope-" + std::to_string(::getpid()) + ".scope");
    const auto refused = start_in_session(missing, *token, program_, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ENOENT) << refused.error().chain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(out("cgroup")));

    // Where the provider knows no scope it runs where its starter does, in no job, and is not the
    // starter's child.
    const auto started = start_in_session(sessions, *token, program_, "");
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(wait_for_file(out("cgroup")));
    EXPECT_EQ(read_all(out("cgroup")).find("velmora-job-"), std::string::npos);
    const pid_t pid = static_cast<pid_t>(*started);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the program is the starter's child";
    ::kill(pid, SIGKILL);
}

TEST(ExitCodeText, Table) {
    EXPECT_EQ(exit_code_text(std::optional<std::uint32_t>(1)), "exit code 1");
    EXPECT_EQ(exit_code_text(std::optional<std::uint32_t>(65535)), "exit code 65535");
    EXPECT_EQ(exit_code_text(std::optional<std::uint32_t>(65536)), "exit code 0x00010000");
    EXPECT_EQ(exit_code_text(std::optional<std::uint32_t>(0xC0000005u)), "exit code 0xC0000005");
    EXPECT_EQ(exit_code_text(std::optional<std::uint32_t>{}), "exit code unknown");
}

TEST_F(Launch, ExitCodeTextOfRealEnds) {
    script("exit 1");
    auto one = launch_in_session(sessions, 2, false, program_, "", false);
    ASSERT_TRUE(one);
    (void)one->process.wait();
    EXPECT_EQ(exit_code_text(one->process), "exit code 1");
    script("kill -9 $$");
    auto killed = launch_in_session(sessions, 2, false, program_, "", false);
    ASSERT_TRUE(killed);
    (void)killed->process.wait();
    EXPECT_EQ(exit_code_text(killed->process), "exit code 0x80000009");
}

}  // namespace
}  // namespace velmora::os

namespace velmora::os {
namespace {

TEST(WindowsSecurity, WithoutASignedInUserOnlyTheConsolesSignInScreen) {
    test::TempDir dir;
    SessionRecord user;
    user.id = 2;
    user.uid = 65534;
    user.active = true;
    SessionRecord greeter = user;
    greeter.id = 3;
    greeter.greeter = true;
    ASSERT_TRUE(SessionTableProvider::write(dir / "sessions", {user, greeter}));
    SessionTableProvider sessions(dir / "sessions");
    // A bus where no logind answers.
    const std::string nobody = "unix:path=" + (dir / "no-bus").string();
    auto at_greeter = open_windows_security(sessions, 3, nobody);
    ASSERT_FALSE(at_greeter);
    EXPECT_EQ(at_greeter.error().message(),
              "Ctrl+Alt+Delete without a signed-in user reaches only the console's sign-in screen");
    auto signed_in = open_windows_security(sessions, 2, nobody);
    ASSERT_FALSE(signed_in);
    EXPECT_NE(signed_in.error().message(),
              "Ctrl+Alt+Delete without a signed-in user reaches only the console's sign-in screen");
}

}  // namespace
}  // namespace velmora::os
