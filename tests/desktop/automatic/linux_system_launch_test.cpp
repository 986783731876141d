// The Viewer started again in a user's session after its update: refused for a session nobody is
// signed in to and for paths the start cannot take, and, for real, started as the session's
// (unprivileged) user in its logind-like session on an Xvfb of the test, where its window appears.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/automatic/linux_system.hpp"
#include "platform/os/job.hpp"
#include "platform/os/sessions.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tests/desktop/automatic/automatic_fixtures.hpp"
#include "tests/host/worker/worker_world.hpp"
#include "tests/platform/support/scoped_sessions.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Last: Xlib's macros would hide names of the headers before them.
#include "tests/platform/x11/top_window.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;
using fixtures::gone_or_ended;
using worker::testing::kSessionUser;

// The test's Viewer: it notes how it was started into the folder it is told, then shows a window
// titled with its account on the session's display, and waits.
std::string fake_viewer(const fs::path& out) {
    // The folder is pasted into a Python string literal, so its path must hold no double quote or
    // backslash. Descriptors are listed before the script opens its own files. `environ` and
    // `cgroup` are closed before `record.tmp` is renamed to `record`, so whoever sees `record`
    // finds all three complete. The final sleep keeps the process and its window there for the
    // test, and ends it after 300 seconds if nobody kills it.
    return R"(#!/usr/bin/python3
import ctypes, os, sys, time
out = ")" + out.string() + R"("
fds = sorted(int(f) for f in os.listdir("/proc/self/fd"))
lines = ["pid=%d" % os.getpid(), "uid=%d" % os.getuid(), "ppid=%d" % os.getppid(), "cwd=" + os.getcwd()]
lines += ["arg=" + a for a in sys.argv] + ["fd=%d" % f for f in fds]
with open(out + "/environ", "wb") as f, open("/proc/self/environ", "rb") as e:
    f.write(e.read())
with open(out + "/cgroup", "w") as f, open("/proc/self/cgroup") as c:
    f.write(c.read())
with open(out + "/record.tmp", "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(out + "/record.tmp", out + "/record")
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
d = x.XOpenDisplay(None)
if d:
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XFlush.argtypes = [ctypes.c_void_p]
    w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0)
    title = ("Velmora Viewer as %d" % os.getuid()).encode()
    x.XChangeProperty(d, w, x.XInternAtom(d, b"_NET_WM_NAME", 0), x.XInternAtom(d, b"UTF8_STRING", 0), 8, 0,
                      title, len(title))
    x.XMapWindow(d, w)
    x.XFlush(d)
time.sleep(300)
)";
}

// Writes a script that another account can start. Only the direct parent folder is opened up here;
// folders above it keep their permissions and must already let that account through.
void write_program(const fs::path& program, const std::string& text) {
    fs::create_directories(program.parent_path());
    // This is mode 0755, set outright so that the caller's umask has no say in it.
    fs::permissions(program.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    test::write_text_file(program, text);
    // Writing a text file does not make it executable, so the mode is set once the file exists.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
}

// Session 2 is the signed-in user's (active, the console's); 3 is the sign-in screen, also
// active; 4 is the same user's, in the background.
std::vector<os::SessionRecord> seeded_sessions(const std::string& display, const fs::path& runtime) {
    os::SessionRecord user = worker::testing::user_session(display, runtime);
    // Copied from the user's record, so display and account stay the same and only the fields set
    // below can explain a different outcome.
    os::SessionRecord greeter = user;
    greeter.id = 3;
    greeter.greeter = true;
    greeter.console = false;
    os::SessionRecord background = user;
    background.id = 4;
    // Being inactive is what should rule this session out, although a real user owns it.
    background.active = false;
    background.console = false;
    return {user, greeter, background};
}

// Replaces the session source only; the rest of the layout keeps its defaults.
LinuxLayout layout_with(std::shared_ptr<os::SessionProvider> sessions) {
    LinuxLayout layout;
    layout.sessions = std::move(sessions);
    return layout;
}

TEST(LaunchViewerInSession, OnlyASignedInSessionTakesTheViewer) {
    test::TempDir dir;
    ASSERT_TRUE(os::SessionTableProvider::write(dir / "sessions", seeded_sessions(":42", dir / "runtime")));
    LinuxUpdateSystem system(layout_with(std::make_shared<os::SessionTableProvider>(dir / "sessions")));
    const fs::path viewer = dir / "Velmora Viewer" / "Velmora-Viewer";
    // The script's one effect is the file `ran`, so that file would betray a Viewer started in
    // spite of the refusal.
    write_program(viewer, "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\n");
    struct Case {
        const char* what;
        std::uint32_t session;
        std::string message;
        int code;
    };
    // An empty message or a code of 0 means that part is not compared. The sign-in screen is thus
    // judged by its error code, the other two by their message.
    const std::vector<Case> cases = {
        {"no such session", 9, "That session is not signed in", 0},
        {"a session in the background", 4, "That session is not signed in", 0},
        {"the sign-in screen, active but nobody's", 3, "", os::kErrorNoToken},
    };
    for (const Case& c : cases) {
        const auto r = system.launch_viewer_in_session(c.session, viewer);
        ASSERT_FALSE(r) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message) << c.what;
        }
        if (c.code != 0) {
            EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().chain();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

// All cases use session 2, which is signed in, so a refusal can only come from the path.
TEST(LaunchViewerInSession, PathsTheStartCannotTakeAreRefusedBeforeAnyProcess) {
    test::TempDir dir;
    ASSERT_TRUE(os::SessionTableProvider::write(dir / "sessions", seeded_sessions(":42", dir / "runtime")));
    LinuxUpdateSystem system(layout_with(std::make_shared<os::SessionTableProvider>(dir / "sessions")));
    struct Case {
        const char* what;
        fs::path viewer;
        // Whether the error must carry a cause. Only the path with the byte 0xff, which never
        // occurs in UTF-8, has one; the others must have none.
        bool text_cause;
    };
    const std::vector<Case> cases = {
        {"a double quote", dir / "Velmora \"Viewer\"" / "Velmora-Viewer", false},
        {"not UTF-8", dir / "Velmora \xff" / "Velmora-Viewer", true},
        {"no parent folder", "Velmora-Viewer", false},
        {"the root folder", "/", false},
    };
    // No program is written for the relative path or for "/", as that would put files in the
    // working directory or change the root folder.
    for (const Case& c : cases) {
        // Each that exists would leave its mark, were it started.
        if (c.viewer.is_absolute() && c.viewer != "/")
            write_program(c.viewer, "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\n");
        const auto r = system.launch_viewer_in_session(2, c.viewer);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), "Invalid Viewer path") << c.what;
        if (c.text_cause) {
            // Asserted, not just expected, because the next line reads through the pointer.
            ASSERT_NE(r.error().cause(), nullptr) << c.what;
            EXPECT_EQ(r.error().cause()->message(), kPathNotUnicode);
        } else {
            EXPECT_EQ(r.error().cause(), nullptr) << c.what << ": " << r.error().chain();
        }
    }
    // A program started by mistake would run on its own and need a moment to leave its mark, so
    // its absence is checked after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

// Splits a /proc environ block, whose entries end in a zero byte. The first "=" separates name and
// value, so "A=b=c" gives "A" and "b=c". Entries without "=" are skipped, and a repeated name
// keeps its last value.
std::map<std::string, std::string> environment_of(const std::string& block) {
    std::map<std::string, std::string> out;
    std::istringstream entries(block);
    for (std::string entry; std::getline(entries, entry, '\0');)
        if (const auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    return out;
}

// All values of a key, in the order of the record. The line must begin with the key and "=", so
// with "pid=7" and "ppid=1" the key "pid" gives just "7". A missing key gives an empty list.
std::vector<std::string> values(const std::string& record, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
    return out;
}

using LaunchViewerOnX = platform::XvfbSuite;

// Starts the script for real and then compares what it noted about itself with what session 2
// should have given it. The checks on the live process and its window come before the kill at the
// end.
TEST_F(LaunchViewerOnX, TheViewerRunsAsTheSessionsUserInItsSessionWithItsEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the Viewer as the session's user needs root";
    worker::testing::SessionScope scope;
    ASSERT_TRUE(scope.error().empty()) << scope.error();
    const fs::path folder = worker::testing::workers_folder("vl-");
    const fs::path runtime = folder / "runtime";
    const fs::path out = folder / "out";
    fs::create_directories(runtime);
    fs::create_directories(out);
    // The script runs as the session's user and writes its notes to `out`, while root made both
    // folders. Without the change of owner it could not create its files there.
    ASSERT_EQ(::chown(runtime.c_str(), kSessionUser, kSessionUser), 0);
    ASSERT_EQ(::chown(out.c_str(), kSessionUser, kSessionUser), 0);
    ASSERT_TRUE(os::SessionTableProvider::write(folder / "sessions", seeded_sessions(display_, runtime)));
    // Declared before `system`, so it is destroyed after it. The provider that `system` holds is
    // built around this table.
    os::SessionTableProvider table(folder / "sessions");
    LinuxUpdateSystem system(layout_with(std::make_shared<os::testing::ScopedSessions>(table, 2, scope.group())));
    const fs::path viewer = folder / "Velmora Viewer" / "Velmora-Viewer";
    write_program(viewer, fake_viewer(out));

    // Something of the caller's own that must not reach the Viewer.
    const test::ScopedEnv caller("VELMORA_CALLER_ONLY", "1");
    const auto started = system.launch_viewer_in_session(2, viewer);
    ASSERT_TRUE(started) << started.error().chain();
    // A successful start does not mean the script has got far. `record` appears last, so once it
    // exists the other two files can be read.
    ASSERT_TRUE(velmora::test::eventually(std::chrono::seconds(20), [&] { return fs::exists(out / "record"); }));
    const std::string record = test::read_text_file(out / "record");
    const auto own = values(record, "pid");
    // Must hold before front() is used, and also rules out a record with two process lines.
    ASSERT_EQ(own.size(), 1u) << record;
    const pid_t pid = std::stoi(own.front());
    const std::string cgroup = test::read_text_file(out / "cgroup");
    // The process must sit in the scope of session 2 and, by the next check, in no group of a job,
    // where it would be tied to the one who started it.
    EXPECT_NE(cgroup.find("/session-2.scope"), std::string::npos) << cgroup;
    EXPECT_EQ(cgroup.find("velmora-job-"), std::string::npos) << cgroup;
    // The number is later passed to kill(), where 0 means the caller's own process group and -1
    // nearly every process. The test stops here before that can happen.
    ASSERT_GT(pid, 0);

    // Comparing whole lists also checks the count: exactly one line with exactly this value.
    EXPECT_EQ(values(record, "uid"), std::vector<std::string>{std::to_string(kSessionUser)});
    // A script's first argument is its own path, so a single entry means the Viewer got no further
    // arguments.
    EXPECT_EQ(values(record, "arg"), std::vector<std::string>{viewer.string()});
    EXPECT_EQ(values(record, "cwd"), std::vector<std::string>{viewer.parent_path().string()});
    // Left to the system: not the caller's child.
    EXPECT_NE(values(record, "ppid"), std::vector<std::string>{std::to_string(::getpid())});
    // Only the three standard descriptors, and the one that lists them.
    for (const std::string& fd : values(record, "fd")) EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd;

    // The session's own environment, and nothing of the caller's.
    const auto env = environment_of(test::read_text_file(out / "environ"));
    // The map yields its names sorted, so the expected list must be alphabetical. It is compared
    // in full: one variable too many, such as VELMORA_CALLER_ONLY, fails just as a missing one
    // does.
    std::vector<std::string> keys;
    for (const auto& [key, value] : env) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "HOME", "LOGNAME", "PATH", "SHELL",
                                              "USER", "XDG_RUNTIME_DIR", "XDG_SESSION_ID"}));
    // at() throws on a missing name. Asking count() first turns that into an ordinary failed
    // comparison with an empty text.
    EXPECT_EQ(env.count("DISPLAY") ? env.at("DISPLAY") : "", display_);
    EXPECT_EQ(env.count("XDG_RUNTIME_DIR") ? env.at("XDG_RUNTIME_DIR") : "", runtime.string());
    EXPECT_EQ(env.count("USER") ? env.at("USER") : "", "worker-test");

    // sd-login counts it as one of session 2's processes.
    const auto session = os::logind_session_of(pid);
    ASSERT_TRUE(session) << session.error().chain();
    // A process outside any session would give an empty text here and fail the comparison.
    EXPECT_EQ(session->value_or(""), "2");

    // Its window, on the session's display.
    ::Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr);
    // The title holds the account number the script itself saw, so finding it shows both that the
    // window reached this display and which account opened it.
    EXPECT_NE(velmora::testing::wait_for_top_window(x, "Velmora Viewer as " + std::to_string(kSessionUser)), 0u);
    XCloseDisplay(x);

    ::kill(pid, SIGKILL);
    // The test is not the parent and cannot reap the process, so one that has ended but is still
    // listed counts as gone.
    EXPECT_TRUE(velmora::test::eventually(std::chrono::seconds(10), [&] { return gone_or_ended(pid); }));
    std::error_code ec;
    // Uses the overload that reports through `ec`, so a leftover that cannot be removed does not
    // fail the test.
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace velmora::desktop::automatic
