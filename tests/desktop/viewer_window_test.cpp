// Velmora-Viewer itself on its own Xvfb: it opens its window, and a second Viewer hands its
// launch link to it and ends; the automation switch, with arguments it does not know, never keeps
// it from starting.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/platform/x11/top_window.hpp"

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
    // The Viewer with `args`, its standard error in `errors()`.
    void start_viewer(const std::vector<std::string>& args = {}) {
        const std::string display = "DISPLAY=" + display_;
        const std::string data = "XDG_DATA_HOME=" + (dir / "xdg").string();
        std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int err = ::open((dir / "viewer.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        viewer_ = ::fork();
        if (viewer_ == 0) {
            char* envp[] = {const_cast<char*>(display.c_str()), const_cast<char*>(data.c_str()),
                            const_cast<char*>("NO_AT_BRIDGE=1"), const_cast<char*>("VELMORA_SOFTWARE_RENDERING=1"),
                            nullptr};
            ::dup2(err, STDERR_FILENO);
            ::execve(kProgram.c_str(), argv.data(), envp);
            ::_exit(127);
        }
        ::close(err);
    }
    std::string errors() const { return test::read_text_file(dir / "viewer.err"); }
    // Whether a top-level window titled `title` is mapped on the display.
    bool window_shown(const std::string& title) { return shown_window(title) != 0; }
    // The mapped top-level window titled `title`, or 0. A window may go between the listing and
    // the look at it; its error only means it is not the one (Xlib's own handler would end the test).
    static int ignore_x_error(Display*, XErrorEvent*) { return 0; }
    Window shown_window(const std::string& title) {
        Display* d = XOpenDisplay(display_.c_str());
        if (d == nullptr) return 0;
        const XErrorHandler previous = XSetErrorHandler(ignore_x_error);
        Window found = 0;
        Window root_out, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root_out, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                XWindowAttributes attrs;
                if (XFetchName(d, children[i], &name) && name != nullptr) {
                    if (title == name && XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable)
                        found = children[i];
                    XFree(name);
                }
            }
            if (children != nullptr) XFree(children);
        }
        XSync(d, False);
        XSetErrorHandler(previous);
        XCloseDisplay(d);
        return found;
    }
    // Asks the window to close, as a window manager's close button does.
    void close_window(Window w) {
        Display* d = XOpenDisplay(display_.c_str());
        if (d == nullptr) return;
        testing::ask_to_close(d, w);
        XCloseDisplay(d);
    }
    // The Viewer's exit status once it has ended within `limit`, else -1.
    int exit_status(std::chrono::seconds limit) {
        int status = 0;
        if (!wait_for([&] { return ::waitpid(viewer_, &status, WNOHANG) == viewer_; }, limit)) return -1;
        viewer_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// WebDriver may drive only a development build's Viewer; any other build ignores the switch as
// it does every argument it does not know. Either way the Viewer opens its window and runs.
TEST_F(ViewerWindow, TheAutomationSwitchAndUnknownArgumentsNeverStopItsStart) {
    start_viewer({"--development-automation", "--no-such-option", "extra"});
    ASSERT_TRUE(wait_for([&] { return window_shown("Velmora"); }, std::chrono::seconds(60))) << errors();
    EXPECT_FALSE(window_shown("Velmora Viewer couldn't start")) << errors();
    EXPECT_EQ(::waitpid(viewer_, nullptr, WNOHANG), 0) << "the Viewer ended: " << errors();
    EXPECT_EQ(errors().find("couldn't start"), std::string::npos) << errors();
}

}  // namespace
}  // namespace velmora
