// Velmora-Viewer: the technician's desktop program, run-once support and the Host's status
// window, one executable told apart by its command line and file name.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/app/startup_report.hpp"
#include "desktop/assets/embedded.hpp"
#include "desktop/automatic/linux_system.hpp"
#include "desktop/crash_reports/crash_reports.hpp"
#include "desktop/keyboard/x11_hook.hpp"
#include "desktop/launch/entry.hpp"
#include "desktop/launch/instance.hpp"
#include "platform/webview/webview.hpp"

namespace {

using namespace velmora;
using namespace velmora::desktop;

// Builds the asset table on a thread with an 8 MiB stack, as the context is built.
std::optional<assets::AssetTable> build_context() {
    struct Job {
        std::optional<assets::AssetTable> table;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            const auto& fe = assets::embedded_front_end();
            j->table.emplace(fe.files, std::vector<std::string>(fe.script_hashes.begin(), fe.script_hashes.end()));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return std::move(job.table);
}

}  // namespace

int main(int argc, char** argv) {
    // Xlib and the helpers' pipes are written with plain writes: a peer that went away must show up
    // as a failed write, not end the Viewer.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    runtime::set_process_arguments(args);
    const runtime::LaunchMode mode = runtime::detect_launch_mode();
    // Before any switch is handled, so that a fault of any role is reported.
    platform::install_crash_reporting(crash_reports::crash_reporting(mode));
    const launch::StartPlan plan = launch::plan_start(args, mode, platform::webview::Shell::automation_built());

    switch (plan.role) {
        case launch::Role::automatic_update_job: {
            // A job's error is dropped: only the exit code tells.
            automatic::LinuxUpdateSystem system(automatic::LinuxLayout::of_this_machine());
            return automatic::run_job(plan.job, mode, system) ? 0 : 1;
        }
        case launch::Role::keyboard_helper: {
            // Its errors go nowhere: the Viewer sees the helper end.
            keyboard::X11KeyboardHook hook;
            (void)keyboard::run_keyboard_helper(plan.helper_process, STDIN_FILENO, STDOUT_FILENO, hook, [] { ::_exit(0); });
            return 0;
        }
        case launch::Role::application: break;
    }

    // Another installed-host process runs in this session: a session bar is not needed twice.
    if (mode == runtime::LaunchMode::installed_host && !launch::hold_session_bar_lock(plan.embedded_status) &&
        plan.session_bar) {
        return 0;
    }
    if (mode == runtime::LaunchMode::viewer && launch::hand_off_to_running_viewer(plan.launch_link)) return 0;

    auto table = build_context();
    if (!table) {
        std::fputs("Velmora Viewer could not start the thread that builds its application context\n", stderr);
        return 101;
    }
    const auto& fe = assets::embedded_front_end();
    if (!fe.built) {
        std::fprintf(stderr,
                     "Velmora Viewer was built without its web front-end (%.*s did not exist at build time); its "
                     "window says so and shows nothing else.\n",
                     static_cast<int>(fe.source_folder.size()), fe.source_folder.data());
    }

    auto shell = platform::webview::Shell::create();
    if (!shell) report_startup_failure(mode, shell.error().message());
    // scripts/run.sh signs in (and with --check connects) through the page, driven by WebDriver.
    if (plan.automation) {
        if (auto r = (*shell)->allow_automation(); !r) report_startup_failure(mode, r.error().message());
    }

    AppOptions options;
    options.assets = std::move(*table);
    options.front_end_built = fe.built;
    options.front_end_folder = std::string(fe.source_folder);
    options.mode = mode;
    options.session_bar_requested = plan.session_bar;
    if (mode == runtime::LaunchMode::installed_host) {
        options.session_bar_lock = [embedded = plan.embedded_status] { return launch::hold_session_bar_lock(embedded); };
    }
    options.software_rendering = std::getenv("VELMORA_SOFTWARE_RENDERING") != nullptr;
    // The keyboard helper is this program; without its path there is none.
    std::error_code no_path;
    options.keyboard_helper = std::filesystem::read_symlink("/proc/self/exe", no_path);
    App app(**shell, std::move(options));
    // The start's own link waits until the front-end asks; a sign-in link has nobody to finish.
    if (plan.launch_link) (void)launch::file_link(app.runtime(), *plan.launch_link);
    if (auto r = app.setup(); !r) report_startup_failure(mode, r.error().message());
    if (mode == runtime::LaunchMode::viewer) {
        if (auto inbox = launch::launch_inbox_dir(); inbox && launch::holds_viewer_lock()) {
            launch::watch_inbox(app, *inbox);
        }
    }
    return (*shell)->run();
}
