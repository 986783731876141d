// What a Host session adds to each frame of an animated 1920 × 1080 screen:
// the whole session (the real desktop side, the media pump, the primary
// Viewer's writer, the Noise channel and the relay connection) into a test
// Viewer over the development server's relay on loopback, against the bare
// capture-and-encode path of the capture bench at 60 requests a second, in
// the same run on the same display, each repetition the bare path and then the
// session back to back. The session's figure counts only the Host's threads: the
// relay's and the Viewer's are measured and left out.

#include <cstdio>
#include <set>

#include "bench/support/cpu.hpp"
#include "bench/support/ratios.hpp"
#include "bench/support/session_run.hpp"
#include "engine/capture/capturer.hpp"
#include "engine/desktop/desktop.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "platform/x11/screen_capture.hpp"
// Last: it brings in Xlib, whose macros would clash with the headers above.
#include "bench/support/scene.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kFps = velmora::bench::kSessionFps;
constexpr int kFrames = 300;  // measured frames of each repetition
constexpr int kWarmUp = 30;

std::string g_display;
std::filesystem::path g_dir;

struct Figures {
    double fps = 0, cpu_per_frame = 0;
};
std::optional<Figures> g_bare, g_session;

// The capture bench's own path: one capture call every 1/60 s on this thread, `kFrames` after
// `kWarmUp`; the CPU time of the whole process (the relay, started beside it, is idle then).
std::optional<Figures> bare_capture(benchmark::State& state) {
    auto backend = velmora::platform::x11::ScreenCapture::open(g_display);
    if (!backend) {
        state.SkipWithError(backend.error().chain().c_str());
        return std::nullopt;
    }
    velmora::capture::Capturer capturer(**backend, {"Screen 1", 0, 0, velmora::bench::kSceneWidth,
                                                    velmora::bench::kSceneHeight});
    velmora::capture::CaptureRequest request;
    request.codec = velmora::capture::Codec::h264;
    request.fps = kFps;
    request.bitrate = 8'000'000;
    request.wait_ms = 1000 / kFps;
    auto frames_of = [&](int count) {
        int frames = 0;
        for (auto next = std::chrono::steady_clock::now(); frames < count;) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / kFps);
            auto meta = capturer.capture(request);
            if (!meta) {
                state.SkipWithError(meta.error().chain().c_str());
                return false;
            }
            if (!meta->frames.empty()) ++frames;
        }
        return true;
    };
    if (!frames_of(kWarmUp)) return std::nullopt;
    const double cpu = velmora::bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!frames_of(kFrames)) return std::nullopt;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Figures{kFrames / wall, (velmora::bench::process_cpu_seconds() - cpu) / kFrames};
}

// Each repetition runs the bare path and then the whole session, back to back on the same
// animation, and takes their ratios: the bare path drifts by 5 to 9 % between repetitions, more
// than the session's share being judged.
void SessionAgainstBare(benchmark::State& state) {
    auto scene = velmora::bench::start_scene(state, g_display, g_dir, "moving");
    if (!scene) return;
    // The relay and this thread are not the Host's: every thread there is now is left out.
    auto server = velmora::testing::start_devserver();
    std::set<long> others;
    for (const auto& [tid, cpu] : velmora::bench::thread_cpu()) others.insert(tid);

    const auto switch_file = g_dir / "input-desktop";
    (void)velmora::platform::FileDesktopSwitch::write(switch_file, {"Default", g_display});
    auto desktops = std::make_shared<velmora::platform::FileDesktopSwitch>(
        switch_file, velmora::desktop::InputDesktop{"Default", g_display});
    const velmora::bench::SessionDesktop in_process{
        [&]() -> asio::awaitable<velmora::Result<std::shared_ptr<velmora::session::HostDesktop>>> {
            auto started = velmora::desktop::start(0x1, 0, {}, velmora::platform::x11::desktop_platform(desktops, {}));
            if (!started) co_return velmora::fail(std::move(started.error()));
            co_return std::shared_ptr<velmora::session::HostDesktop>(std::move(*started));
        },
        {}};
    for (auto _ : state) {
        g_bare = bare_capture(state);
        if (!g_bare) return;
        auto run = velmora::bench::run_session(*server, in_process, 0x1, kWarmUp, kFrames);
        if (!run.viewed || !run.hosted || run.marks.size() < 2) {
            state.SkipWithError(!run.viewed   ? run.viewed.error().chain().c_str()
                                : !run.hosted ? run.hosted.error().chain().c_str()
                                              : "no frames");
            return;
        }
        others.insert(run.viewer_tid);
        const double wall = std::chrono::duration<double>(run.marks[1].when - run.marks[0].when).count();
        g_session = Figures{kFrames / wall,
                            velmora::bench::cpu_without(run.marks[0].cpu, run.marks[1].cpu, others) / kFrames};
        state.SetIterationTime(1 / g_session->fps);
        state.counters["bare_fps"] = g_bare->fps;
        state.counters["fps"] = g_session->fps;
        state.counters["bare_cpu_ms"] = g_bare->cpu_per_frame * 1e3;
        state.counters["cpu_ms"] = g_session->cpu_per_frame * 1e3;
        state.counters["cpu_ratio"] = g_session->cpu_per_frame / g_bare->cpu_per_frame;
        state.counters["fps_ratio"] = g_session->fps / g_bare->fps;
    }
}
}  // namespace

BENCHMARK(SessionAgainstBare)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--animate") return velmora::bench::animate(argv[2], argv[3]);
    velmora::bench::start(argc, argv,
                          "A Host session's cost per frame on an animated 1920x1080 screen (its own Xvfb): the whole\n"
                          "session into a test Viewer over the development server's relay on loopback, against the\n"
                          "bare capture-and-encode path at 60 requests a second, counting the Host's threads only.");
    const auto screen = velmora::bench::start_scene_display("session_bench");
    if (!screen) return 1;
    g_dir = screen->dir.path();
    g_display = screen->display;
    constexpr auto kPair = "SessionAgainstBare/iterations:1/manual_time";
    const int status = velmora::bench::run_with_ratios(
        argc, argv, {}, {},
        {{"Frame rate, session / bare capture, each repetition's pair", kPair, "fps_ratio",
          velmora::bench::kPacedRateShare, 0.01, "%"}},
        {{"CPU seconds per frame, session / bare capture, each repetition's pair (the session adds at most 10%)",
          kPair, "cpu_ratio", 1.10}});
    if (g_bare && g_session)
        std::printf("\nThe last repetition: bare capture %.1f fps, %.2f ms CPU per frame; "
                    "session %.1f fps, %.2f ms CPU per frame; ratio %.3f\n",
                    g_bare->fps, g_bare->cpu_per_frame * 1e3, g_session->fps, g_session->cpu_per_frame * 1e3,
                    g_session->cpu_per_frame / g_bare->cpu_per_frame);
    return status;
}
