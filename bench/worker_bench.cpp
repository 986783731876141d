// What the installed Host's worker process costs each frame of an animated
// 1920 × 1080 screen: the whole session (relay, Noise channel, media pump)
// over `SessionWorkers`, whose main worker is a real worker process (the
// worker loop and the desktop side, started by the real launcher as the
// session's unprivileged user in its own cgroup leaf), against the same
// session over the in-process desktop, in the same run on the same display.
// Both figures count the Host's threads; the worker's also counts the
// worker process. And a 1 GiB upload through the user's worker of an elevated
// session (the Viewer's file requests carried as a session carries them, to
// the Host's desktop side, which hands them to the worker) against the same
// upload to a file area in this process, as the file bench runs it. Needs
// root (the worker runs as another user) and cgroup v2.

#include <fcntl.h>

#include <cstdio>
#include <set>

#include <boost/asio/thread_pool.hpp>

#include "bench/support/cpu.hpp"
#include "bench/support/ratios.hpp"
#include "bench/support/session_run.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/files/client/upload.hpp"
#include "engine/files/storage/file_io.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/session_workers.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/files/area_folders.hpp"
#include "platform/os/job.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "support/async.hpp"
#include "support/file_bytes.hpp"
#include "support/file_pipe.hpp"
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
constexpr std::uint32_t kElevatedFiles = 0x1 | 0x2 | 0x10 | 0x20 | 0x40;  // files both ways, elevated
constexpr std::uint64_t kUploadSize = 1ull << 30;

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

// Why workers cannot run here, or none.
const char* workers_unavailable() {
    if (::geteuid() != 0) return "the worker runs as the session's user: needs root";
    if (!velmora::os::own_cgroup() || !velmora::os::create_kill_on_close_job()) return "cgroup v2 jobs are not available here";
    return nullptr;
}

// The workers' world of session 2 on the bench's display: the session table, the input desktop
// and the session's scope, where a worker finds which session it runs in; and the session's
// workers, once opened.
struct WorkerWorld {
    WorkerWorld() : folder(velmora::worker::testing::workers_folder("vb-")), sessions(folder / "sessions") {
        (void)velmora::os::SessionTableProvider::write(folder / "sessions",
                                                      {velmora::worker::testing::user_session(g_display, folder)});
        (void)velmora::platform::FileDesktopSwitch::write(folder / "input-desktop", {"Default", g_display});
        launch.job_parent = *velmora::os::own_cgroup() / "session-2.scope";
        fs::create_directory(launch.job_parent);
        ground.start.sessions = &sessions;
        ground.start.pipe_folder = folder;
        ground.start.launch = velmora::worker::testing::test_worker_launcher(
            sessions, VELMORA_BINARY_DIR, folder, launch,
            [this](const velmora::os::LaunchedProcess& started) { worker_pid = started.pid; });
        ground.blocking = velmora::async::blocking_pool(pool);
    }
    ~WorkerWorld() {
        workers.reset();
        pool.join();
        std::error_code ec;
        fs::remove(launch.job_parent, ec);
        fs::remove_all(folder, ec);
    }
    // The session's workers for `permissions`, kept in `workers`.
    asio::awaitable<velmora::Result<std::shared_ptr<velmora::session::HostDesktop>>> open(std::uint32_t permissions) {
        auto target = velmora::os::windows_target_of_session(sessions, 2);
        if (!target) co_return velmora::fail(std::move(target.error()));
        velmora::worker::SessionStart start;
        start.target = *target;
        start.session_id = "bench-session";
        start.technician = "Bench";
        start.permissions = permissions;
        auto opening = velmora::worker::open_session_workers(ground, std::move(start));
        auto opened = co_await std::move(opening);
        if (!opened) co_return velmora::fail(std::move(opened.error()));
        workers = *opened;
        co_return std::shared_ptr<velmora::session::HostDesktop>(*opened);
    }
    asio::awaitable<void> stop() {
        auto stopping = workers->stop();
        co_await std::move(stopping);
    }
    // The worker process started last: its CPU seconds so far.
    double worker_cpu() const {
        const std::uint32_t pid = worker_pid.load();
        return pid == 0 ? 0.0 : velmora::bench::stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
    }

    const fs::path folder;
    velmora::os::SessionTableProvider sessions;
    velmora::os::LaunchOptions launch;
    asio::thread_pool pool{2};  // the service's blocking pool: the Host's threads
    std::atomic<std::uint32_t> worker_pid{0};
    velmora::worker::SessionGround ground;
    std::shared_ptr<velmora::worker::SessionWorkers> workers;
};

void SessionOverWorker(benchmark::State& state) {
    if (const char* why = workers_unavailable()) {
        state.SkipWithError(why);
        return;
    }
    auto scene = velmora::bench::start_scene(state, g_display, g_dir, "moving");
    if (!scene) return;
    auto server = velmora::testing::start_devserver();
    std::set<long> others = threads_now();
    WorkerWorld world;
    const SessionDesktop over_worker{[&] { return world.open(kViewOnly); }, [&] { return world.stop(); }};
    for (auto _ : state) {
        auto f = measure(state, *server, over_worker, others, [&] { return world.worker_cpu(); });
        world.workers.reset();
        if (!f) break;
        g_worker = f;
    }
}

// The 1 GiB file both uploads send, written once.
const fs::path& upload_source() {
    static const fs::path path = [] {
        const fs::path p = g_dir / "upload-source.bin";
        const velmora::test::Bytes block = velmora::test::pattern(8 << 20, 3);
        velmora::Fd out(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        for (std::uint64_t at = 0; at < kUploadSize; at += block.size())
            if (!velmora::files::storage::write_all_at(out.get(), at, block)) std::abort();
        return p;
    }();
    return path;
}

// The bench's folder as the one fixed drive the file areas may use.
std::shared_ptr<velmora::files::storage::Folders> bench_folders() {
    return velmora::platform::files::area_folders(
        velmora::platform::files::DriveMap({{'D', g_dir.string(), velmora::platform::files::DriveType::fixed, 0, 0}}));
}

// Uploads the source through `pipe`'s requests as the Viewer does (binary chunks, the Host's
// offer of them in flight); false with the state's error.
bool upload_through(benchmark::State& state, velmora::test::FilePipe& pipe, velmora::testing::Runtime& runtime) {
    namespace client = velmora::files::client;
    const auto folders = bench_folders();
    velmora::Fd file = client::open_upload_source(*folders, upload_source().string()).value();
    client::UploadRequest up{
        .caps = client::transfer_caps(
            velmora::json::object({{"fileTransfer", velmora::session::file_transfer_offer()}})),
        .browser = true,
        .file = file.get(),
        .name = "up.bin"};
    auto done = runtime.run(client::upload(pipe.request(), std::move(up)), std::chrono::minutes(10));
    if (!done) state.SkipWithError(done.error().chain().c_str());
    return static_cast<bool>(done);
}

void UploadInProcess(benchmark::State& state) {
    (void)upload_source();
    const fs::path area_path = g_dir / "area";
    fs::create_directories(area_path);
    const auto folders = bench_folders();
    for (auto _ : state) {
        auto area = velmora::files::storage::FileArea::open(folders, area_path.string()).value();
        velmora::test::FilePipe pipe(*area, true);
        velmora::testing::Runtime runtime;
        if (!upload_through(state, pipe, runtime)) return;
        state.PauseTiming();
        fs::remove(area_path / "up.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadSize));
}

void UploadOverUsersWorker(benchmark::State& state) {
    if (const char* why = workers_unavailable()) {
        state.SkipWithError(why);
        return;
    }
    (void)upload_source();
    WorkerWorld world;
    velmora::testing::Runtime runtime;
    // The workers' channels run on the Viewer's runtime here: the requests go straight to them.
    auto opened = runtime.run(world.open(kElevatedFiles));
    if (!opened) {
        state.SkipWithError(opened.error().chain().c_str());
        return;
    }
    const auto desktop = *opened;
    // As the Host's session asks its desktop side: chunks with their data, the rest as requests.
    velmora::test::FilePipe pipe(
        [desktop](velmora::session::Command command) -> asio::awaitable<velmora::Result<velmora::session::DataAnswer>> {
            using C = velmora::session::Command;
            if (std::holds_alternative<C::FileWrite>(command.variant()) ||
                std::holds_alternative<C::FileRead>(command.variant())) {
                auto asking = desktop->request_with_data(std::move(command));
                co_return co_await std::move(asking);
            }
            auto asking = desktop->request(std::move(command), 0);
            auto answer = co_await std::move(asking);
            if (!answer) co_return velmora::fail(std::move(answer.error()));
            co_return velmora::session::DataAnswer{std::move(*answer), std::nullopt};
        });
    const fs::path landed =
        world.folder / ("home-" + std::to_string(velmora::worker::testing::kSessionUser)) / "Downloads" / "Velmora" / "up.bin";
    for (auto _ : state) {
        if (!upload_through(state, pipe, runtime)) break;
        state.PauseTiming();
        if (!fs::exists(landed)) state.SkipWithError("the upload did not land in the user's file area");
        fs::remove(landed);
        state.ResumeTiming();
    }
    (void)runtime.run([&]() -> asio::awaitable<bool> {
        co_await world.stop();
        co_return true;
    }());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadSize));
}

}  // namespace

BENCHMARK(SessionInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(SessionOverWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(UploadInProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(UploadOverUsersWorker)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--animate") return velmora::bench::animate(argv[2], argv[3]);
    velmora::bench::start(argc, argv,
                          "The installed Host's worker process per frame on an animated 1920x1080 screen (its own\n"
                          "Xvfb): the whole session over a real worker process against the same session over the\n"
                          "in-process desktop, counting the Host's threads and the worker process; a 1 GiB upload\n"
                          "through the user's worker of an elevated session against the same upload in this process.");
    const auto screen = velmora::bench::start_scene_display("worker_bench");
    if (!screen) return 1;
    g_dir = screen->dir.path();
    g_display = screen->display;
    const int status = velmora::bench::run_with_ratios(
        argc, argv,
        {{"Time per frame at 60 fps, over a worker / in-process (frame rate not lower)",
          "SessionOverWorker/iterations:1/manual_time", "SessionInProcess/iterations:1/manual_time",
          1.0 / velmora::bench::kPacedRateShare},
         {"Upload of 1 GiB, through the user's worker / in-process", "UploadOverUsersWorker/iterations:1/real_time",
          "UploadInProcess/iterations:1/real_time", 1.5}},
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
