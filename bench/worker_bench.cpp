// What the installed Host's worker process costs each frame of an animated
// 1920 × 1080 screen: the whole session (relay, Noise channel, media pump)
// over `SessionWorkers`, whose main worker is a real worker process (the
// worker loop and the desktop side, started by the real launcher as the
// session's unprivileged user in its own cgroup leaf), against the same
// session over the in-process desktop, in the same run on the same display.
// Both figures count the Host's threads; the worker's also counts the
// worker process. Needs root (the worker runs as another user) and cgroup v2.

#include <cstdio>
#include <set>

#include <boost/asio/thread_pool.hpp>

#include "bench/support/cpu.hpp"
#include "bench/support/ratios.hpp"
#include "bench/support/session_run.hpp"
#include "engine/desktop/desktop.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/session_workers.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/os/job.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "tests/host/worker/worker_world.hpp"
// Last: it brings in Xlib, whose macros would clash with the headers above.
#include "bench/support/scene.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using velmora::bench::SessionDesktop;

constexpr int kFrames = 300;  // measured frames of each repetition
constexpr int kWarmUp = 30;
constexpr std::uint32_t kViewOnly = 0x1;

std::string g_display;
fs::path g_dir;

struct Figures {
    double fps = 0, cpu_per_frame = 0;
};
std::optional<Figures> g_in_process, g_worker;

// One session of `desktop`; its figures, or why there are none. `others` are the threads that
// are not the Host's.
std::optional<Figures> measure(benchmark::State& state, const velmora::devserver::DevServer& server,
                               const SessionDesktop& desktop, std::set<long>& others,
                               const std::function<double()>& elsewhere = {}) {
    auto run = velmora::bench::run_session(server, desktop, kViewOnly, kWarmUp, kFrames, elsewhere);
    if (!run.viewed || !run.hosted || run.marks.size() < 2) {
        state.SkipWithError(!run.viewed   ? run.viewed.error().chain().c_str()
                            : !run.hosted ? run.hosted.error().chain().c_str()
                                          : "no frames");
        return std::nullopt;
    }
    others.insert(run.viewer_tid);
    const double wall = std::chrono::duration<double>(run.marks[1].when - run.marks[0].when).count();
    const double cpu = velmora::bench::cpu_without(run.marks[0].cpu, run.marks[1].cpu, others) +
                       (run.marks[1].counted_elsewhere - run.marks[0].counted_elsewhere);
    Figures f{kFrames / wall, cpu / kFrames};
    state.SetIterationTime(1 / f.fps);
    state.counters["fps"] = f.fps;
    state.counters["cpu_s_per_frame"] = f.cpu_per_frame;
    return f;
}

std::set<long> threads_now() {
    std::set<long> out;
    for (const auto& [tid, cpu] : velmora::bench::thread_cpu()) out.insert(tid);
    return out;
}

void SessionInProcess(benchmark::State& state) {
    auto scene = velmora::bench::start_scene(state, g_display, g_dir, "moving");
    if (!scene) return;
    auto server = velmora::testing::start_devserver();
    std::set<long> others = threads_now();
    const auto switch_file = g_dir / "input-desktop";
    (void)velmora::platform::FileDesktopSwitch::write(switch_file, {"Default", g_display});
    auto desktops = std::make_shared<velmora::platform::FileDesktopSwitch>(
        switch_file, velmora::desktop::InputDesktop{"Default", g_display});
    const SessionDesktop in_process{
        [&]() -> asio::awaitable<velmora::Result<std::shared_ptr<velmora::session::HostDesktop>>> {
            auto started = velmora::desktop::start(kViewOnly, 0, {}, velmora::platform::x11::desktop_platform(desktops, {}));
            if (!started) co_return velmora::fail(std::move(started.error()));
            co_return std::shared_ptr<velmora::session::HostDesktop>(std::move(*started));
        },
        {}};
    for (auto _ : state) {
        if (auto f = measure(state, *server, in_process, others)) g_in_process = f;
        else return;
    }
}

void SessionOverWorker(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the worker runs as the session's user: needs root");
        return;
    }
    auto own = velmora::os::own_cgroup();
    if (!own || !velmora::os::create_kill_on_close_job()) {
        state.SkipWithError("cgroup v2 jobs are not available here");
        return;
    }
    auto scene = velmora::bench::start_scene(state, g_display, g_dir, "moving");
    if (!scene) return;
    auto server = velmora::testing::start_devserver();
    std::set<long> others = threads_now();

    // The workers' world: the session table, the input desktop and the session's scope, where
    // a worker finds which session it runs in.
    const fs::path folder = velmora::worker::testing::workers_folder("vb-");
    (void)velmora::os::SessionTableProvider::write(folder / "sessions",
                                                  {velmora::worker::testing::user_session(g_display, folder)});
    (void)velmora::platform::FileDesktopSwitch::write(folder / "input-desktop", {"Default", g_display});
    velmora::os::SessionTableProvider sessions(folder / "sessions");
    velmora::os::LaunchOptions launch;
    launch.job_parent = *own / "session-2.scope";
    fs::create_directory(launch.job_parent);
    auto target = velmora::os::windows_target_of_session(sessions, 2);
    if (!target) {
        state.SkipWithError(target.error().chain().c_str());
        return;
    }
    asio::thread_pool pool(2);  // the service's blocking pool: the Host's threads
    std::atomic<std::uint32_t> worker_pid{0};
    velmora::worker::SessionGround ground;
    ground.start.sessions = &sessions;
    ground.start.pipe_folder = folder;
    ground.start.launch = velmora::worker::testing::test_worker_launcher(
        sessions, VELMORA_BINARY_DIR, folder, launch,
        [&](const velmora::os::LaunchedProcess& started) { worker_pid = started.pid; });
    ground.blocking = velmora::async::blocking_pool(pool);
    std::shared_ptr<velmora::worker::SessionWorkers> workers;
    const SessionDesktop over_worker{
        [&]() -> asio::awaitable<velmora::Result<std::shared_ptr<velmora::session::HostDesktop>>> {
            velmora::worker::SessionStart start;
            start.target = *target;
            start.session_id = "bench-session";
            start.technician = "Bench";
            start.permissions = kViewOnly;
            auto opening = velmora::worker::open_session_workers(ground, std::move(start));
            auto opened = co_await std::move(opening);
            if (!opened) co_return velmora::fail(std::move(opened.error()));
            workers = *opened;
            co_return std::shared_ptr<velmora::session::HostDesktop>(*opened);
        },
        [&]() -> asio::awaitable<void> {
            auto stopping = workers->stop();
            co_await std::move(stopping);
        }};
    const auto worker_cpu = [&] {
        const std::uint32_t pid = worker_pid.load();
        return pid == 0 ? 0.0 : velmora::bench::stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
    };
    for (auto _ : state) {
        auto f = measure(state, *server, over_worker, others, worker_cpu);
        workers.reset();
        if (!f) break;
        g_worker = f;
    }
    std::error_code ec;
    fs::remove(launch.job_parent, ec);
    fs::remove_all(folder, ec);
}

}  // namespace

BENCHMARK(SessionInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(SessionOverWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--animate") return velmora::bench::animate(argv[2], argv[3]);
    velmora::bench::start(argc, argv,
                          "The installed Host's worker process per frame on an animated 1920x1080 screen (its own\n"
                          "Xvfb): the whole session over a real worker process against the same session over the\n"
                          "in-process desktop, counting the Host's threads and the worker process.");
    const auto screen = velmora::bench::start_scene_display("worker_bench");
    if (!screen) return 1;
    g_dir = screen->dir.path();
    g_display = screen->display;
    const int status = velmora::bench::run_with_ratios(
        argc, argv,
        {{"Time per frame at 60 fps, over a worker / in-process (frame rate not lower)",
          "SessionOverWorker/iterations:1/manual_time", "SessionInProcess/iterations:1/manual_time",
          1.0 / velmora::bench::kPacedRateShare}},
        {{"CPU seconds per frame, over a worker / in-process (the worker adds at most 15%)",
          "SessionOverWorker/iterations:1/manual_time", "SessionInProcess/iterations:1/manual_time", "cpu_s_per_frame",
          1.15}});
    if (g_in_process && g_worker)
        std::printf("\nThe last repetition: in-process %.1f fps, %.2f ms CPU per frame; "
                    "over a worker %.1f fps, %.2f ms CPU per frame; ratio %.3f\n",
                    g_in_process->fps, g_in_process->cpu_per_frame * 1e3, g_worker->fps,
                    g_worker->cpu_per_frame * 1e3, g_worker->cpu_per_frame / g_in_process->cpu_per_frame);
    return status;
}
