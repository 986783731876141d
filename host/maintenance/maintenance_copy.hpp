#pragma once
// The Maintenance service's own program copy kept at the Host's version: the health record the
// Maintenance service writes about itself, and the journalled swap the Host service runs once
// an update of the Host has committed (maintenance-journal.dpapi), with its health wait,
// rollback and deferral, and its resume at the Host's next start, which always undoes an open
// swap. Everything here blocks its thread; the Host runs it on its blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/signature/publisher.hpp"
#include "engine/core/version.hpp"
#include "host/installer/services.hpp"
#include "host/state/maintenance_records.hpp"

namespace velmora::maintenance {

inline constexpr std::chrono::seconds kMaintenanceHealthLimit{75};
inline constexpr std::chrono::seconds kMaintenanceSteadyHealth{10};
inline constexpr std::chrono::milliseconds kMaintenanceHealthPoll{500};

inline constexpr std::string_view kSwapAlreadyStarted = "Maintenance swap already started";
inline constexpr std::string_view kSwapDeferredPrefix = "Maintenance service did not stop; swap deferred: ";
inline constexpr std::string_view kSwapRolledBackPrefix = "Maintenance update rolled back: ";
inline constexpr std::string_view kMaintenanceUnhealthy = "Maintenance service failed its version and health checks";

// What a swap runs against besides the storage. The clock and sleeps come with `control`.
struct SwapParts {
    os::InstallNames names = os::kCurrentNames;
    installer::ServiceControl* control = nullptr;
    audit::EventLog* log = nullptr;
    signature::PublisherCheck publisher;
    std::string version = std::string(kProductVersion);  // this program's own
};

// The Host service's own: systemd, the system's event log, this program's names and the
// built-in publisher check.
SwapParts host_swap_parts();

// What every step of a swap works on.
struct SwapContext {
    state::HostStorage storage;
    std::filesystem::path updates;  // the Updates folder with the staged copies
    SwapParts parts;
};

enum class SwapCopy { next, previous };

std::string_view swap_phase_name(SwapPhase phase);
bool is_final(SwapPhase phase);

// maintenance-health.dpapi with `version`, this process and the time now. No account check.
Status record_maintenance_health(const state::HostStorage& storage,
                                 std::string_view version = kProductVersion);

// Whether the Maintenance copy is to be brought to `own_version`: no hold, a Committed update
// journal for that version, no open swap nor a rolled-back one to it, and a Maintenance
// service that reported an older version or none. A malformed manifest or version fails.
Result<bool> maintenance_refresh_due(std::string_view own_version, const std::optional<update::Transaction>& journal,
                                     const std::optional<MaintenanceHealth>& health,
                                     const std::optional<MaintenanceSwap>& swap, bool hold_exists);

// Stages both copies and swaps the Maintenance program for the installed service program of the
// committed update: true once committed, false when nothing was due.
Result<bool> refresh_maintenance_copy(const state::HostStorage& storage, const SwapParts& parts);
// Rolls back a swap that a previous run of the Host left open; nothing without one.
Status resume_maintenance_swap(const state::HostStorage& storage, const SwapParts& parts);

// The steps. A swap in phase Prepared is run to Committed, Deferred, RolledBack or Superseded.
Status run_maintenance_swap(const SwapContext& context, MaintenanceSwap& swap);
Status roll_back_maintenance_swap(const SwapContext& context, MaintenanceSwap& swap);
Status place_maintenance_copy(const SwapContext& context, SwapCopy which, const MaintenanceSwap& swap);
// Starts the service unless it runs, then waits up to 75 s for 10 s of unbroken health: running,
// and, with `expected`, a health record of that version from the running process, written
// since the wait began.
Status await_maintenance_health(const SwapContext& context, std::optional<std::string_view> expected);
Status save_swap_journal(const SwapContext& context, const MaintenanceSwap& swap);
Result<std::string> installed_maintenance_hash(const os::InstallNames& names);
std::filesystem::path staged_maintenance_path(const std::filesystem::path& folder, const os::InstallNames& names,
                                              SwapCopy which);
// Deletes the staged copies of a final swap, then writes "Host maintenance self-update <phase>:
// <version>". Never fails.
void finish_maintenance_swap(const SwapParts& parts, const std::filesystem::path& updates,
                             const MaintenanceSwap& swap);

}  // namespace velmora::maintenance
