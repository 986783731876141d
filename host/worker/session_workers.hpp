#pragma once
// A support session's desktop in the service, `SessionWorkers`: the session
// engine's `HostDesktop` served by the session's workers. Each operation is
// checked against the session's permissions and its Windows session, then
// sent to the main worker (the screen, input, sound), to the signed-in user's
// worker (clipboard, files, tools and the user's management of an elevated
// session), or done by the service itself (flushing the DNS cache, restarts,
// the service's management). Also the pure decisions it applies: which
// commands the permissions allow, where each one runs, and how the service's
// cleanup scan takes in the user's half.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/manage/list.hpp"
#include "engine/manage/request.hpp"
#include "engine/security/grant.hpp"
#include "engine/session/command.hpp"
#include "engine/session/host_desktop.hpp"
#include "engine/tools/run_tool.hpp"
#include "host/manage/dispatch.hpp"
#include "host/os/windows_target.hpp"
#include "host/power/power_actions.hpp"
#include "host/safemode/safemode.hpp"
#include "host/state/storage.hpp"
#include "host/worker/start.hpp"
#include "host/worker/user_worker.hpp"
#include "platform/power/shutdown.hpp"

namespace velmora::worker {

inline constexpr std::string_view kToolRefused = "This session's permissions do not allow that tool";
inline constexpr std::string_view kCommandRefused = "This session's permissions do not allow that";

// Where a command runs.
enum class Place : std::uint8_t {
    main_worker,
    user_worker,
    service,       // flushDns, reboot, rebootSafeMode, and management requests of the service
    service_then_user_worker,  // the cleanup scan: the service's half, then the user's
};

// Nothing for a command the permission bits allow, else the refusal: runTool needs view and
// control, and 0x40 for diskCleanup, powerShellAdmin, commandPromptAdmin and registryEditor;
// reboot needs view, control and 0x40 or 0x100; rebootSafeMode and manage need 0x43;
// displayModes and resolution need view and control. The rest is not checked here.
Status command_permitted(const session::Command& command, std::uint32_t permissions);

// Where an allowed command runs. With `system_main` (the main worker runs as SYSTEM) the
// signed-in user's own work goes to the user's worker; the input commands stay with the main
// worker, which shows the screen.
Place command_place(const session::Command& command, bool system_main);

// Sound goes to the user's worker only when the main worker runs as SYSTEM and the user's
// worker already runs: asking for sound never starts it.
inline bool sound_to_user_worker(bool system_main, bool user_worker_running) noexcept {
    return system_main && user_worker_running;
}

// The cleanup scan's answer: the service's result with the user's targets appended to its
// "targets" (a result without that array stays as it is); when the user's half failed, the
// two user targets as unavailable with that error's own message.
json::Value merge_cleanup_scan(json::Value service_result, const Result<json::Value>& user_result);

inline constexpr std::string_view kEncoderLabel = "DXGI or GDI / H.264 or JPEG";
inline constexpr std::chrono::seconds kRebootGrace = power::kTechnicianGrace;
inline constexpr std::string_view kRebootNotice = power::kTechnicianNotice;
// The desktop of a session whose workers were stopped.
inline constexpr std::string_view kWorkersStopped = "Desktop channel unavailable";

// A management request run by the service for a session.
using ServiceManage = std::function<Result<json::Value>(manage::ManageState&, const manage::Request&)>;

// What every session's desktop stands on. The daemon fills it once; it outlives its sessions.
// All of it is needed, except `safe_mode`: without it no Safe Mode restart is offered or made.
struct SessionGround {
    // The user's worker's start; its `sessions` also answers the target checks.
    StartEnvironment start;
    async::BlockingPool blocking;
    os::Shutdown* shutdown = nullptr;       // reboot
    safemode::System* safe_mode = nullptr;  // rebootSafeMode; its `embedded` says whether it is offered
    state::Services storage;                // the Host storage the Safe Mode request is kept in
    // The Safe Mode watcher's thread, never waited for, and its sleep.
    std::function<void(std::function<void()>)> run_detached;
    std::function<void(std::chrono::seconds)> sleep;
    ServiceManage run_in_service = manage::dispatch_service_request;
    tools::ToolSettings tool_settings;
    const Clock* clock = &system_clock();   // the target checks and the user's failure memory
};

// One session's start: what the daemon knows of it as it opens its workers.
struct SessionStart {
    security::WindowsTarget target;
    std::string session_id;
    std::string technician;
    std::uint32_t permissions = 0;
    // Filled by `open_session_workers`: the user's worker when it started beside the main one,
    // else the text of its last failed start; the note on it, and how long the start took.
    std::optional<Worker> user;
    std::optional<std::string> user_failure;
    std::optional<std::string> ready_note;
    std::chrono::steady_clock::duration ready_after{};
    bool safe_mode = false;  // Windows runs in Safe Mode
    // One start of the user's worker; none: `worker::start` for the session's user.
    StartUserWorker start_user;
};

class SessionWorkers;

// The notes on the user's worker in the session's start: a second attempt that worked, and two
// that failed (the first attempt's error, then the second's).
inline constexpr std::string_view kUserWorkerSecondStart =
    "the user's worker started on a second attempt, on its own, after: ";
inline constexpr std::string_view kUserWorkerGivenUp =
    "the user's worker did not start (clipboard, files and tools as the user are unavailable until it does): ";
inline constexpr std::string_view kUserWorkerOnItsOwn = "; on its own: ";

// The daemon's start of a session's workers: the main worker (as root where the session needs
// it) and, where the session may have one, the user's worker beside it, tried once more on its
// own after the main worker is up when that first start failed. The main worker's failure is
// the start's, with nothing left running; the user's worker's only goes into the record's note
// and failure memory. The channels run on the caller's executor.
boost::asio::awaitable<Result<std::shared_ptr<SessionWorkers>>> open_session_workers(const SessionGround& ground,
                                                                                    SessionStart start);

// Called from the tasks of the service's one runtime thread, several at once;
// `stop` once, when the session has ended. Every operation on a stopped record
// fails with "Desktop channel unavailable".
class SessionWorkers final : public session::HostDesktop {
public:
    SessionWorkers(const SessionGround& ground, Worker main, SessionStart start);

    // "workers ready in 0.4 s", with the daemon's note on the user's worker.
    std::string describe_start() const;
    // Ends the user's worker, if one runs, then the main worker, each within about 6 s.
    boost::asio::awaitable<void> stop();
    bool system_main() const noexcept { return system_main_; }
    bool user_worker_running() const noexcept { return user_.running(); }

    std::string encoder_label() const override { return std::string(kEncoderLabel); }
    bool offers_command_key() const override { return false; }
    bool sound_available() const override { return true; }
    // To the user's worker when it already runs in an elevated session, else to the main one.
    boost::asio::awaitable<Result<session::SoundTake>> take_sound(std::uint32_t wait_ms, std::uint32_t on) override;
    // To the user's worker (started when needed) in an elevated session, else to the main one.
    boost::asio::awaitable<Result<session::DataAnswer>> request_with_data(session::Command command) override;
    bool file_browser() const override { return true; }
    bool clipboard_formats() const override { return true; }
    std::vector<std::string> host_actions() const override { return {"restart", "sas"}; }
    std::uint32_t tool_mask() const override;
    bool can_reboot() const override { return true; }
    bool can_restart_safe_mode() const override;
    bool in_safe_mode() const override { return safe_mode_; }
    bool can_restart_user() const override { return false; }
    std::optional<std::string> ready_reason() const override { return std::nullopt; }
    bool can_manage() const override { return true; }
    bool can_use_privacy_screen() const override { return system_main_; }
    bool can_annotate() const override { return (permissions_ & 0x02) != 0; }
    bool annotate_needs_view_only() const override { return false; }
    bool requires_layout_ack() const override { return false; }
    bool can_change_resolution() const override { return (permissions_ & 0x02) != 0; }
    std::vector<desktop::Screen> screens() const override;
    boost::asio::awaitable<Result<std::optional<session::Bytes>>> snapshot(std::uint64_t screen) override;
    boost::asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen,
                                                                 capture::CaptureRequest request) override;
    // The permission gate, then the worker or the service that runs the command.
    boost::asio::awaitable<Result<json::Value>> request(session::Command command, std::uint64_t screen) override;
    // The main worker, also once the Windows session has ended.
    boost::asio::awaitable<Status> release_input() override;

private:
    boost::asio::awaitable<Status> check_target();
    // Target checks before and after `op`; a failure after replaces its answer.
    template <class T>
    boost::asio::awaitable<Result<T>> checked_around(boost::asio::awaitable<Result<T>> op);
    const ipc::Channels* main_channels() const;
    boost::asio::awaitable<Result<const ipc::Channels*>> user_channels();
    boost::asio::awaitable<Result<json::Value>> run_in_service(session::Command command);
    boost::asio::awaitable<Result<json::Value>> manage_in_service(manage::Request request);
    boost::asio::awaitable<Result<json::Value>> restart_in_safe_mode();

    const SessionGround& ground_;
    const security::WindowsTarget target_;
    const std::string session_id_;
    const std::string technician_;
    const std::uint32_t permissions_;
    const bool system_main_;
    const bool safe_mode_;
    const std::optional<std::string> ready_note_;
    const std::chrono::steady_clock::duration ready_after_;
    std::optional<Worker> main_;
    os::TargetGuard target_check_;
    // Shared with the management jobs, which may outlive an abandoned request.
    std::shared_ptr<manage::ManageState> manage_state_;
    UserWorkerCell user_;
};

}  // namespace velmora::worker
