#include "host/maintenance/transaction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"
#include "host/maintenance/hold.hpp"
#include "host/maintenance/placement.hpp"
#include "platform/os/process.hpp"

namespace velmora::maintenance {

namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using update::Transaction;
using update::TransactionPhase;

bool is_final(TransactionPhase phase) {
    return phase == TransactionPhase::Committed || phase == TransactionPhase::RolledBack;
}

Result<platform::ServiceStatus> host_status(const UpdateContext& context) {
    auto status = context.control->services.query_status(context.names.host_service);
    if (!status) return fail(std::move(status.error()));
    const auto state = static_cast<std::uint32_t>(status->state);
    if (state < 1 || state > 7) return fail("The Host service reports an unknown state " + std::to_string(state));
    return *status;
}

std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// One run of the steps: the transaction, and whether the journal on disk holds its phase.
struct Steps {
    const UpdateContext& context;
    Transaction& t;
    bool recorded = false;

    Status save(TransactionPhase phase) {
        t.phase = phase;
        auto saved = save_update_journal(context, t);
        recorded = static_cast<bool>(saved);
        return saved;
    }
};

// A Host left stopped leaves the PC out of reach, whatever else failed: it is started again
// unless it runs (a failure to start is the failure already being reported).
void start_host_unless_running(const UpdateContext& context) {
    auto status = host_status(context);
    if (status && status->state == ServiceState::stopped)
        (void)context.control->services.start(context.names.host_service);
}

// Rollback steps 1 to 5. A journal that cannot be saved (a full disk) stops none of them:
// putting the previous copies back is repeatable, and the Host must run again, so a step that
// fails starts a Host it left stopped before its error is returned. The
// transaction is RolledBack once the previous version proved healthy, also when that phase
// could not be saved; the result is the first failure, a failed save included.
Status roll_back(Steps& run) {
    Status result = run.save(TransactionPhase::RollingBack);
    if (auto s = await_host_stopped(run.context); !s) {
        start_host_unless_running(run.context);
        return s;
    }
    for (std::size_t index = 0; index < 2; ++index) {
        if (auto s = place_update_file(run.context, index, true, run.t); !s) {
            start_host_unless_running(run.context);
            return s;
        }
    }
    if (auto s = await_host_health(run.context, run.t.previous_version, run.t.nonce); !s) {
        start_host_unless_running(run.context);
        return s;
    }
    if (auto s = run.save(TransactionPhase::RolledBack); !s) return s;
    return result;
}

// Steps 3 to 8 of a run from Prepared: success once Committed is saved, else the error that
// starts the rollback.
Status apply(Steps& run) {
    if (auto s = await_host_stopped(run.context); !s) return s;
    if (auto s = run.save(TransactionPhase::Applying); !s) return s;
    for (std::size_t index = 0; index < 2; ++index) {
        if (auto s = place_update_file(run.context, index, false, run.t); !s) {
            run.t.retry_after_unlock = is_locked_file_error(s.error());
            return s;
        }
    }
    if (auto s = run.save(TransactionPhase::Verifying); !s) return s;
    if (auto s = await_host_health(run.context, run.t.manifest.version, run.t.nonce); !s) return s;
    return run.save(TransactionPhase::Committed);
}

// The end of a transaction that reached a final phase: its journal saved once more when the
// last save failed, then the close. What fails is handed to `unfinished` to be written later.
Status end(Steps& run, std::optional<Transaction>* unfinished) {
    Status ended = run.recorded ? Status{} : save_update_journal(run.context, run.t);
    if (ended) ended = close_update_transaction(run.context, run.t);
    if (!ended && unfinished) *unfinished = run.t;
    return ended;
}

}  // namespace

std::string_view phase_name(TransactionPhase phase) {
    return json_enum_names(std::type_identity<TransactionPhase>{})[static_cast<std::size_t>(phase)];
}

Status save_update_journal(const UpdateContext& context, const Transaction& transaction) {
    return state::write_update_journal(context.storage, transaction);
}

Status await_host_stopped(const UpdateContext& context) {
    auto& control = *context.control;
    const auto deadline = control.clock.steady_now() + kHostStopLimit;
    auto status = host_status(context);
    if (!status) return fail(std::move(status.error()));
    // A Host caught starting cannot take the stop until it runs, which a crashing new Host
    // started again keeps doing; it is given the stop's time to run, or to end on its own.
    while (status->state == ServiceState::start_pending && control.clock.steady_now() < deadline) {
        control.sleep(std::chrono::milliseconds(200));
        status = host_status(context);
        if (!status) return fail(std::move(status.error()));
    }
    // A service reports itself stopped before its process has ended, and a program that still
    // runs cannot be replaced: the end of the process that ran is awaited too, all of its threads
    // (a first thread that has ended is not the end), and then its program free to be written.
    std::optional<os::ProcessWatch> process;
    if (status->state != ServiceState::stopped) {
        if (status->process_id != 0)
            process.emplace(status->process_id, os::process_start_time(status->process_id));
        if (auto sent = control.services.stop(context.names.host_service); !sent) return sent;
    }
    const auto program_free = [&] {
        if (context.installation.empty()) return true;
        const Fd probe(::open((context.installation / context.names.service_program).c_str(),
                              O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        return probe || errno != ETXTBSY;
    };
    for (;;) {
        status = host_status(context);
        if (!status) return fail(std::move(status.error()));
        const bool ended = status->state == ServiceState::stopped && (!process || process->ended());
        if (ended && (!process || program_free())) return {};
        if (control.clock.steady_now() >= deadline) {
            // Another process running the program is the placement's to report, as a file in use.
            if (ended) return {};
            return fail(std::string(kHostDidNotStop));
        }
        control.sleep(std::chrono::milliseconds(200));
    }
}

Status await_host_health(const UpdateContext& context, std::string_view version, std::string_view nonce) {
    auto& control = *context.control;
    // Only a record written from now on counts.
    if (auto removed = state::remove_state_file(context.storage, state::kUpdateHealthFile); !removed) return removed;
    auto status = host_status(context);
    if (!status) return fail(std::move(status.error()));
    if (status->state != ServiceState::running) {
        // A Host still starting when it was looked at may run by the time it is asked to start.
        if (auto started = platform::start_unless_running(control.services, context.names.host_service); !started)
            return started;
    }
    const auto deadline = control.clock.steady_now() + kHealthLimit;
    std::optional<std::chrono::steady_clock::time_point> steady_since;
    std::uint32_t steady_pid = 0;
    for (;;) {
        if (control.clock.steady_now() >= deadline) return fail(std::string(kHostUnhealthy));
        status = host_status(context);
        if (!status) return fail(std::move(status.error()));
        const bool running = status->state == ServiceState::running;
        auto record = state::read_update_health(context.storage);
        if (!record) return fail(std::move(record.error()));
        if (*record) {
            const auto& health = **record;
            const std::int64_t now = unix_seconds(control.clock);
            // A clock before 1970 counts as fresh.
            const bool fresh = now < 0 || static_cast<std::uint64_t>(now) <= health.checked + kFreshHealthSeconds;
            const bool healthy = running && health.pid == status->process_id && health.version == version &&
                                 health.hold && *health.hold == nonce && fresh;
            if (healthy) {
                if (!steady_since || steady_pid != status->process_id) {
                    steady_since = control.clock.steady_now();
                    steady_pid = status->process_id;
                }
                if (control.clock.steady_now() - *steady_since >= kSteadyHealth) return {};
            } else {
                steady_since.reset();
            }
        }
        control.sleep(std::chrono::milliseconds(500));
    }
}

Status place_update_file(const UpdateContext& context, std::size_t index, bool previous, const Transaction& t) {
    if (auto checked = state::verify_storage_security(context.updates, true, false); !checked) return checked;
    const auto source = staged_file_path(context.updates, context.names, index, previous);
    const auto& expected = previous ? t.previous[index] : t.manifest.files[index];
    auto bytes = read_update_executable(source, true, expected, context.publisher);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto checked = state::verify_storage_security(context.installation, true, true); !checked) return checked;
    const std::string_view name = index == 0 ? context.names.service_program : context.names.status_program;
    const fs::path target = context.installation / name;
    // A copy a crash left half placed goes, whether or not this file still needs writing.
    if (auto removed = remove_pending_copies(context.installation, name); !removed) return removed;
    // The file the update replaced goes back from what was kept of it, without a byte written or
    // a new name made, so a full disk cannot keep the previous version out; what is in place
    // already (a repeat) is left.
    if (previous) return put_program_back(context.installation, name, *bytes, source, context.publisher);
    // Already in place (a repeat after a crash): nothing to write. A failed read just means it is not.
    auto installed = read_update_executable(target, false, std::nullopt, context.publisher);
    if (installed && *installed == *bytes) return {};
    if (installed && update::verify_artifact(*installed, t.previous[index])) {
        if (auto kept = keep_installed_copy(context.installation, name); !kept) return kept;
    }
    // The program first: until its signature follows, the installed copy fails its publisher
    // check, so a repeat after a crash writes both again.
    if (auto written = write_program_file(context.installation, name, *bytes); !written) return written;
    return place_signature(source, target, SignatureWrite::renamed);
}

Status close_update_transaction(const UpdateContext& context, const Transaction& t) {
    if (!is_final(t.phase)) return fail(std::string(kRecoveryIncomplete));
    auto ledger = read_ledger(context.storage);
    if (!ledger) return fail(std::move(ledger.error()));
    auto closed = ledger_after_close(std::move(*ledger), t);
    if (!closed) return fail(std::move(closed.error()));
    if (auto written = state::write_update_ledger(context.storage, *closed); !written) return written;
    // What was kept to be put back has no use once the transaction is over.
    for (const std::string_view name : {context.names.service_program, context.names.status_program})
        (void)remove_kept_copies(context.installation, name);
    if (auto removed = state::remove_state_file(context.storage, state::kUpdateHoldFile); !removed) return removed;
    return audit::report_event(*context.log, "Host automatic update " + std::string(phase_name(t.phase)) + ": " +
                                                 t.manifest.version);
}

Status run_update_transaction(const UpdateContext& context, Transaction t, std::optional<Transaction>* unfinished) {
    Steps run{context, t};
    Status result;
    if (t.phase != TransactionPhase::Prepared) {
        result = fail(std::string(kAlreadyStarted));
        run.recorded = true;
    } else {
        // Nothing has changed yet when the first save fails: nothing to undo or close.
        if (auto first = run.save(TransactionPhase::Prepared); !first) return first;
        result = apply(run);
        if (!result) {
            const Error cause = result.error();
            auto undone = roll_back(run);
            result = is_final(t.phase) ? fail(std::string(kRolledBackPrefix) + cause.chain()) : undone;
        }
    }
    if (is_final(t.phase)) {
        if (auto ended = end(run, unfinished); !ended) return ended;
    }
    return result;
}

Status finish_update_transaction(const UpdateContext& context, const Transaction& transaction) {
    if (auto saved = save_update_journal(context, transaction); !saved) return saved;
    return close_update_transaction(context, transaction);
}

Status roll_back_update(const UpdateContext& context, Transaction& t) {
    if (is_final(t.phase)) return {};
    Steps run{context, t};
    return roll_back(run);
}

Status recover_update_transaction_locked(const UpdateContext& context, std::optional<Transaction>* unfinished) {
    auto journal = state::read_update_journal(context.storage);
    if (!journal) return fail(std::move(journal.error()));
    if (!*journal) return state::remove_state_file(context.storage, state::kUpdateHoldFile);
    Transaction t = std::move(**journal);
    if (auto valid = t.manifest.validate(); !valid) return valid;
    Steps run{context, t, true};
    if (!is_final(t.phase)) {
        // The restarted Host must echo the nonce the health wait expects.
        if (auto held = state::write_update_hold(context.storage.services, context.storage.dir, t.nonce, false); !held)
            return held;
        auto undone = roll_back(run);
        if (!is_final(t.phase)) return undone;
    }
    return end(run, unfinished);
}

Status recover_update_transaction(const UpdateContext& context, const RecoveryParts& parts) {
    auto lock = relocation::acquire_lock(std::chrono::nanoseconds(0), parts.lock);
    if (!lock) return fail(std::move(lock.error()));
    if (!*lock) return {};
    if (parts.move_in_progress && parts.move_in_progress()) return {};
    return recover_update_transaction_locked(context);
}

}  // namespace velmora::maintenance
