// The keyboard helper program on its own Xvfb: a claimed window gets the keys typed with XTest.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/x11/keyboard_grab.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Xlib last: its macros (None, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::desktop::keyboard {
namespace {

class HelperOnX : public platform::XvfbSuite {};

TEST(WindowsKeys, MapsXKeysToVirtualKeysAndScanCodes) {
    const auto a = platform::x11::windows_key(38, XK_a);
    EXPECT_EQ(a.virtual_key, 0x41);
    EXPECT_EQ(a.scan_code, 30);
    EXPECT_EQ(a.extended, 0);
    const auto super = platform::x11::windows_key(133, XK_Super_L);
    EXPECT_EQ(super.virtual_key, 0x5B);
    EXPECT_EQ(super.extended, 1);
    EXPECT_EQ(platform::x11::windows_key(111, XK_Up).virtual_key, 0x26);
    EXPECT_EQ(platform::x11::windows_key(67, XK_F1).virtual_key, 0x70);
}

TEST_F(HelperOnX, AClaimedWindowGetsItsKeysAndTheHelperEndsWithItsInput) {
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, False);

    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string program = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";
    const std::string display_env = "DISPLAY=" + display_;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        char* envp[] = {const_cast<char*>(display_env.c_str()), nullptr};
        ::execle(program.c_str(), program.c_str(), "--keyboard-helper", "1", nullptr, envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string claim = "claim\ts1\t" + std::to_string(w) + "\tmain\t1\n";
    ASSERT_EQ(::write(in[1], claim.data(), claim.size()), static_cast<ssize_t>(claim.size()));

    // The grab takes a moment: type until the first key line comes back.
    std::string lines;
    const KeyCode a = XKeysymToKeycode(d, XK_a);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines.find("\t0\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        XTestFakeKeyEvent(d, a, True, CurrentTime);
        XTestFakeKeyEvent(d, a, False, CurrentTime);
        XSync(d, False);
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            lines.append(buffer, static_cast<std::size_t>(n));
        }
    }
    EXPECT_NE(lines.find("key\ts1\t65\t30\t0\t1\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("key\ts1\t65\t30\t0\t0\n"), std::string::npos) << lines;

    ::close(in[1]);
    int status = -1;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the helper did not end when its input closed";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(out[0]);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace
}  // namespace velmora::desktop::keyboard
