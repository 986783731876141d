#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/os/session_messages.hpp"
#include "platform/os/job.hpp"
#include "platform/x11/connection.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tests/support/process.hpp"

// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace velmora::os {
namespace {

// The real message box on an Xvfb, in a session of uid 65534 (nobody) on that display.
class MessageBox : public platform::XvfbSuite {
protected:
    void SetUp() override {
        platform::XvfbSuite::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "starting the box as another account needs root";
        if (auto probe = create_kill_on_close_job(); !probe)
            GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        SessionRecord user;
        user.id = 2;
        user.uid = 65534;
        user.active = true;
        user.console = true;
        user.display = display_;
        user.runtime_dir = (dir_->path() / "runtime").string();
        user.created_us = 9;
        user.user_name = "nobody";
        ASSERT_TRUE(SessionTableProvider::write(dir_->path() / "sessions", {user}));
        auto c = platform::x11::Connection::open(display_);
        ASSERT_TRUE(c) << c.error().chain();
        x_.emplace(std::move(*c));
    }

    // The top-level window titled `title` (UTF-8), once it is mapped.
    Window wait_for_window(const std::string& title) {
        Display* d = x_->get();
        const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        for (int i = 0; i < 1000; ++i) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned n = 0;
            XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
            for (unsigned k = 0; k < n; ++k) {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* value = nullptr;
                if (XGetWindowProperty(d, children[k], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                                       &value) == Success &&
                    value != nullptr) {
                    const std::string name(reinterpret_cast<char*>(value), items);
                    XFree(value);
                    XWindowAttributes a{};
                    if (name == title && XGetWindowAttributes(d, children[k], &a) && a.map_state == IsViewable) {
                        const Window w = children[k];
                        XFree(children);
                        return w;
                    }
                }
            }
            if (children != nullptr) XFree(children);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    void press(Window w, KeySym key, std::optional<KeySym> modifier = std::nullopt) {
        Display* d = x_->get();
        // Give the box time to take its default button after mapping.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        if (modifier) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *modifier), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
        if (modifier) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *modifier), False, 0);
        XSync(d, False);
    }

    HelperPromptBroker broker() {
        return HelperPromptBroker(sessions, std::string(VELMORA_BINARY_DIR) + "/platform/velmora-message-box");
    }

    std::optional<platform::x11::Connection> x_;

public:
    SessionTableProvider sessions{dir_->path() / "sessions"};
};

TEST_F(MessageBox, EnterAnswersNoAndTheTitleIsShownExactly) {
    auto b = broker();
    const std::string title = "Velmora \xE2\x80\x94 support request";
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "May we connect?", 60); });
    const Window w = wait_for_window(title);
    ASSERT_NE(w, 0u) << "the box did not appear";
    press(w, XK_Return);
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
}

TEST_F(MessageBox, YesAnswersYes) {
    auto b = broker();
    const std::string title = "Velmora \xE2\x80\x94 a colleague asks to watch";
    auto answer = std::async(std::launch::async, [&] { return ask_session_yes_no(b, 2, title, "Watch?", 60); });
    const Window w = wait_for_window(title);
    ASSERT_NE(w, 0u) << "the box did not appear";
    press(w, XK_y, XK_Alt_L);  // the Yes button's mnemonic
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
}

TEST_F(MessageBox, TheTimeLimitAnswersNo) {
    auto b = broker();
    auto r = ask_session_yes_no(b, 2, "Velmora \xE2\x80\x94 enroll this PC", "Enroll?", 1);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
}

TEST_F(MessageBox, NoticeReturnsAtOnceAndStaysUntilClosed) {
    auto b = broker();
    show_session_notice(b, 2, "Velmora", "Your technician reconnected.", 0);
    const Window w = wait_for_window("Velmora");
    ASSERT_NE(w, 0u) << "the notice did not appear";
    press(w, XK_Return);
}

}  // namespace
}  // namespace velmora::os
