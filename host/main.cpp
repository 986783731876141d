// Velmora-Service: the Host service program and its process roles.

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/exit_report.hpp"
#include "engine/core/version.hpp"
#include "host/commands/launch.hpp"
#include "host/commands/maintenance_notice.hpp"
#include "host/daemon/granted_session.hpp"
#include "host/daemon/heartbeat.hpp"
#include "host/daemon/inventory_task.hpp"
#include "host/daemon/start.hpp"
#include "host/embedded/config.hpp"
#include "host/embedded/session_box.hpp"
#include "host/enrollment/staging.hpp"
#include "host/installer/install.hpp"
#include "host/installer/names.hpp"
#include "host/installer/purge.hpp"
#include "host/inventory/collect.hpp"
#include "host/main/command_line.hpp"
#include "host/main/embedded_role.hpp"
#include "host/main/service_main.hpp"
#include "host/main/worker_role.hpp"
#include "host/maintenance/service_main.hpp"
#include "host/manage/console.hpp"
#include "host/manage/tool_command.hpp"
#include "host/os/session_messages.hpp"
#include "host/os/wallpaper.hpp"
#include "host/relocation/move.hpp"
#include "host/os/windows_target.hpp"
#include "host/embedded/config.hpp"
#include "host/status/server.hpp"
#include "host/worker/pipes.hpp"
#include "host/worker/secure_attention.hpp"
#include "host/safemode/safemode.hpp"
#include "host/status/session_bar.hpp"
#include "host/state/storage.hpp"
#include "platform/crash_signals/crash_reporting.hpp"
#include "platform/crash_signals/fatal_signals.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "platform/naming/computer_naming.hpp"
#include "platform/os/account.hpp"
#include "platform/os/delete_on_reboot.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/os/sessions.hpp"
#include "platform/power/battery.hpp"
#include "platform/power/shutdown.hpp"
#include "host/power/noticed_shutdown.hpp"
#include "host/power/power_actions.hpp"
#include "host/power_jobs/packagekit_agent.hpp"
#include "platform/registry/machine_settings.hpp"
#include "platform/services/systemd_manager.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/tpm/tpm.hpp"

namespace {

// The Safe Mode facilities of this machine, for the installation's Host service.
velmora::safemode::System machine_safe_mode(const velmora::registry::Store& registry,
                                            velmora::safemode::BootSource& boot, velmora::os::Shutdown& shutdown,
                                            velmora::audit::EventLog& log) {
    velmora::safemode::System made;
    made.registry = &registry;
    made.boot = &boot;
    made.clock = &velmora::system_clock();
    made.shutdown = &shutdown;
    made.log = &log;
    made.service_name = std::string(velmora::os::install_names().host_service);
    return made;
}

// The Host service's work: the Host daemon over this machine's facilities, with its status record
// and its request channel, beside the status pipe that reads the one and feeds the other (kept
// served by the supervisor; an embedded Host serves it once).
boost::asio::awaitable<velmora::Status> host_daemon(velmora::async::CancellationToken token,
                                                    velmora::async::BlockingPool pool) {
    namespace v = velmora;
    using namespace boost::asio::experimental::awaitable_operators;
    static v::platform::JournalEventLog log;
    v::platform::FileKeyStore keys;
    v::tpm::TpmStore protectors;
    const v::registry::Store registry;
    const v::registry::RegistryMachineSettings settings(registry);
    v::os::LogindSessionProvider sessions;
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) co_return v::fail(v::Error::platform("Could not find the Host's program folder", ec.value()));
    v::status::InstalledSessionBars session_bars(sessions, program);
    // An embedded Host verifies its session box once, beside the rest of its start.
    if (v::embedded::is_embedded()) {
        pool([program] {
            v::embedded::verify_session_box(v::status::status_app_path(program, true),
                                            v::embedded::SessionBoxChecks::of_this_host(log));
        });
    }

    // The Safe Mode restart's resume and its watcher, whose thread may still run as the service
    // stops: what they stand on is kept for the process's life.
    static v::safemode::MachineBoot boot;
    static v::os::LogindShutdown logind_shutdown;
    static v::os::LogindSessionProvider notice_sessions;
    static v::os::HelperPromptBroker notice_prompts(notice_sessions, program.parent_path() / "velmora-message-box");
    static v::power::NoticedShutdown shutdown(logind_shutdown, notice_sessions, notice_prompts);
    static const v::registry::Store safe_mode_registry;
    static v::safemode::System safe_mode = machine_safe_mode(safe_mode_registry, boot, shutdown, log);

    v::daemon::RunSetup setup;
    setup.resume_safe_mode = [](const v::state::HostStorage& storage) {
        return v::safemode::resume_at_daemon_start(
            safe_mode, storage, [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
            [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
    };
    setup.is_safe_mode_boot = [] {
        auto safe = v::safemode::is_safe_mode_boot(safe_mode);
        return safe && *safe;
    };
    // The Windows session that would receive support; none when it cannot be told.
    setup.support_target = [&sessions]() -> std::optional<v::security::WindowsTarget> {
        auto id = v::os::interactive_session_id(sessions);
        if (!id) return std::nullopt;
        auto target = v::os::windows_target_of_session(sessions, *id);
        if (!target) return std::nullopt;
        return *target;
    };
    // Granted sessions: asked on the message-box helper installed beside the program, run over
    // the session's workers.
    const auto prompts = std::make_shared<v::os::HelperPromptBroker>(sessions, program.parent_path() / "velmora-message-box");
    v::worker::SessionGround workers;
    workers.start.sessions = &sessions;
    workers.blocking = pool;
    workers.shutdown = &shutdown;
    workers.safe_mode = &safe_mode;
    workers.storage.keys = &keys;
    workers.storage.log = &log;
    workers.run_detached = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    workers.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    v::daemon::SessionRunGround session_run;
    session_run.open_workers = v::daemon::session_workers_opener(workers);
    session_run.prompts = prompts;
    session_run.pool = pool;
    session_run.wallpaper = v::daemon::machine_wallpaper_restore(sessions);
    setup.prompts = prompts;
    // Scheduled power jobs, whose tasks may outlive this run: what they use is theirs to keep.
    static const v::registry::Store job_registry;
    v::daemon::PowerJobSetup jobs(shutdown);
    jobs.sessions = std::make_shared<v::os::LogindSessionProvider>();
    auto install = std::make_shared<v::power_jobs::InstallServices>();
    install->make_agent = []() -> v::Result<std::unique_ptr<v::power_jobs::UpdateAgent>> {
        return v::power_jobs::packagekit_agent();
    };
    install->power_status = []() -> v::Result<v::power_jobs::PowerStatus> {
        const auto supply = v::platform::read_power_supply();
        return v::power_jobs::PowerStatus{supply.on_mains, supply.battery_percent};
    };
    install->settings = std::make_shared<v::registry::RegistryMachineSettings>(job_registry);
    jobs.install = std::move(install);
    jobs.reboot_pending = [] {
        std::error_code missing;
        return std::filesystem::exists("/run/reboot-required", missing);
    };
    setup.power_jobs.emplace(std::move(jobs));
    // Power requests, likewise.
    static v::os::LogindSessionProvider request_sessions;
    static const auto request_prompts =
        std::make_shared<v::os::HelperPromptBroker>(request_sessions, program.parent_path() / "velmora-message-box");
    auto requests = std::make_shared<v::power::PowerRequestServices>(shutdown);
    requests->log = &log;
    requests->sessions = &request_sessions;
    requests->prompts = request_prompts.get();
    requests->sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    requests->sign_out = [](std::uint32_t id) { return v::power::sign_out_session(request_sessions, {}, id); };
    setup.power_requests = std::move(requests);
    // Host actions of a live session: the secure attention sequence, and the gentle restart.
    static const v::registry::Store action_registry;
    static const v::registry::RegistryMachineSettings action_settings(action_registry);
    static v::os::LogindSessionProvider action_sessions;
    setup.host_actions = v::daemon::HostActionSetup{
        [](const v::security::WindowsTarget& target) {
            return v::os::send_ctrl_alt_delete(v::os::SecureAttention{action_sessions, action_settings, {}, {}},
                                                   target);
        },
        [] { return v::power::request_gentle_restart(shutdown); }};
    // Signed commands, whose runs may outlive this run: what they use is theirs to keep.
    static v::os::LogindSessionProvider command_sessions;
    auto launch = std::make_shared<v::commands::LaunchGround>();
    launch->code_page = v::manage::oem_code_page();
    launch->runner.sessions = &command_sessions;
    launch->runner.session_of = v::ipc::logind_process_session(command_sessions);
    auto commands = std::make_shared<v::commands::CommandRunGround>();
    commands->run.pool = pool;
    commands->run.launch = v::commands::machine_launch(launch);
    commands->log = &log;
    static v::platform::SystemdServiceManager tool_services;
    commands->run_tool = [](const v::commands::ToolRequest& tool, const v::manage::StopCheck& stop) {
        return v::manage::run_tool_command(tool, stop, v::manage::ToolPlatform{tool_services});
    };
    commands->notify = [prompts = request_prompts](std::string time_text) {
        v::commands::notify_maintenance_task(command_sessions, *prompts, time_text);
    };
    setup.commands = std::move(commands);
    // Rename orders: realmd and SSSD for the domain, hostnamed for the name.
    setup.renames = v::daemon::RenameSetup{std::make_shared<v::os::RealmNaming>(), &log, {}};
    setup.session_start.run = [&session_run](v::daemon::GrantedSession granted) {
        return v::daemon::run_granted_session(std::move(granted), session_run);
    };
    setup.session_start.interactive_target = [&sessions]() -> v::Result<v::security::WindowsTarget> {
        auto id = v::os::interactive_session_id(sessions);
        if (!id) return std::unexpected(std::move(id.error()));
        return v::os::windows_target_of_session(sessions, *id);
    };
    // A sign-in screen session cut off by someone signing in names that account.
    setup.session_start.interactive_account = [&sessions] { return v::os::interactive_account(sessions); };
    setup.session_start.target_or_console = [&sessions](std::uint32_t id) {
        return v::os::windows_target_or_console(sessions, id);
    };
    setup.session_start.sign_in_screen_allowed = [&settings] {
        return settings.read_dword(v::daemon::kSignInPolicyKey, v::daemon::kSignInScreenAccess) != 0u;
    };
    setup.services.keys = &keys;
    setup.services.log = &log;
    setup.protectors = &protectors;
    setup.log = &log;
    setup.pool = std::move(pool);
    setup.settings = &settings;
    setup.sessions = [&sessions] { return v::os::list_windows_sessions(sessions); };
    setup.session_bars = &session_bars;
    // The service signs in to no session itself: the epoch now is that of the session's user.
    setup.target_check = [&sessions](const v::security::WindowsTarget& target) {
        return v::os::check_windows_target(sessions, v::os::TargetGuard(target, true, v::system_clock()), true);
    };
    // The inventory: the machine's sources, with Safe Mode as the service itself tells it.
    v::inventory::ReportParts inventory;
    inventory.collect = [](const v::inventory::UpdateStatus& updates) {
        v::inventory::Sources sources = v::inventory::machine_sources();
        sources.safe_mode = [] {
            auto safe = v::safemode::is_safe_mode_boot(safe_mode);
            return safe && *safe;
        };
        return v::inventory::collect(updates, sources);
    };
    setup.steps.start_inventory =
        v::daemon::inventory_start(co_await boost::asio::this_coro::executor, std::move(inventory));
    // At most four changes wait for the loop; a fifth asker hears that the Host is busy.
    auto queue = v::async::channel<v::daemon::LocalRequest>(4);
    const auto status = v::daemon::starting_status(v::embedded::is_embedded());
    v::status::SessionPeers peers(sessions);
    const v::status::StatusContext context{status, std::move(queue.first), &sessions, &peers};
    const v::async::CancellationToken pipes = token.child();
    auto daemon = [&]() -> boost::asio::awaitable<v::Status> {
        v::Status ended = co_await v::daemon::run(status, std::move(queue.second), token, std::move(setup));
        pipes.cancel();
        co_return ended;
    };
    auto serve = [&]() -> boost::asio::awaitable<void> {
        if (v::embedded::is_embedded()) {
            v::platform::SystemdServiceManager services;
            co_await v::status::serve_embedded(context, pipes, log, v::status::installed_host_service_exists(services));
            co_return;
        }
        v::status::ServeRun run = [&]() {
            v::status::ServerSetup server;
            server.socket = v::status::status_socket(std::string(v::status::kStatusFolder), v::status::kHostStatusPipe);
            server.log = &log;
            return v::status::serve_socket(std::move(server), context, pipes);
        };
        co_await v::status::supervise(std::move(run), log, pipes);
    };
    co_return co_await (daemon() && serve());
}

// The exit status of the service roles: the service manager restarts a service that ends in error.
velmora::Result<int> run_service(velmora::main::ServiceKind kind) {
    static velmora::platform::JournalEventLog log;
    velmora::main::ServiceParts parts{log, {}, {}, [] { return velmora::os::require_local_system(); }, {}};
    if (kind == velmora::main::ServiceKind::host) {
        // Before anything else: what earlier boots left to delete at restart.
        velmora::os::work_through_reboot_list();
        parts.apply_current_names = [] {
            velmora::platform::SystemdServiceManager services;
            velmora::installer::ServiceControl control(services);
            velmora::registry::Store registry;
            velmora::installer::apply_current_names({control, registry, log});
        };
        parts.work = [](velmora::async::CancellationToken token, velmora::async::BlockingPool pool) {
            return velmora::main::run_installed_host(std::move(token), std::move(pool), host_daemon);
        };
    } else {
        parts.work = [](velmora::async::CancellationToken token, velmora::async::BlockingPool pool) {
            return velmora::maintenance::run(std::move(token), std::move(pool), log);
        };
    }
    return velmora::main::dispatch_service(kind, parts);
}

// The setup forms and the move: one set of machine facilities for the one operation.
struct SetupSystem {
    SetupSystem()
        : control(services), safe_mode(machine_safe_mode(registry, boot, shutdown, log)),
          machine(control, registry, log, safe_mode) {
        control.safe_mode_boot = [this] { return velmora::safemode::is_safe_mode_boot(safe_mode); };
        machine.state.keys = &keys;
        machine.embedded = velmora::embedded::configured() != nullptr;
    }
    velmora::platform::FileKeyStore keys;
    velmora::platform::JournalEventLog log;
    velmora::platform::SystemdServiceManager services;
    velmora::installer::ServiceControl control;
    const velmora::registry::Store registry;
    velmora::safemode::MachineBoot boot;
    velmora::os::LogindShutdown shutdown;
    velmora::safemode::System safe_mode;
    velmora::relocation::Machine machine;
};

velmora::Status run(const velmora::main::Invocation& invocation) {
    using velmora::main::Role;
    if (invocation.role == Role::PrepareInstall) return velmora::installer::prepare_install();
    if (invocation.role == Role::InstallService || invocation.role == Role::StopService ||
        invocation.role == Role::RemoveService) {
        SetupSystem system;
        velmora::installer::SetupRun setup{system.machine, {}};
        if (invocation.role == Role::InstallService)
            return velmora::main::report_setup_failure("installing the service",
                                                       velmora::installer::install_service(setup), system.log);
        const bool remove = invocation.role == Role::RemoveService;
        return velmora::main::report_setup_failure(
            remove ? "removing the service" : "stopping the service for an update",
            velmora::installer::remove_service(setup, remove), system.log);
    }
    if (invocation.role == Role::PurgeState) {
        velmora::platform::FileKeyStore keys;
        velmora::platform::JournalEventLog log;
        velmora::platform::SystemdServiceManager services;
        velmora::installer::ServiceControl control(services);
        velmora::state::Services state;
        state.keys = &keys;
        state.log = &log;
        return velmora::installer::purge_state({control, log, state, {}});
    }
    if (invocation.role == Role::Embedded) {
        static velmora::platform::JournalEventLog log;
        return velmora::main::run_embedded(STDIN_FILENO, {log, host_daemon, [] { return velmora::os::require_local_system(); }});
    }
    if (invocation.role == Role::StageEnrollmentFile || invocation.role == Role::StageEnrollmentName) {
        velmora::platform::FileKeyStore keys;
        velmora::platform::JournalEventLog log;
        velmora::state::Services services;
        services.keys = &keys;
        services.log = &log;
        // The setup program's path carries the enrolment token: it is handed on, never shown.
        return invocation.role == Role::StageEnrollmentFile
                   ? velmora::enrollment::stage_enrollment_file(invocation.value, services)
                   : velmora::enrollment::stage_enrollment_from_setup_name(invocation.value, services);
    }
    if (invocation.role == Role::RestoreWallpaper) {
        // Run as the signed-in user in that user's session: the record is in the user's volatile keys.
        velmora::registry::Store store;
        const char* display = std::getenv("DISPLAY");
        velmora::os::WallpaperSystem system{&store, [display] {
                                                return velmora::os::open_gnome_wallpaper(display ? display : "");
                                            }};
        // Nothing saved is no failure.
        auto restored = velmora::os::restore_wallpaper_after_session(system);
        if (!restored) return std::unexpected(std::move(restored.error()));
        return {};
    }
    if (invocation.role == Role::Worker || invocation.role == Role::EmbeddedWorker)
        return velmora::main::run_worker_role(invocation.value, invocation.role == Role::EmbeddedWorker);
    if (invocation.role == Role::CommandRunner) return velmora::main::run_command_runner_role(invocation.value);
    return velmora::fail(std::string(velmora::main::switch_name(invocation.role)) +
                         " is not available in this build of Velmora-Service");
}

}  // namespace

int main(int argc, char** argv) {
    // The form first: a command line that is none of them does nothing else.
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto invocation = velmora::main::parse_command_line(args);
    if (!invocation) {
        std::fputs(velmora::exit_report(invocation.error()).c_str(), stderr);
        return 1;
    }
    // Before any thread: the TPM library's own error lines stay out of the terminal and the journal.
    velmora::tpm::quiet_library_log();
    // So that a fault of any role is reported: the service's reports go to a folder of its own,
    // the Maintenance service's under its own program name.
    const bool maintenance = invocation->role == velmora::main::Role::MaintenanceService;
    velmora::platform::install_crash_reporting({maintenance ? "host-maintenance" : "host", "Velmora-Service",
                                                velmora::kProductVersion,
                                                velmora::state::crash_reports_dir(),
                                                velmora::platform::machine_report_queue()});
    // Xlib writes to its server with plain writev: a server that went away must show up as a
    // broken connection, not end the Host.
    ::signal(SIGPIPE, SIG_IGN);
    if (invocation->role == velmora::main::Role::Service ||
        invocation->role == velmora::main::Role::MaintenanceService) {
        auto code = run_service(invocation->role == velmora::main::Role::Service
                                    ? velmora::main::ServiceKind::host
                                    : velmora::main::ServiceKind::maintenance);
        if (code) return *code;
        std::fputs(velmora::exit_report(code.error()).c_str(), stderr);
        return 1;
    }
    if (invocation->role == velmora::main::Role::AdoptLegacy ||
        invocation->role == velmora::main::Role::AdoptLegacyFromMaintenance) {
        SetupSystem system;
        return velmora::relocation::adopt_legacy(system.machine,
                                                 invocation->role == velmora::main::Role::AdoptLegacyFromMaintenance);
    }
    velmora::Status result = run(*invocation);
    if (result) return 0;
    std::fputs(velmora::exit_report(result.error()).c_str(), stderr);
    return 1;
}
