// Input injection: the time from a pointer move handed to the desktop side
// (`Desktop::request`) to the motion event arriving at a client window on
// Xvfb, against a bare XTestFakeMotionEvent + XSync on the same display.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/ratios.hpp"
#include "engine/desktop/desktop.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "support/async.hpp"
#include "tests/platform/support/daemons.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;

// Two benchmarks move the pointer on one Xvfb display and stop the clock once a window on a
// separate X connection has read the motion event. One sends the move through the desktop object,
// the other calls XTest itself, and main hands both times to the ratio report with a figure of
// 1.5. The display name and the directory are shared through globals, so main has to set them
// before the benchmarks run.
std::string g_display;
velmora::testing::TempDir* g_dir = nullptr;

// A window over the screen that waits for pointer motion.
class Client {
public:
    Client() : d_(XOpenDisplay(g_display.c_str())) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = PointerMotionMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(d_, w_);
        // Waits until the server has handled the mapping, so the first timed move cannot get there
        // before the window.
        XSync(d_, False);
    }
    ~Client() { XCloseDisplay(d_); }
    void wait_motion() {
        // Other event types are read and dropped. XNextEvent blocks without a timeout, so a caller
        // must first cause a motion inside the window.
        XEvent e;
        do XNextEvent(d_, &e);
        while (e.type != MotionNotify);
    }

private:
    Display* d_;
    Window w_;
};

void InjectThroughDesktop(benchmark::State& state) {
    Client client;
    auto desktops = std::make_shared<velmora::platform::FileDesktopSwitch>(
        g_dir->path() / "input-desktop", velmora::desktop::InputDesktop{"Default", g_display});
    (void)velmora::platform::FileDesktopSwitch::write(g_dir->path() / "input-desktop", {"Default", g_display});
    auto desktop = velmora::desktop::start(0x3, 0, {}, velmora::platform::x11::desktop_platform(desktops, {}));
    if (!desktop) {
        state.SkipWithError(desktop.error().chain().c_str());
        return;
    }
    velmora::testing::Runtime runtime;
    std::int32_t x = 0;
    for (auto _ : state) {
        // Gives 10000, 20000, 10000 and so on, so each move changes the position and has a motion
        // to report.
        x = x == 10000 ? 20000 : 10000;
        const auto t0 = Clock::now();
        auto done = runtime.run((*desktop)->request(velmora::session::Command::Pointer{x, 30000, 0, false}, 0));
        client.wait_motion();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!done) state.SkipWithError(done.error().chain().c_str());
    }
}

void InjectBareXTest(benchmark::State& state) {
    Client client;
    Display* d = XOpenDisplay(g_display.c_str());
    int x = 0;
    for (auto _ : state) {
        x = x == 100 ? 200 : 100;
        const auto t0 = Clock::now();
        // Screen -1 means the screen the pointer is already on. Both x values, 100 and 200, and y
        // 240 lie inside the 640 by 480 window.
        XTestFakeMotionEvent(d, -1, x, 240, CurrentTime);
        // Flushes the request and waits for the server to process it, so this round trip counts in
        // the measured time.
        XSync(d, False);
        client.wait_motion();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    XCloseDisplay(d);
}

}  // namespace

// The fixed iteration count and manual time become part of the reported name, which main's ratio
// entry has to repeat exactly.
BENCHMARK(InjectThroughDesktop)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);
BENCHMARK(InjectBareXTest)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

int main(int argc, char** argv) {
    velmora::testing::TempDir dir;
    g_dir = &dir;
    auto xvfb = velmora::testing::start_xvfb(dir.path(), g_display);
    if (!xvfb) {
        std::fprintf(stderr, "input_bench: %s\n", xvfb.error().chain().c_str());
        return 1;
    }
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"Pointer move to the client window, Desktop::request / bare XTest + XSync",
          "InjectThroughDesktop/iterations:2000/manual_time", "InjectBareXTest/iterations:2000/manual_time", 1.5}});
}
