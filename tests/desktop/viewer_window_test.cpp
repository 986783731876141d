// Velmora-Viewer itself on its own Xvfb: it opens its window, and a second Viewer hands its
// launch link to it and ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora {
namespace {

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";

class ViewerWindow : public platform::XvfbSuite {
protected:
    void TearDown() override {
        if (viewer_ > 0) {
            ::kill(viewer_, SIGTERM);
            ::waitpid(viewer_, nullptr, 0);
        }
    }
    void start_viewer() {
        const std::string display = "DISPLAY=" + display_;
        const std::string data = "XDG_DATA_HOME=" + (dir / "xdg").string();
        viewer_ = ::fork();
        if (viewer_ == 0) {
            char* envp[] = {const_cast<char*>(display.c_str()), const_cast<char*>(data.c_str()),
                            const_cast<char*>("NO_AT_BRIDGE=1"), const_cast<char*>("VELMORA_SOFTWARE_RENDERING=1"),
                            nullptr};
            ::execle(kProgram.c_str(), kProgram.c_str(), nullptr, envp);
            ::_exit(127);
        }
    }
    // Whether a top-level window titled `title` is mapped on the display.
    bool window_shown(const std::string& title) {
        Display* d = XOpenDisplay(display_.c_str());
        if (d == nullptr) return false;
        bool found = false;
        Window root_out, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root_out, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                XWindowAttributes attrs;
                if (XFetchName(d, children[i], &name) && name != nullptr) {
                    found = title == name && XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable;
                    XFree(name);
                }
            }
            if (children != nullptr) XFree(children);
        }
        XCloseDisplay(d);
        return found;
    }
    bool wait_for(const std::function<bool()>& f, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!f()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    test::TempDir dir;
    pid_t viewer_ = -1;
};

TEST_F(ViewerWindow, OpensItsWindowAndTakesASecondViewersLaunch) {
    start_viewer();
    ASSERT_TRUE(wait_for([&] { return window_shown("Velmora"); }, std::chrono::seconds(60)));
    // The first Viewer holds the inbox: a second one hands its link over and ends at once.
    const auto second = test::run_process({"env", "XDG_DATA_HOME=" + (dir / "xdg").string(), "DISPLAY=" + display_,
                                           kProgram, "--launch", "velmora://launch/example"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const auto inbox = dir / "xdg" / "velmora" / "launch-inbox";
    for (const auto& e : std::filesystem::directory_iterator(inbox)) {
        EXPECT_EQ(e.path().filename(), "viewer.lock") << "left behind: " << e.path();
    }
    EXPECT_EQ(::waitpid(viewer_, nullptr, WNOHANG), 0) << "the first Viewer keeps running";
}

}  // namespace
}  // namespace velmora
