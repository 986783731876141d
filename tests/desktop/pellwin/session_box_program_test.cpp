// The session box of the real run-once support program, as the person at the PC sees it: the
// program (Velmora-Viewer --pellwin) on an Xvfb of its own with openbox, its page played by
// scripts/drive_pc.py through WebKitWebDriver, trusting the test's development server through
// /etc/velmora in a mount namespace of its own (trusted-pc.sh), and a technician who joins with
// the code the page shows. Past the bar's own delay the box is minimised only where a dock shows
// minimised windows; on a bare window manager it stays on top with its End button. When support
// ends, the main window shows again with what comes next, also after it was minimised. The
// technician's tools and consoles start the System folder's programs shipped beside the program.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/trust/development_trust.hpp"
#include "support/devserver.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "tests/desktop/session/program_viewer.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"
// Xlib last: its macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr int kWidth = 1280, kHeight = 800, kDockHeight = 32;
// What the program says where it keeps the box on top rather than minimising it.
constexpr std::string_view kKeptOnTop = "The session box stays on top";

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class SessionBoxProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the program trusts the test's server through /etc/velmora, in a mount namespace of its own (root)";
        for (const char* needed : {kWebDriver, kOpenbox})
            if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not installed (scripts/packages.txt)";
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));
        x_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(x_, nullptr);
        XSetErrorHandler(ignore_x_error);
        fs::create_directories(dir_.path() / "home");
        auto wm = testing::Daemon::start({kOpenbox}, {"DISPLAY=" + display_, "HOME=" + (dir_.path() / "home").string()},
                                         dir_.path() / "openbox.log");
        ASSERT_TRUE(wm) << wm.error().chain();
        wm_.emplace(std::move(*wm));
        const Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
        ASSERT_TRUE(wm_->wait_until([&] { return root_has(check); }, "openbox takes the screen"));

        fs::create_directories(dir_.path() / "trust");
        ASSERT_TRUE(trust::write_development_trust(
            dir_.path() / "trust", {server_->origin(), server_->signer().issuer_key(), std::nullopt, std::nullopt,
                                    std::string("development"), std::string(32, '0')}));
    }
    void TearDown() override {
        if (driver_) {
            // Its process group: the program and WebKitWebDriver it started and a journal of its
            // own go with it.
            ::kill(-driver_->pid(), SIGTERM);
            driver_.reset();
        }
        technician_.reset();
        wm_.reset();
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    // A panel of the test's own at the bottom of the screen, as a desktop's taskbar is.
    void map_dock() {
        const Window dock = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, kHeight - kDockHeight, kWidth, kDockHeight,
                                                0, 0, 0x303030);
        const Atom type = XInternAtom(x_, "_NET_WM_WINDOW_TYPE", False);
        const Atom dock_type = XInternAtom(x_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(x_, dock, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock_type), 1);
        const long strut[4] = {0, 0, 0, kDockHeight};
        XChangeProperty(x_, dock, XInternAtom(x_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 4);
        XMapWindow(x_, dock);
        XSync(x_, False);
    }

    // The program on the display, its page driven by the driver, which starts it (with a
    // WebKitWebDriver of its own) in a mount namespace that trusts the test's server; the support
    // code it shows.
    std::string start_program() {
        const std::string viewer = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";
        const std::string source(VELMORA_SOURCE_DIR);
        const std::vector<std::string> env = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=" + display_, "HOME=" + (dir_.path() / "home").string(),
            "SSL_CERT_FILE=" + testing::test_ca().ca_certificate.string(), "NO_AT_BRIDGE=1", "VELMORA_SOFTWARE_RENDERING=1"};
        auto driver = testing::Daemon::start(
            {"/usr/bin/setsid", "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash",
             source + "/tests/desktop/web/browser/trusted-pc.sh", (dir_.path() / "trust/development-trust.json").string(),
             (dir_.path() / "pc").string(), velmora::test::python(), source + "/scripts/drive_pc.py", viewer,
             (dir_.path() / "code").string()},
            env, dir_.path() / "driver.log");
        EXPECT_TRUE(driver) << driver.error().chain();
        if (!driver) return {};
        driver_.emplace(std::move(*driver));
        if (!said("the support code is", 120s)) return {};
        return velmora::test::read_text_file(dir_.path() / "code").substr(0, 9);
    }

    // Whether the driver said a line starting with `words` within `limit`; false once it failed.
    bool said(std::string_view words, std::chrono::milliseconds limit) {
        const bool found = test::eventually(limit, [&] {
            const std::string log = velmora::test::read_text_file(dir_.path() / "driver.log");
            return log.find("drive_pc: " + std::string(words)) != std::string::npos ||
                   log.find("drive_pc: failed") != std::string::npos;
        });
        const std::string log = velmora::test::read_text_file(dir_.path() / "driver.log");
        const bool ok = found && log.find("drive_pc: " + std::string(words)) != std::string::npos;
        EXPECT_TRUE(ok) << "the driver never said \"" << words << "\":\n" << transcript();
        return ok;
    }
    // The driver's lines with the program's and WebKitWebDriver's own messages among them.
    std::string transcript() const { return "driver:\n" + velmora::test::read_text_file(dir_.path() / "driver.log"); }

    // The technician joins with the code; the person at the PC allows it, and support runs.
    void join(const std::string& code) {
        auto grant = technician_->ask_with_code(code, 3);
        ASSERT_TRUE(grant) << grant.error().chain();
        auto connected = std::async(std::launch::async, [&] { return technician_->connect(); });
        ASSERT_EQ(connected.wait_for(90s), std::future_status::ready) << transcript();
        const auto ready = connected.get();
        ASSERT_TRUE(ready) << ready.error().chain() << "\n" << transcript();
        ASSERT_TRUE(said("support is running", 60s));
    }

    bool root_has(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        const bool has = XGetWindowProperty(x_, DefaultRootWindow(x_), property, 0, 1, False, AnyPropertyType, &type,
                                            &format, &items, &after, &value) == Success &&
                         value != nullptr;
        if (value != nullptr) XFree(value);
        return has;
    }
    // The program's main window: the one client window of its class that openbox manages.
    Window main_window() { return client_window("Velmora-Viewer"); }
    // A client window openbox manages whose resource name is `name`; 0 when none is.
    Window client_window(std::string_view name) {
        const Atom clients = XInternAtom(x_, "_NET_CLIENT_LIST", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        Window found = 0;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), clients, 0, 256, False, XA_WINDOW, &type, &format, &items, &after,
                               &value) == Success &&
            value != nullptr) {
            const auto* list = reinterpret_cast<const Window*>(value);
            for (unsigned long i = 0; i < items && found == 0; ++i) {
                XClassHint hint{};
                if (XGetClassHint(x_, list[i], &hint) == 0) continue;
                if (hint.res_name != nullptr && std::string_view(hint.res_name) == name) found = list[i];
                if (hint.res_name != nullptr) XFree(hint.res_name);
                if (hint.res_class != nullptr) XFree(hint.res_class);
            }
            XFree(value);
        }
        return found;
    }
    // ICCCM's state of the window: NormalState, IconicState, or WithdrawnState when it has none.
    long wm_state(Window w) {
        const Atom state = XInternAtom(x_, "WM_STATE", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        long out = WithdrawnState;
        if (XGetWindowProperty(x_, w, state, 0, 2, False, state, &type, &format, &items, &after, &value) == Success &&
            value != nullptr) {
            if (items >= 1) out = reinterpret_cast<const long*>(value)[0];
            XFree(value);
        }
        return out;
    }
    bool has_net_state(Window w, const char* name) {
        const Atom wanted = XInternAtom(x_, name, False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        bool has = false;
        if (XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM, &type, &format,
                               &items, &after, &value) == Success &&
            value != nullptr) {
            for (unsigned long i = 0; i < items; ++i) has = has || reinterpret_cast<const Atom*>(value)[i] == wanted;
            XFree(value);
        }
        return has;
    }
    struct Seen {
        bool viewable = false;
        long state = WithdrawnState;
        int x = 0, y = 0, width = 0, height = 0;
    };
    Seen seen(Window w) {
        Seen s;
        XWindowAttributes a{};
        if (XGetWindowAttributes(x_, w, &a) == 0) return s;
        Window child = 0;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &s.x, &s.y, &child);
        s.viewable = a.map_state == IsViewable;
        s.state = wm_state(w);
        s.width = a.width;
        s.height = a.height;
        return s;
    }
    // Support running with a technician joined by the code, and the main window as the box in its
    // compact form, the one-line bar, once the bar has shrunk by itself; 0 when that did not come.
    Window compact_box() {
        const std::string code = start_program();
        EXPECT_EQ(code.size(), 9u) << transcript();
        if (code.size() != 9) return 0;
        join(code);
        if (HasFatalFailure()) return 0;
        const Window box = main_window();
        EXPECT_NE(box, 0u) << transcript();
        const bool compact = box != 0 && test::eventually(40s, [&] {
            const Seen s = seen(box);
            return s.viewable && s.height <= 60 && s.width <= 400;
        });
        EXPECT_TRUE(compact) << transcript();
        return compact ? box : 0;
    }
    // The main window in its normal form, shown, as support has ended.
    bool shown_again(Window w) {
        return test::eventually(20s, [&] {
            const Seen s = seen(w);
            return s.viewable && s.state == NormalState && s.height > 300;
        });
    }

    velmora::test::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> xvfb_, wm_, driver_;
    Display* x_ = nullptr;
    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    std::unique_ptr<testing::ProgramViewer> technician_ = std::make_unique<testing::ProgramViewer>(
        *server_, server_->origin(), transport::Environment{}, transport::test::new_keys().public_key);
};

TEST_F(SessionBoxProgram, OnABareWindowManagerTheBoxStaysOnTopWithItsEndAndTheCodeScreenFollowsTheEnd) {
    const Window box = compact_box();
    ASSERT_NE(box, 0u);
    // Past the bar's own delay the program declines to minimise, as it says.
    ASSERT_TRUE(test::eventually(60s, [&] {
        return velmora::test::read_text_file(dir_.path() / "driver.log").find(kKeptOnTop) != std::string::npos;
    })) << transcript();
    const Seen kept = seen(box);
    EXPECT_TRUE(kept.viewable);
    EXPECT_EQ(kept.state, NormalState);
    EXPECT_TRUE(has_net_state(box, "_NET_WM_STATE_ABOVE"));
    EXPECT_FALSE(has_net_state(box, "_NET_WM_STATE_HIDDEN"));
    EXPECT_TRUE(kept.x >= 0 && kept.y >= 0 && kept.x + kept.width <= kWidth && kept.y + kept.height <= kHeight)
        << kept.x << "," << kept.y << " " << kept.width << "x" << kept.height;

    // The person presses End there; the main window takes its normal form with a new code.
    ASSERT_TRUE(driver_);
    ::kill(driver_->pid(), SIGUSR1);
    ASSERT_TRUE(said("support ended", 30s));
    ASSERT_TRUE(said("support finished", 60s));
    ASSERT_TRUE(shown_again(box)) << transcript();
    EXPECT_FALSE(has_net_state(box, "_NET_WM_STATE_ABOVE"));
}

// Nothing is installed for run-once support: a tool and a console start the System folder's
// programs beside the program (the build's), which open the system monitor and a terminal on the
// person's display.
TEST_F(SessionBoxProgram, ATechniciansToolAndConsoleOpenOnThePersonsDisplay) {
    for (const char* needed : {"/usr/bin/lxtask", "/usr/bin/xterm"})
        if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not installed (scripts/packages.txt)";
    const std::string code = start_program();
    ASSERT_EQ(code.size(), 9u) << transcript();
    join(code);
    std::vector<std::string> answers;
    for (const char* tool : {"taskManager", "commandPrompt"}) {
        ASSERT_TRUE(technician_->send(json::Object{{"tool", tool}, {"type", "runTool"}}));
        const auto answer = technician_->event("toolResult", 60s, answers.size());
        ASSERT_TRUE(answer) << "no answer to " << tool << "\n" << transcript();
        answers.push_back(json::to_text(*answer));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"tool":"taskManager","type":"toolResult","value":{"started":true}})",
                                                 R"({"tool":"commandPrompt","type":"toolResult","value":{"started":true}})"}));
    for (const char* opened : {"lxtask", "xterm"}) {
        Window w = 0;
        EXPECT_TRUE(test::eventually(60s, [&] { return (w = client_window(opened)) != 0; }))
            << opened << " never opened on the person's display\n" << transcript();
        if (w != 0) XKillClient(x_, w);
    }
    XSync(x_, False);
    ASSERT_TRUE(technician_->end());
    ASSERT_TRUE(said("support finished", 60s));
}

TEST_F(SessionBoxProgram, WithADockTheBoxIsMinimisedAndTheEndOfSupportShowsTheMainWindowAgain) {
    map_dock();
    const Window box = compact_box();
    ASSERT_NE(box, 0u);
    // Minimised past the bar's delay: the dock shows it.
    ASSERT_TRUE(test::eventually(60s, [&] { return seen(box).state == IconicState; })) << transcript();
    EXPECT_EQ(velmora::test::read_text_file(dir_.path() / "driver.log").find(kKeptOnTop), std::string::npos);

    // The technician ends the session while the box is minimised: the person at the PC sees the
    // end of support and the new code in the main window, shown again by itself.
    ASSERT_TRUE(technician_->end());
    ASSERT_TRUE(said("support finished", 60s));
    ASSERT_TRUE(shown_again(box)) << transcript();
}

}  // namespace
}  // namespace velmora::desktop
