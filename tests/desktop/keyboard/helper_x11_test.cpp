// The keyboard helper program on its own Xvfb, with openbox binding Alt+Tab and the Windows-key
// shortcuts: keys typed with XTest into a window of this process that holds the claim, and xev as
// a second program recording what reaches its window.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/keyboard_grab.hpp"
#include "support/process.hpp"
#include "tests/desktop/keyboard/helper_process.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Xlib last: its macros (None, Status) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::desktop::keyboard {
namespace {

using namespace std::chrono_literals;

TEST(WindowsKeys, MapsXKeysToVirtualKeysAndSetOneScanCodes) {
    struct Row {
        unsigned keycode;
        unsigned long keysym;
        std::uint16_t vk, scan;
        std::uint8_t extended;
    };
    for (const Row& r : {Row{38, XK_a, 0x41, 30, 0}, Row{133, XK_Super_L, 0x5B, 0x5B, 1}, Row{134, XK_Super_R, 0x5C, 0x5C, 1},
                         Row{111, XK_Up, 0x26, 0x48, 1}, Row{115, XK_End, 0x23, 0x4F, 1}, Row{67, XK_F1, 0x70, 59, 0},
                         Row{105, XK_Control_R, 0xA3, 0x1D, 1}, Row{108, XK_Alt_R, 0xA5, 0x38, 1},
                         Row{64, XK_Alt_L, 0xA4, 56, 0}, Row{23, XK_Tab, 0x09, 15, 0}, Row{107, XK_Print, 0x2C, 0x37, 1},
                         Row{104, XK_KP_Enter, 0x0D, 0x1C, 1}}) {
        const auto k = platform::x11::windows_key(r.keycode, r.keysym);
        EXPECT_EQ(k.virtual_key, r.vk) << r.keycode;
        EXPECT_EQ(k.scan_code, r.scan) << r.keycode;
        EXPECT_EQ(k.extended, r.extended) << r.keycode;
    }
}

class HelperOnX : public platform::XvfbSuite {
protected:
    void SetUp() override {
        platform::XvfbSuite::SetUp();
        if (!std::filesystem::exists("/usr/bin/openbox") || !std::filesystem::exists("/usr/bin/xev"))
            GTEST_SKIP() << "openbox and xev are needed (scripts/packages.txt installs openbox and x11-utils)";
        d_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(d_, nullptr);
        root_ = DefaultRootWindow(d_);
        active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
        // The window manager of an earlier test left its marks on the shared server's root.
        XDeleteProperty(d_, root_, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False));
        XDeleteProperty(d_, root_, active_);
        XSync(d_, False);
        const std::string env_display = "DISPLAY=" + display_, env_home = "HOME=" + work_.path().string();
        // Alt+Tab switches windows and Win+D shows the desktop, as on Windows; nothing else is bound.
        velmora::test::write_text_file(work_ / "rc.xml", R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard>
<keybind key="A-Tab"><action name="NextWindow"><finalactions><action name="Focus"/><action name="Raise"/></finalactions></action></keybind>
<keybind key="W-d"><action name="ToggleShowDesktop"/></keybind>
</keyboard></openbox_config>
)");
        auto wm = velmora::testing::Daemon::start({"/usr/bin/openbox", "--config-file", (work_ / "rc.xml").string()},
                                                  {env_display, env_home}, work_ / "openbox.log");
        ASSERT_TRUE(wm) << wm.error().chain();
        wm_.emplace(std::move(*wm));
        ASSERT_TRUE(wait_for([&] { return card(root_, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False)) != 0; }))
            << "openbox did not start";
        // The other program: xev prints every key event its window receives.
        auto xev = velmora::testing::Daemon::start(
            {"/usr/bin/stdbuf", "-oL", "/usr/bin/xev", "-event", "keyboard", "-name", "other"},
            {env_display, env_home, "PATH=/usr/bin:/bin"}, work_ / "xev.log");
        ASSERT_TRUE(xev) << xev.error().chain();
        xev_.emplace(std::move(*xev));
        ASSERT_TRUE(wait_for([&] { return xev_window() != 0; })) << "xev did not make its window";
        // Shown, so that openbox gives it the focus now and not later, away from the Viewer. A map
        // request made while openbox was still starting can go unanswered: it is asked again.
        ASSERT_TRUE(wait_for([&] {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d_, xev_window(), &a) != 0 && a.map_state == IsViewable) return true;
            XMapWindow(d_, xev_window());
            XSync(d_, False);
            return false;
        })) << "xev did not show its window";
        // The Viewer's window, of this process.
        viewer_ = XCreateSimpleWindow(d_, root_, 100, 100, 200, 100, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(d_, viewer_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSelectInput(d_, viewer_, KeyPressMask | KeyReleaseMask);
        XMapWindow(d_, viewer_);
        XSync(d_, False);
        activate(viewer_);
        start_helper();
    }
    void TearDown() override {
        if (helper_) {
            const int status = helper_->finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's wait status " << status;
        }
        xev_.reset();
        wm_.reset();
        if (d_ != nullptr) XCloseDisplay(d_);
    }

    template <class F>
    static bool wait_for(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    unsigned long card(Window w, Atom property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long out = 0;
        if (XGetWindowProperty(d_, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr && count == 1 && format == 32)
            out = *reinterpret_cast<unsigned long*>(data);
        if (data != nullptr) XFree(data);
        return out;
    }
    std::string xev_log() {
        std::ifstream in(work_ / "xev.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Window xev_window() {
        const std::string log = xev_log();
        const auto at = log.find("Outer window is ");
        if (at == std::string::npos || log.find('\n', at) == std::string::npos) return 0;
        return std::stoul(log.substr(at + 16), nullptr, 16);
    }
    Window active() { return card(root_, active_); }
    void activate(Window w) {
        // Asked again until it holds for a moment: a window just mapped may not be managed yet.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto settled = [&] {
            if (active() != w) return false;
            std::this_thread::sleep_for(200ms);
            return active() == w;
        };
        while (!settled()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window manager did not activate " << w;
            XMapWindow(d_, w);  // a map request openbox missed while starting
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = active_;
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // a pager: the window manager does as it is told
            XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XSync(d_, False);
            std::this_thread::sleep_for(100ms);
        }
    }

    void start_helper() {
        helper_.emplace(display_, static_cast<std::uint32_t>(::getpid()));
        ASSERT_TRUE(helper_->started());
    }
    void send(const std::string& line) { ASSERT_TRUE(helper_->send(line)); }
    // The helper's next lines, `n` of them.
    std::vector<std::string> lines(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            std::size_t lf;
            while (taken_.size() < n && (lf = pending_.find('\n')) != std::string::npos) {
                taken_.push_back(pending_.substr(0, lf));
                pending_.erase(0, lf + 1);
            }
            if (taken_.size() >= n || std::chrono::steady_clock::now() > deadline) break;
            pollfd p{helper_->output(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[512];
                const ssize_t got = ::read(helper_->output(), buffer, sizeof buffer);
                if (got <= 0) break;
                pending_.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return std::exchange(taken_, {});
    }
    // Forgets what the helper wrote until it has been quiet for a moment.
    void drain() {
        pollfd p{helper_->output(), POLLIN, 0};
        char buffer[512];
        while (::poll(&p, 1, 200) > 0 && ::read(helper_->output(), buffer, sizeof buffer) > 0) {
        }
        pending_.clear();
    }
    // Types keys with XTest as a person would, a moment apart (see the grab's header).
    void type(std::initializer_list<std::pair<KeySym, bool>> keys) {
        for (const auto& [sym, down] : keys) {
            XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
            XSync(d_, False);
            std::this_thread::sleep_for(30ms);
        }
    }
    // The claim is in force once a captured key comes back as a line; then a whole Print, press
    // and release, gives its two lines.
    void claim(const std::string& session) {
        send("claim\t" + session + "\t" + std::to_string(viewer_) + "\tmain\t1");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            type({{XK_Print, true}, {XK_Print, false}});
            pollfd p{helper_->output(), POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the claim never took hold";
        }
        drain();  // one or both lines of the Print that met the grab
        type({{XK_Print, true}, {XK_Print, false}});
        const auto got = lines(2);
        ASSERT_EQ(got, (std::vector<std::string>{"key\t" + session + "\t44\t55\t1\t1", "key\t" + session + "\t44\t55\t1\t0"}));
        (void)viewer_keys();
    }
    // What the Viewer's window received since the last call, as "+name" and "-name".
    std::vector<std::string> viewer_keys() {
        XSync(d_, False);
        std::vector<std::string> got;
        XEvent e;
        while (XCheckWindowEvent(d_, viewer_, KeyPressMask | KeyReleaseMask, &e)) {
            const char* name = XKeysymToString(XLookupKeysym(&e.xkey, 0));
            got.push_back((e.type == KeyPress ? "+" : "-") + std::string(name != nullptr ? name : "?"));
        }
        return got;
    }
    bool xev_saw_keys() { return xev_log().find("KeyPress event") != std::string::npos ||
                                 xev_log().find("KeyRelease event") != std::string::npos; }

    velmora::testing::TempDir work_;
    Display* d_ = nullptr;
    Window root_ = 0, viewer_ = 0;
    Atom active_ = 0;
    std::optional<velmora::testing::Daemon> wm_, xev_;
    std::optional<velmora::test::KeyboardHelperProcess> helper_;
    std::string pending_;
    std::vector<std::string> taken_;
};

TEST_F(HelperOnX, SystemKeysGoToTheClaimingSessionAndNothingElseSeesThem) {
    claim("s1");
    type({{XK_Alt_L, true}, {XK_Tab, true}, {XK_Tab, false}, {XK_Alt_L, false}});
    EXPECT_EQ(lines(2), (std::vector<std::string>{"key\ts1\t9\t15\t0\t1", "key\ts1\t9\t15\t0\t0"}));
    // Alt itself reached the window; Tab did not, and openbox switched nothing.
    EXPECT_EQ(viewer_keys(), (std::vector<std::string>{"+Alt_L", "-Alt_L"}));
    EXPECT_EQ(active(), viewer_);

    type({{XK_Super_L, true}, {XK_d, true}, {XK_d, false}, {XK_Super_L, false}});
    EXPECT_EQ(lines(4), (std::vector<std::string>{"key\ts1\t91\t91\t1\t1", "key\ts1\t68\t32\t0\t1", "key\ts1\t68\t32\t0\t0",
                                                  "key\ts1\t91\t91\t1\t0"}));
    EXPECT_TRUE(viewer_keys().empty());

    type({{XK_Control_L, true}, {XK_Alt_L, true}, {XK_End, true}, {XK_End, false}, {XK_Alt_L, false}, {XK_Control_L, false}});
    EXPECT_EQ(lines(1), (std::vector<std::string>{"sas\ts1\tmain"}));
    EXPECT_EQ(viewer_keys(), (std::vector<std::string>{"+Control_L", "+Alt_L", "-Alt_L", "-Control_L"}));

    // An ordinary letter reaches the window and gives no line: the next line is the next Print.
    type({{XK_a, true}, {XK_a, false}, {XK_Print, true}, {XK_Print, false}});
    EXPECT_EQ(lines(2), (std::vector<std::string>{"key\ts1\t44\t55\t1\t1", "key\ts1\t44\t55\t1\t0"}));
    EXPECT_EQ(viewer_keys(), (std::vector<std::string>{"+a", "-a"}));

    EXPECT_EQ(active(), viewer_);
    EXPECT_FALSE(xev_saw_keys()) << xev_log();

    // Without the claim the same Alt+Tab is openbox's again.
    send("stop");
    std::this_thread::sleep_for(100ms);
    type({{XK_Alt_L, true}, {XK_Tab, true}, {XK_Tab, false}, {XK_Alt_L, false}});
    EXPECT_TRUE(wait_for([&] { return active() == xev_window(); })) << "openbox did not switch windows";
}

// What a pop-up of another program does as it opens: it takes the keyboard for itself.
bool other_client_can_grab(const std::string& display) {
    Display* other = XOpenDisplay(display.c_str());
    if (other == nullptr) return false;
    const bool grabbed =
        XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XCloseDisplay(other);  // and lets it go
    return grabbed;
}

TEST_F(HelperOnX, WhileAnotherWindowIsInFrontItsPopUpsAndTheWindowManagersShortcutsWork) {
    claim("s1");
    EXPECT_FALSE(other_client_can_grab(display_)) << "the claiming window in front holds the keyboard";

    // The claim stays, but another window in front has the keyboard as if nobody claimed it.
    activate(xev_window());
    EXPECT_TRUE(wait_for([&] { return other_client_can_grab(display_); })) << "the helper kept the keyboard";
    type({{XK_Alt_L, true}, {XK_Tab, true}, {XK_Tab, false}, {XK_Alt_L, false}});
    EXPECT_TRUE(wait_for([&] { return active() == viewer_; })) << "openbox did not switch windows";

    // Back in front, the claiming window has the keyboard again, and its keys are captured.
    EXPECT_TRUE(wait_for([&] { return !other_client_can_grab(display_); })) << "the helper did not take the keyboard again";
    type({{XK_Print, true}, {XK_Print, false}});
    EXPECT_EQ(lines(2), (std::vector<std::string>{"key\ts1\t44\t55\t1\t1", "key\ts1\t44\t55\t1\t0"}));
}

TEST_F(HelperOnX, StopReleasesTheKeysOfTwoSessionsOldestFirst) {
    claim("s1");
    type({{XK_Super_L, true}});
    EXPECT_EQ(lines(1), (std::vector<std::string>{"key\ts1\t91\t91\t1\t1"}));
    send("claim\ts2\t" + std::to_string(viewer_) + "\tmain\t1");
    std::this_thread::sleep_for(100ms);
    type({{XK_d, true}});
    EXPECT_EQ(lines(1), (std::vector<std::string>{"key\ts2\t68\t32\t0\t1"}));
    send("stop");
    EXPECT_EQ(lines(2), (std::vector<std::string>{"key\ts1\t91\t91\t1\t0", "key\ts2\t68\t32\t0\t0"}));
    // The key-ups that follow are this PC's.
    std::this_thread::sleep_for(100ms);
    type({{XK_d, false}, {XK_Super_L, false}});
    EXPECT_EQ(viewer_keys(), (std::vector<std::string>{"-d", "-Super_L"}));
    EXPECT_FALSE(xev_saw_keys()) << xev_log();
}

TEST_F(HelperOnX, TheWindowsKeyWithoutAClaimIsMissedOnlyInAViewerWindow) {
    // Known to the helper once it reports anything: a claim and its stop first.
    claim("s1");
    send("stop");
    std::this_thread::sleep_for(100ms);
    type({{XK_Super_L, true}, {XK_Super_L, false}});
    EXPECT_EQ(lines(1), (std::vector<std::string>{"missed\tno session had the keyboard"}));
    EXPECT_EQ(viewer_keys(), (std::vector<std::string>{"+Super_L", "-Super_L"}));

    // In another program's window: nothing, which the next missed line shows.
    activate(xev_window());
    type({{XK_Super_L, true}, {XK_Super_L, false}});
    activate(viewer_);
    type({{XK_Super_R, true}, {XK_Super_R, false}});
    EXPECT_EQ(lines(1), (std::vector<std::string>{"missed\tno session had the keyboard"}));
    EXPECT_NE(xev_log().find("Super_L"), std::string::npos) << "the key did not reach the other program";
}

}  // namespace
}  // namespace velmora::desktop::keyboard
