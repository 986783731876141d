#pragma once
// One restart into Safe Mode with Networking, asked by a technician: the
// request, its resume after the next start of the service, and the watcher
// that undoes a request whose restart never came.
//
// Linux has no Safe Mode with Networking. The boot configuration tool is our
// stand-in in the System folder; it sets the safe boot only where a
// boot-loader hook adds velmora.safeboot=network to the next boot, and exits
// 1 otherwise, so that a request on a machine without the hook fails with
// "Windows refused to start in safe mode next time (bcdedit exit 1)" and is
// undone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "host/embedded/config.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/storage.hpp"
#include "platform/power/shutdown.hpp"
#include "platform/registry/store.hpp"

namespace velmora::safemode {

inline constexpr std::string_view kNetworkKey = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network";
inline constexpr std::string_view kOptionKey = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option";
inline constexpr std::uint64_t kRequestWindowSeconds = 900;
inline constexpr std::uint64_t kBootToleranceSeconds = 120;
inline constexpr std::chrono::seconds kRestartGrace{20};
inline constexpr std::string_view kRestartNotice =
    "Velmora: your technician is restarting this PC once in Safe Mode with Networking and will reconnect "
    "automatically. Please save your work. Applications with unsaved work will not be forced closed. The next "
    "restart is normal.";

// How the machine booted: the kernel command line and the time since boot.
class BootSource {
public:
    virtual ~BootSource() = default;
    virtual std::string kernel_command_line() = 0;
    virtual std::int64_t seconds_since_boot() = 0;
};
// /proc/cmdline and CLOCK_BOOTTIME.
class MachineBoot final : public BootSource {
public:
    std::string kernel_command_line() override;
    std::int64_t seconds_since_boot() override;
};

// What the operations stand on; the service fills it once.
struct System {
    const registry::Store* registry = nullptr;
    BootSource* boot = nullptr;
    const Clock* clock = nullptr;
    os::Shutdown* shutdown = nullptr;
    audit::EventLog* log = nullptr;
    std::string service_name = "VelmoraHost";  // from the installation's names
    bool embedded = embedded::configured() != nullptr;
    std::chrono::milliseconds tool_limit{30000};
    std::chrono::milliseconds tool_poll{50};
};

struct SafeModeRequest {
    std::string session_id;
    std::string technician;
};

struct SafeModeResume {
    enum class Kind { started_as_requested, unrequested_safe_mode, waiting, abandoned, nothing_pending };
    Kind kind = Kind::nothing_pending;
    std::uint64_t deadline = 0;  // for waiting
    friend bool operator==(const SafeModeResume&, const SafeModeResume&) = default;
};

struct ToolResult {
    std::int32_t exit_code = 0;
    std::string output;
};

Status check_service_name(std::string_view name);
Result<bool> is_safe_mode_boot(System& system);
Status write_entry(System& system, std::string_view name);
Status remove_entry(System& system, std::string_view name);
Result<bool> read_entry(System& system, std::string_view name);
Status register_host_service(System& system);
Status clear_setup(System& system, bool turn_off_safe_boot);

Result<ToolResult> run_bcdedit(System& system, const std::vector<std::string>& arguments);
// Whether the tool's "/enum" output has a "safeboot" element.
bool output_has_safe_boot(std::string_view output);
Result<bool> safe_boot_set(System& system);
Status turn_off_safe_boot(System& system);

Status request_restart(System& system, const state::HostStorage& storage, const SafeModeRequest& request);
Result<SafeModeResume> resume_after_restart(System& system, const state::HostStorage& storage);
// resume_after_restart as a blocking job, its result unchanged; `system` outlives the job.
async::JoinHandle<Result<SafeModeResume>> settle_marker_blocking(const async::BlockingPool& pool, System& system,
                                                                 state::HostStorage storage);
// Runs until the request is settled; `sleep` waits the time given (the caller's
// thread or timer). Runs the resumes itself, so its caller runs it on a thread of its own.
void watch_requested_restart(System& system, const state::HostStorage& storage, std::uint64_t deadline,
                             const std::function<void(std::chrono::seconds)>& sleep);
// The daemon start's resume: resume_after_restart, and for a request still in its window the
// watcher, handed to `run_detached` as a job of its own (the service gives it a thread it
// never waits for); `system` outlives that job.
Status resume_at_daemon_start(System& system, const state::HostStorage& storage,
                              const std::function<void(std::function<void()>)>& run_detached,
                              std::function<void(std::chrono::seconds)> sleep);
void log(System& system, std::string_view text);

}  // namespace velmora::safemode
