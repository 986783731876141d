// Keyboard capture: while a window holds the keyboard helper's claim, every key typed into it
// goes through the helper's decision before the window gets it. The time from an XTest key
// press to the focused window's KeyPress with the helper's claim active (the keys passed on),
// against the same keys on the same Xvfb with no helper running; the median of 1000 keys each.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratios.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/desktop/keyboard/helper_process.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;

std::string g_display;

// A focused window that waits for key events.
class Client {
public:
    Client() : d_(XOpenDisplay(g_display.c_str())) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | KeyReleaseMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(d_, w_);
        XSync(d_, False);
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    ~Client() { XCloseDisplay(d_); }
    Window window() const { return w_; }
    void wait(int type) {
        XEvent e;
        do XNextEvent(d_, &e);
        while (e.type != type);
    }

private:
    Display* d_;
    Window w_;
};

// The keyboard helper program with a claim for `window`, in force once a captured key comes back.
class Helper {
public:
    Helper(Window window, Display* typing) : process_(g_display, static_cast<std::uint32_t>(::getpid())) {
        if (!process_.started() || !process_.send("claim\tbench\t" + std::to_string(window) + "\tmain\t1")) return;
        for (int i = 0; i < 200 && !claimed_; ++i) claimed_ = captures(typing);
    }
    bool claimed() const { return claimed_; }
    // Whether a Print key typed now comes back as the helper's line: the claim holds.
    bool captures(Display* typing) {
        const KeyCode print = XKeysymToKeycode(typing, XK_Print);
        XTestFakeKeyEvent(typing, print, True, CurrentTime);
        XTestFakeKeyEvent(typing, print, False, CurrentTime);
        XSync(typing, False);
        pollfd p{process_.output(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return false;
        char buffer[256];
        return ::read(process_.output(), buffer, sizeof buffer) > 0;
    }

private:
    velmora::test::KeyboardHelperProcess process_;
    bool claimed_ = false;
};

void type_keys(benchmark::State& state, bool with_helper) {
    Client client;
    Display* d = XOpenDisplay(g_display.c_str());
    std::optional<Helper> helper;
    if (with_helper) {
        helper.emplace(client.window(), d);
        if (!helper->claimed()) {
            state.SkipWithError("the keyboard helper's claim did not take hold");
            XCloseDisplay(d);
            return;
        }
        XSync(d, False);
    }
    const KeyCode a = XKeysymToKeycode(d, XK_a);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        XTestFakeKeyEvent(d, a, True, CurrentTime);
        XSync(d, False);
        client.wait(KeyPress);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        samples.push_back(took * 1e6);
        XTestFakeKeyEvent(d, a, False, CurrentTime);
        XSync(d, False);
        client.wait(KeyRelease);
    }
    state.counters["median_us"] = velmora::bench::median(samples);
    // The keys went through the helper only if its grab held all along.
    if (helper && !helper->captures(d)) state.SkipWithError("the keyboard helper's claim was lost while typing");
    helper.reset();
    XCloseDisplay(d);
}

void KeysThroughTheHelper(benchmark::State& state) { type_keys(state, true); }
void KeysWithoutHelper(benchmark::State& state) { type_keys(state, false); }

}  // namespace

BENCHMARK(KeysThroughTheHelper)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(KeysWithoutHelper)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);

int main(int argc, char** argv) {
    velmora::testing::TempDir dir;
    auto xvfb = velmora::testing::start_xvfb(dir.path(), g_display);
    if (!xvfb) {
        std::fprintf(stderr, "keyboard_bench: %s\n", xvfb.error().chain().c_str());
        return 1;
    }
    return velmora::bench::run_with_ratios(
        argc, argv, {},
        {{"Key press to the focused window's KeyPress, median, with the helper's claim / without the helper",
          "KeysThroughTheHelper/iterations:1000/manual_time", "KeysWithoutHelper/iterations:1000/manual_time",
          "median_us", 3.0}});
}
