// Capture of a changing 1920 × 1080 screen through the whole path (duplication
// with damage, NV12 of the changed rows, H.264) against the ffmpeg program's
// x11grab with libx264 on the same Xvfb display, both at 60 frames a second:
// frames per second and CPU seconds per frame of each.
//
// The bench starts its own Xvfb and, as a second process (this program with
// --animate), an animation on it: a screen-like picture with a square moving
// across it and a line of text that changes with every step.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratios.hpp"
#include "engine/capture/capturer.hpp"
#include "platform/x11/screen_capture.hpp"
#include "tests/engine/encoder/test_picture.hpp"
#include "tests/platform/support/daemons.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr int kFrames = 300;  // measured frames of each side
constexpr int kWarmUp = 30;

std::string g_display;

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_seconds(u);
}

// The animation: 120 steps a second until killed.
int animate(const char* display) {
    Display* d = XOpenDisplay(display);
    if (d == nullptr) return 1;
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    auto picture = velmora::testing::screen_picture(kWidth, kHeight);
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(picture.data()), kWidth, kHeight, 32, kWidth * 4);
    XPutImage(d, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    image->data = nullptr;
    XDestroyImage(image);
    constexpr int kSide = 240;
    int x = 0, y = 300, dx = 16, dy = 6;
    for (unsigned long step = 0;; ++step) {
        XSetForeground(d, gc, 0xFAFAFA);
        XFillRectangle(d, root, gc, x, y, kSide, kSide);
        x += dx, y += dy;
        if (x < 0 || x + kSide > kWidth) dx = -dx, x += 2 * dx;
        if (y < 0 || y + kSide > kHeight) dy = -dy, y += 2 * dy;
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

// Our path at 60 requests a second, as the session's media pump asks.
void CaptureOurs(benchmark::State& state) {
    auto backend = velmora::platform::x11::ScreenCapture::open(g_display);
    if (!backend) {
        state.SkipWithError(backend.error().chain().c_str());
        return;
    }
    velmora::capture::Capturer capturer(**backend, {"Screen 1", 0, 0, kWidth, kHeight});
    velmora::capture::CaptureRequest request;
    request.codec = velmora::capture::Codec::h264;
    request.fps = kFps;
    request.bitrate = 8'000'000;
    request.wait_ms = 1000 / kFps;
    auto run = [&](int frames) -> bool {
        auto next = std::chrono::steady_clock::now();
        for (int produced = 0; produced < frames;) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / kFps);
            auto meta = capturer.capture(request);
            if (!meta) {
                state.SkipWithError(meta.error().chain().c_str());
                return false;
            }
            if (!meta->frames.empty()) ++produced;
        }
        return true;
    };
    for (auto _ : state) {
        if (!run(kWarmUp)) return;
        const double cpu = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (!run(kFrames)) return;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall / kFrames);
        state.counters["fps"] = kFrames / wall;
        state.counters["cpu_s_per_frame"] = (process_cpu_seconds() - cpu) / kFrames;
    }
}

// CPU seconds of a running process so far, from /proc (clock ticks).
double cpu_seconds_of(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    char buffer[4096] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr || n == 0) return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The ffmpeg program on the same display, measured as ours is: from its capture kWarmUp to its
// capture kWarmUp + kFrames, read from its progress reports, with its CPU time at those moments.
void CaptureFfmpeg(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<std::string> argv = {
            "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostdin", "-progress", "pipe:1",
            "-stats_period", "0.05", "-f", "x11grab", "-video_size",
            std::to_string(kWidth) + "x" + std::to_string(kHeight), "-framerate", std::to_string(kFps), "-i",
            g_display, "-frames:v", std::to_string(kWarmUp + kFrames + kFps), "-c:v", "libx264", "-preset",
            "ultrafast", "-tune", "zerolatency", "-f", "null", "-"};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string env_display = "DISPLAY=" + g_display;
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(env_display.c_str()), nullptr};
        int out[2];
        if (pipe(out) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execve(args[0], args.data(), envp);
            _exit(127);
        }
        close(out[1]);
        std::FILE* progress = fdopen(out[0], "r");
        struct Mark {
            long frame = -1;
            std::chrono::steady_clock::time_point when;
            double cpu = 0;
        } first, last;
        // Each report ends with "progress="; frames that ffmpeg repeated to keep its rate are
        // not captures and do not count.
        char line[256];
        long frame = 0, repeated = 0;
        while (progress != nullptr && std::fgets(line, sizeof line, progress) != nullptr) {
            if (std::sscanf(line, "frame=%ld", &frame) == 1 || std::sscanf(line, "dup_frames=%ld", &repeated) == 1)
                continue;
            if (std::strncmp(line, "progress=", 9) != 0) continue;
            const long captured = frame - repeated;
            const Mark now{captured, std::chrono::steady_clock::now(), cpu_seconds_of(pid)};
            if (first.frame < 0 && captured >= kWarmUp) first = now;
            if (last.frame < 0 && captured >= kWarmUp + kFrames) last = now;
        }
        if (progress != nullptr) std::fclose(progress);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first.frame < 0 || last.frame <= first.frame ||
            first.cpu < 0 || last.cpu < 0) {
            state.SkipWithError("the ffmpeg program did not run");
            return;
        }
        const double frames = static_cast<double>(last.frame - first.frame);
        const double wall = std::chrono::duration<double>(last.when - first.when).count();
        state.SetIterationTime(wall / frames);
        state.counters["fps"] = frames / wall;
        state.counters["cpu_s_per_frame"] = (last.cpu - first.cpu) / frames;
    }
}

}  // namespace

BENCHMARK(CaptureOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CaptureFfmpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--animate") return animate(argv[2]);
    velmora::bench::start(argc, argv,
                          "Capture of a changing 1920x1080 screen (its own Xvfb and animation) at 60 frames a second,\n"
                          "ours against the ffmpeg program's x11grab with libx264.");

    velmora::testing::TempDir dir;
    const velmora::bench::EndsWithProgram dir_ends(dir.path());
    auto xvfb = velmora::testing::start_xvfb(dir.path(), g_display, {"-br"}, "1920x1080x24");
    if (!xvfb) {
        std::fprintf(stderr, "capture_bench: %s\n", xvfb.error().chain().c_str());
        return 1;
    }
    const velmora::bench::EndsWithProgram xvfb_ends(xvfb->pid());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto animation = velmora::testing::Daemon::start({self, "--animate", g_display}, {"PATH=/usr/bin:/bin"},
                                                     dir / "animation.log");
    if (!animation) {
        std::fprintf(stderr, "capture_bench: %s\n", animation.error().chain().c_str());
        return 1;
    }
    const velmora::bench::EndsWithProgram animation_ends(animation->pid());
    std::this_thread::sleep_for(500ms);  // the first picture is on the screen
    // Both sides are held to 60 frames a second, so ours need only keep within the pacing's jitter.
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"Time per frame at 60 fps, ours / ffmpeg x11grab + libx264 (frame rate at least 0.98x ffmpeg's)",
          "CaptureOurs/iterations:1/manual_time", "CaptureFfmpeg/iterations:1/manual_time",
          1.0 / velmora::bench::kPacedRateShare}},
        {{"CPU seconds per frame, ours / ffmpeg x11grab + libx264", "CaptureOurs/iterations:1/manual_time",
          "CaptureFfmpeg/iterations:1/manual_time", "cpu_s_per_frame", 1.0}});
}
