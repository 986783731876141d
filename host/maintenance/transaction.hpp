#pragma once
// The update transaction: the Host's two program files replaced while the Host
// service is stopped, each step recorded in update-journal.dpapi first, so that
// a failure or a crash ends with the new version proved healthy (Committed) or
// the previous files back and the previous version proved healthy (RolledBack).
// Everything here blocks its thread; the Maintenance service runs it on its
// blocking pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/signature/publisher.hpp"
#include "host/installer/services.hpp"
#include "host/relocation/lock.hpp"
#include "host/state/update_records.hpp"

namespace velmora::maintenance {

inline constexpr std::chrono::seconds kHostStopLimit{45};
inline constexpr std::chrono::seconds kHealthLimit{75};
inline constexpr std::chrono::seconds kSteadyHealth{20};
inline constexpr std::uint64_t kFreshHealthSeconds = 12;

inline constexpr std::string_view kAlreadyStarted = "Update transaction already started";
inline constexpr std::string_view kHostDidNotStop = "Host did not stop; files were not replaced";
inline constexpr std::string_view kHostUnhealthy = "Host failed its version, state and service health checks";
inline constexpr std::string_view kRecoveryIncomplete = "Update recovery remains incomplete";
inline constexpr std::string_view kRolledBackPrefix = "Host update rolled back: ";

// What a transaction works on. The service manager, clock and sleeps come with `control`.
struct UpdateContext {
    state::HostStorage storage;
    std::filesystem::path updates;       // the Updates folder with the staged copies
    std::filesystem::path installation;  // the installation folder with the two programs
    os::InstallNames names = os::kCurrentNames;
    installer::ServiceControl* control = nullptr;
    audit::EventLog* log = nullptr;
    signature::PublisherCheck publisher;
};

// What the recovery at start needs beyond the context: the relocation lock's place and
// whether a move of the installation is in progress.
struct RecoveryParts {
    relocation::LockPlace lock;
    std::function<bool()> move_in_progress;
};

std::string_view phase_name(update::TransactionPhase phase);

Status save_update_journal(const UpdateContext& context, const update::Transaction& transaction);
// Stops the Host service and waits, within kHostStopLimit, until it and its process have ended
// with all of its threads and its program can be written (a program another process keeps
// running is left for the placement to find); a Host that is starting is first given that time
// to run.
Status await_host_stopped(const UpdateContext& context);
Status await_host_health(const UpdateContext& context, std::string_view version, std::string_view nonce);
Status place_update_file(const UpdateContext& context, std::size_t index, bool previous,
                         const update::Transaction& transaction);
// Ledger, then the kept copies and the hold removed, then the event "Host automatic update
// <phase>: <version>".
Status close_update_transaction(const UpdateContext& context, const update::Transaction& transaction);
// Runs a transaction in phase Prepared to its end: success once Committed and closed. A
// journal that cannot be saved does not keep the rollback from putting the previous files back
// and starting the Host; a transaction that so ended (Committed or RolledBack) whose last save
// or close failed is handed to `unfinished`, for finish_update_transaction at a later tick.
Status run_update_transaction(const UpdateContext& context, update::Transaction transaction,
                              std::optional<update::Transaction>* unfinished = nullptr);
// Saves the journal of a transaction in a final phase, then closes it.
Status finish_update_transaction(const UpdateContext& context, const update::Transaction& transaction);
// The rollback steps alone; nothing for a transaction in a final phase.
Status roll_back_update(const UpdateContext& context, update::Transaction& transaction);
// Finishes or undoes what the journal holds, under the relocation lock (busy: nothing done).
Status recover_update_transaction(const UpdateContext& context, const RecoveryParts& parts);
// The same with the lock already held by the caller; a transaction it ended but could not
// save or close goes to `unfinished` as a run's does.
Status recover_update_transaction_locked(const UpdateContext& context,
                                         std::optional<update::Transaction>* unfinished = nullptr);

}  // namespace velmora::maintenance
