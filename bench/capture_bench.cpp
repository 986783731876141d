// Capture of a 1920 × 1080 screen through the whole path (duplication with
// damage, NV12 of the changed rows, H.264) at 60 requests a second, in three
// scenes: an animation, also captured by the ffmpeg program's x11grab with
// libx264 on the same Xvfb display; a full-screen change with every step; an
// unchanged screen. Figures: frames per second, CPU seconds per frame (and per
// request), and the time from the capture call to its encoded frame, each the
// median of several repetitions, printed beside their targets at the end.
//
// The bench starts its own Xvfb and, per benchmark, the scene as a second
// process (this program with --animate): a screen-like picture with a square
// moving across it and a line of text that changes with every step; the same
// picture scrolling, so that every row changes; or the picture left alone.
// The animation and the unchanged screen are also measured as every viewing
// session has them: with the viewing border's bars up (windows left out of
// the picture) over 200 other top-level windows.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/harness.hpp"
#include "bench/support/ratios.hpp"
#include "engine/capture/capturer.hpp"
#include "engine/desktop/viewing_border.hpp"
#include "platform/x11/layered_windows.hpp"
#include "platform/x11/screen_capture.hpp"
#include "tests/platform/support/daemons.hpp"
// Last: it brings in Xlib, whose macros would clash with the headers above.
#include "bench/support/scene.hpp"


namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr int kFrames = 300;  // measured frames (or requests, on an unchanged screen) of each repetition
constexpr int kWarmUp = 30;
constexpr int kRepetitions = 5;

std::string g_display;
std::filesystem::path g_dir;  // the bench's temporary folder: Xvfb's and the scenes' logs

// The scene on the bench's display while a benchmark runs; it ends with the benchmark.
std::optional<velmora::bench::Scene> start_scene(benchmark::State& state, const std::string& scene) {
    return velmora::bench::start_scene(state, g_display, g_dir, scene);
}

using velmora::bench::median;
using velmora::bench::percentile;

// The figures of one run of a scene: medians over its repetitions. Every run the benchmark library
// repeats is kept, so that the targets printed at the end are the medians of those runs, as the
// library's own table and ratios are.
struct Figures {
    double fps = 0, cpu_per_frame = 0, cpu_per_request = 0, latency_p50 = 0, latency_p95 = 0;
    double busy_p95 = 0;  // of the capturer's own work per frame (copy, conversion, encoding), without waiting
    double copy_p50 = 0;  // of its copy of the picture
};
std::vector<Figures> g_moving, g_scrolling, g_still, g_ffmpeg, g_moving_border, g_still_border;

// The median over the kept runs of one figure; none when the scene was not run.
std::optional<double> median_of(const std::vector<Figures>& runs, double Figures::*field) {
    if (runs.empty()) return std::nullopt;
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(f.*field);
    return median(values);
}

// The viewing border's bars over 200 small top-level windows spread across the screen, while it lives.
class BorderedDesktop {
public:
    static std::optional<BorderedDesktop> open(benchmark::State& state) {
        BorderedDesktop b;
        b.client_ = XOpenDisplay(g_display.c_str());
        if (b.client_ == nullptr) {
            state.SkipWithError("cannot connect to the bench's display");
            return std::nullopt;
        }
        for (int i = 0; i < 200; ++i) {
            const Window w = XCreateSimpleWindow(b.client_, DefaultRootWindow(b.client_), 40 + (i % 20) * 92,
                                                 60 + (i / 20) * 100, 60, 40, 1, 0, 0x808080);
            XMapWindow(b.client_, w);
        }
        XSync(b.client_, False);
        auto windows = velmora::platform::x11::open_border_windows(g_display);
        if (!windows) {
            state.SkipWithError(windows.error().chain().c_str());
            return std::nullopt;
        }
        b.windows_ = std::move(*windows);
        for (const velmora::desktop::Bar& bar : velmora::desktop::border_bars({"Screen 1", 0, 0, kWidth, kHeight})) {
            auto made = b.windows_->create(bar);
            if (!made) {
                state.SkipWithError(made.error().chain().c_str());
                return std::nullopt;
            }
            b.bars_.push_back(std::move(*made));
        }
        b.windows_->dispatch();
        return b;
    }
    BorderedDesktop(BorderedDesktop&& o) noexcept
        : windows_(std::move(o.windows_)), bars_(std::move(o.bars_)), client_(std::exchange(o.client_, nullptr)) {}
    BorderedDesktop& operator=(BorderedDesktop&&) = delete;
    ~BorderedDesktop() {
        bars_.clear();
        windows_.reset();
        if (client_ != nullptr) XCloseDisplay(client_);
    }

private:
    BorderedDesktop() = default;
    std::unique_ptr<velmora::desktop::BorderWindows> windows_;
    std::vector<std::unique_ptr<velmora::desktop::BorderBar>> bars_;
    ::Display* client_ = nullptr;
};

// Our path at 60 requests a second, as the session's media pump asks. On a
// changing screen each repetition runs until kFrames frames came out; on an
// unchanged one, for kFrames requests.
void capture_ours(benchmark::State& state, const std::string& scene, std::vector<Figures>& runs,
                  bool bordered = false) {
    auto animation = start_scene(state, scene);
    if (!animation) return;
    const auto border = bordered ? BorderedDesktop::open(state) : std::nullopt;
    if (bordered && !border) return;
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
    const bool by_requests = scene == "still";
    struct Run {
        int frames = 0, requests = 0;
        std::vector<double> latency;  // seconds from the capture call to its encoded frame, per frame
        std::vector<double> busy;     // seconds of that the capturer reports as its own work
        std::vector<double> copy;     // and as its copy of the picture
    };
    auto run = [&](int count) -> std::optional<Run> {
        Run r;
        auto next = std::chrono::steady_clock::now();
        while ((by_requests ? r.requests : r.frames) < count) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / kFps);
            const auto called = std::chrono::steady_clock::now();
            auto meta = capturer.capture(request);
            if (!meta) {
                state.SkipWithError(meta.error().chain().c_str());
                return std::nullopt;
            }
            ++r.requests;
            if (meta->frames.empty()) continue;
            ++r.frames;
            r.latency.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - called).count());
            if (meta->info) {
                r.busy.push_back(meta->info->busy_us / 1e6);
                r.copy.push_back(meta->info->copy_us / 1e6);
            }
        }
        return r;
    };
    std::vector<double> fps, wall_per_unit, per_frame, per_request, p50, p95, busy95, copy50;
    for (auto _ : state) {
        if (!run(kWarmUp)) return;
        for (int rep = 0; rep < kRepetitions; ++rep) {
            const double cpu = velmora::bench::process_cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            const auto r = run(kFrames);
            if (!r) return;
            const double used = velmora::bench::process_cpu_seconds() - cpu;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            fps.push_back(r->frames / wall);
            wall_per_unit.push_back(wall / (by_requests ? r->requests : std::max(r->frames, 1)));
            per_frame.push_back(r->frames > 0 ? used / r->frames : 0);
            per_request.push_back(used / r->requests);
            p50.push_back(percentile(r->latency, 0.50));
            p95.push_back(percentile(r->latency, 0.95));
            busy95.push_back(percentile(r->busy, 0.95));
            copy50.push_back(percentile(r->copy, 0.50));
        }
        const Figures figures{median(fps), median(per_frame), median(per_request), median(p50),
                              median(p95), median(busy95), median(copy50)};
        runs.push_back(figures);
        state.SetIterationTime(median(wall_per_unit));  // per frame, or per request on an unchanged screen
        state.counters["fps"] = figures.fps;
        state.counters["cpu_s_per_frame"] = figures.cpu_per_frame;
        state.counters["cpu_s_per_request"] = figures.cpu_per_request;
        state.counters["call_to_frame_p50_s"] = figures.latency_p50;
        state.counters["call_to_frame_p95_s"] = figures.latency_p95;
        state.counters["busy_p95_s"] = figures.busy_p95;
    }
}

void CaptureOurs(benchmark::State& state) { capture_ours(state, "moving", g_moving); }
void CaptureOursFullChange(benchmark::State& state) { capture_ours(state, "scrolling", g_scrolling); }
void CaptureOursUnchanged(benchmark::State& state) { capture_ours(state, "still", g_still); }
void CaptureOursBordered(benchmark::State& state) { capture_ours(state, "moving", g_moving_border, true); }
void CaptureOursUnchangedBordered(benchmark::State& state) { capture_ours(state, "still", g_still_border, true); }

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
    auto animation = start_scene(state, "moving");
    if (!animation) return;
    std::vector<double> fps, per_frame;
    for (auto _ : state) {
        for (int rep = 0; rep < kRepetitions; ++rep) {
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
            fps.push_back(frames / wall);
            per_frame.push_back((last.cpu - first.cpu) / frames);
        }
        const Figures figures{median(fps), median(per_frame), 0, 0, 0, 0, 0};
        g_ffmpeg.push_back(figures);
        state.SetIterationTime(1 / figures.fps);
        state.counters["fps"] = figures.fps;
        state.counters["cpu_s_per_frame"] = figures.cpu_per_frame;
    }
}

// Prints "label: value (target <= limit) met", or MISSED, or "not measured" (a filtered-out
// benchmark, which is only reported). Returns whether the target was missed.
bool target(const char* label, std::optional<double> value, const char* unit, double limit) {
    if (!value) {
        std::printf("  %s: not measured\n", label);
        return false;
    }
    std::printf("  %s: %.2f %s (target <= %.2f %s) %s\n", label, *value, unit, limit, unit,
                *value <= limit ? "met" : "MISSED");
    return *value > limit;
}

// Returns 1 when a target was missed.
int print_targets() {
    auto ms = [](const std::vector<Figures>& runs, double Figures::*field) -> std::optional<double> {
        const auto m = median_of(runs, field);
        if (!m) return std::nullopt;
        return *m * 1e3;
    };
    // One median over another, when both were measured and the second is not zero.
    auto over = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
        if (!a || !b || *b <= 0) return std::nullopt;
        return *a / *b;
    };
    bool missed = false;
    const auto ratio = over(median_of(g_moving, &Figures::cpu_per_frame), median_of(g_ffmpeg, &Figures::cpu_per_frame));
    std::printf("\nTargets (medians of %d repetitions of %d frames; on an unchanged screen, of %d requests):\n",
                kRepetitions, kFrames, kFrames);
    missed |= target("Animation at 60 fps, CPU per frame", ms(g_moving, &Figures::cpu_per_frame), "ms", 10);
    missed |= target("Animation at 60 fps, CPU per frame ours / ffmpeg x11grab + libx264", ratio, "x", 0.35);
    missed |= target("Full-screen change at 60 fps, CPU per frame", ms(g_scrolling, &Figures::cpu_per_frame), "ms",
                     14);
    missed |= target("Full-screen change at 60 fps, capture call to encoded frame, 95th percentile",
                     ms(g_scrolling, &Figures::latency_p95), "ms", 10);
    missed |= target("Unchanged screen at 60 requests a second, CPU per request",
                     ms(g_still, &Figures::cpu_per_request), "ms", 0.5);
    const auto bordered =
        over(median_of(g_moving_border, &Figures::cpu_per_frame), median_of(g_moving, &Figures::cpu_per_frame));
    missed |= target("Animation with the border up over 200 windows, CPU per frame / without", bordered, "x", 1.2);
    missed |= target("Unchanged screen with the border up over 200 windows, CPU per request",
                     ms(g_still_border, &Figures::cpu_per_request), "ms", 1);
    // Beside the targets: where the time of a frame goes.
    for (const auto& [name, f] : {std::pair{"animation", &g_moving}, std::pair{"full-screen change", &g_scrolling}}) {
        if (f->empty()) continue;
        std::printf("  (%s: capture call to encoded frame median %.2f ms, 95th percentile %.2f ms; the capturer's "
                    "own work, without waiting for a picture, 95th percentile %.2f ms; its copy of the picture, "
                    "median %.2f ms)\n",
                    name, *ms(*f, &Figures::latency_p50), *ms(*f, &Figures::latency_p95), *ms(*f, &Figures::busy_p95),
                    *ms(*f, &Figures::copy_p50));
    }
    return missed ? 1 : 0;
}

}  // namespace

BENCHMARK(CaptureOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CaptureFfmpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CaptureOursFullChange)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CaptureOursUnchanged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CaptureOursBordered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CaptureOursUnchangedBordered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--animate") return velmora::bench::animate(argv[2], argv[3]);
    velmora::bench::start(argc, argv,
                          "Capture of a 1920x1080 screen (its own Xvfb and scenes: an animation, a full-screen change\n"
                          "every frame, an unchanged screen) at 60 frames a second, ours against the ffmpeg program's\n"
                          "x11grab with libx264.");

    const auto screen = velmora::bench::start_scene_display("capture_bench");
    if (!screen) return 1;
    g_dir = screen->dir.path();
    g_display = screen->display;
    // Both sides are held to 60 frames a second, so ours need only keep within the pacing's jitter.
    const int status = velmora::bench::run_with_ratios(
        argc, argv,
        {{"Time per frame at 60 fps, ours / ffmpeg x11grab + libx264 (frame rate at least 0.98x ffmpeg's)",
          "CaptureOurs/iterations:1/manual_time", "CaptureFfmpeg/iterations:1/manual_time",
          1.0 / velmora::bench::kPacedRateShare}},
        {{"CPU seconds per frame, ours / ffmpeg x11grab + libx264", "CaptureOurs/iterations:1/manual_time",
          "CaptureFfmpeg/iterations:1/manual_time", "cpu_s_per_frame", 0.35}});
    const int missed = print_targets();
    return status != 0 ? status : missed;
}
