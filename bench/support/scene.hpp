#pragma once
// The animated screens of the capture benches: this program run again with
// --animate paints a scene on the bench's X display until it is ended, and
// the process's CPU time that the benches divide by their frames.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/harness.hpp"
#include "tests/engine/encoder/test_picture.hpp"
#include "tests/platform/support/daemons.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace velmora::bench {

using namespace std::chrono_literals;

inline constexpr int kSceneWidth = 1920, kSceneHeight = 1080;

inline double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_seconds(u);
}

// Puts `picture` (rows of kSceneWidth pixels, at least kSceneHeight of them) on the screen from row `first`.
inline void put_picture(Display* d, Window root, GC gc, std::vector<std::uint8_t>& picture, int first) {
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(picture.data() + std::size_t{kSceneWidth} * 4 * first),
                                 kSceneWidth, kSceneHeight, 32, kSceneWidth * 4);
    XPutImage(d, root, gc, image, 0, 0, 0, 0, kSceneWidth, kSceneHeight);
    image->data = nullptr;
    XDestroyImage(image);
}

// A scene, 120 steps a second until killed: "moving" (a square and a line of
// text), "scrolling" (the whole screen moves up by 12 rows a step) or "still".
inline int animate(const char* display, const std::string& scene) {
    Display* d = XOpenDisplay(display);
    if (d == nullptr) return 1;
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    if (scene == "scrolling") {
        // Two screens of page, shown through a window that wraps around.
        auto page = testing::screen_picture(kSceneWidth, 2 * kSceneHeight);
        for (int step = 0;; ++step) {
            put_picture(d, root, gc, page, (step * 12) % kSceneHeight);
            XSync(d, False);
            std::this_thread::sleep_for(8ms);
        }
    }
    auto picture = testing::screen_picture(kSceneWidth, kSceneHeight);
    put_picture(d, root, gc, picture, 0);
    XSync(d, False);
    if (scene == "still") {
        for (;;) std::this_thread::sleep_for(1s);
    }
    constexpr int kSide = 240;
    int x = 0, y = 300, dx = 16, dy = 6;
    for (unsigned long step = 0;; ++step) {
        XSetForeground(d, gc, 0xFAFAFA);
        XFillRectangle(d, root, gc, x, y, kSide, kSide);
        x += dx, y += dy;
        if (x < 0 || x + kSide > kSceneWidth) dx = -dx, x += 2 * dx;
        if (y < 0 || y + kSide > kSceneHeight) dy = -dy, y += 2 * dy;
        XSetForeground(d, gc, 0x3060C0 + (step % 64) * 0x020100);
        XFillRectangle(d, root, gc, x, y, kSide, kSide);
        XSetForeground(d, gc, 0xFAFAFA);
        XFillRectangle(d, root, gc, 500, 1000, 600, 24);
        XSetForeground(d, gc, 0x141414);
        const std::string text = "Step " + std::to_string(step) + ": the quick brown fox jumps over the lazy dog";
        XDrawString(d, root, gc, 510, 1016, text.c_str(), static_cast<int>(text.size()));
        XSync(d, False);
        std::this_thread::sleep_for(8ms);
    }
}

// The scene on the bench's display while a benchmark runs; it ends with the benchmark.
// It also ends when the program ends by any other path (a failure, Ctrl+C).
struct Scene {
    testing::Daemon process;
    std::unique_ptr<EndsWithProgram> ends;
};

inline std::optional<Scene> start_scene(benchmark::State& state, const std::string& display,
                                        const std::filesystem::path& dir, const std::string& scene) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto animation =
        testing::Daemon::start({self, "--animate", display, scene}, {"PATH=/usr/bin:/bin"}, dir / (scene + ".log"));
    if (!animation) {
        state.SkipWithError(animation.error().chain().c_str());
        return std::nullopt;
    }
    auto ends = std::make_unique<EndsWithProgram>(animation->pid());
    std::this_thread::sleep_for(500ms);  // the first picture is on the screen
    return Scene{std::move(*animation), std::move(ends)};
}


// The bench's own 1920 x 1080 Xvfb in a temporary folder, both gone with the program.
struct SceneDisplay {
    testing::TempDir dir;
    std::unique_ptr<EndsWithProgram> dir_ends;
    std::string display;
    std::optional<testing::Daemon> xvfb;
    std::unique_ptr<EndsWithProgram> xvfb_ends;
};

// Nothing, after saying why under the program's name, when Xvfb does not start.
inline std::unique_ptr<SceneDisplay> start_scene_display(const char* program) {
    auto d = std::make_unique<SceneDisplay>();
    d->dir_ends = std::make_unique<EndsWithProgram>(d->dir.path());
    auto x = testing::start_xvfb(d->dir.path(), d->display, {"-br"}, "1920x1080x24");
    if (!x) {
        std::fprintf(stderr, "%s: %s\n", program, x.error().chain().c_str());
        return nullptr;
    }
    d->xvfb.emplace(std::move(*x));
    d->xvfb_ends = std::make_unique<EndsWithProgram>(d->xvfb->pid());
    return d;
}

}  // namespace velmora::bench
