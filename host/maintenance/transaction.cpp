#include "host/maintenance/transaction.hpp"

#include "host/maintenance/hold.hpp"
#include "host/maintenance/placement.hpp"
#include "platform/os/process.hpp"

namespace velmora::maintenance {

namespace {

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

// Rollback steps 1 to 5 after `cause`: the transaction ends RolledBack, or the failing step's error.
Status roll_back(const UpdateContext& context, Transaction& t) {
    t.phase = TransactionPhase::RollingBack;
    if (auto s = save_update_journal(context, t); !s) return s;
    if (auto s = await_host_stopped(context); !s) return s;
    for (std::size_t index = 0; index < 2; ++index) {
        if (auto s = place_update_file(context, index, true, t); !s) return s;
    }
    if (auto s = await_host_health(context, t.previous_version, t.nonce); !s) return s;
    t.phase = TransactionPhase::RolledBack;
    return save_update_journal(context, t);
}

// Steps 3 to 8 of a run from Prepared: success once Committed is saved, else the error that
// starts the rollback.
Status apply(const UpdateContext& context, Transaction& t) {
    if (auto s = await_host_stopped(context); !s) return s;
    t.phase = TransactionPhase::Applying;
    if (auto s = save_update_journal(context, t); !s) return s;
    for (std::size_t index = 0; index < 2; ++index) {
        if (auto s = place_update_file(context, index, false, t); !s) {
            t.retry_after_unlock = is_locked_file_error(s.error());
            return s;
        }
    }
    t.phase = TransactionPhase::Verifying;
    if (auto s = save_update_journal(context, t); !s) return s;
    if (auto s = await_host_health(context, t.manifest.version, t.nonce); !s) return s;
    t.phase = TransactionPhase::Committed;
    return save_update_journal(context, t);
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
    // runs cannot be replaced: the end of the process that ran is awaited too.
    std::uint32_t process = 0;
    std::optional<std::uint64_t> started;
    if (status->state != ServiceState::stopped) {
        process = status->process_id;
        if (process != 0) started = os::process_start_time(process);
        if (auto sent = control.services.stop(context.names.host_service); !sent) return sent;
    }
    for (;;) {
        status = host_status(context);
        if (!status) return fail(std::move(status.error()));
        if (status->state == ServiceState::stopped && (process == 0 || !os::process_is_running(process, started)))
            return {};
        if (control.clock.steady_now() >= deadline) return fail(std::string(kHostDidNotStop));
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
        if (auto started = control.services.start(context.names.host_service); !started) return started;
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
    // Already in place (a repeat after a crash): nothing to write. A failed read just means it is not.
    auto installed = read_update_executable(context.installation / name, false, expected, context.publisher);
    if (installed && *installed == *bytes) return {};
    // The program first: until its signature follows, the installed copy fails its publisher
    // check, so a repeat after a crash writes both again.
    if (auto written = write_program_file(context.installation, name, *bytes); !written) return written;
    return place_signature(source, context.installation / name, SignatureWrite::renamed);
}

Status close_update_transaction(const UpdateContext& context, const Transaction& t) {
    if (!is_final(t.phase)) return fail(std::string(kRecoveryIncomplete));
    auto ledger = read_ledger(context.storage);
    if (!ledger) return fail(std::move(ledger.error()));
    auto closed = ledger_after_close(std::move(*ledger), t);
    if (!closed) return fail(std::move(closed.error()));
    if (auto written = state::write_update_ledger(context.storage, *closed); !written) return written;
    if (auto removed = state::remove_state_file(context.storage, state::kUpdateHoldFile); !removed) return removed;
    return audit::report_event(*context.log, "Host automatic update " + std::string(phase_name(t.phase)) + ": " +
                                                 t.manifest.version);
}

Status run_update_transaction(const UpdateContext& context, Transaction t) {
    Status result;
    if (t.phase != TransactionPhase::Prepared) {
        result = fail(std::string(kAlreadyStarted));
    } else {
        // Nothing has changed yet when the first save fails: nothing to undo or close.
        if (auto first = save_update_journal(context, t); !first) return first;
        result = apply(context, t);
        if (!result) {
            const Error cause = result.error();
            auto undone = roll_back(context, t);
            result = undone ? fail(std::string(kRolledBackPrefix) + cause.chain()) : undone;
        }
    }
    if (is_final(t.phase)) {
        if (auto closed = close_update_transaction(context, t); !closed) return closed;
    }
    return result;
}

Status roll_back_update(const UpdateContext& context, Transaction& t) {
    if (is_final(t.phase)) return {};
    return roll_back(context, t);
}

Status recover_update_transaction_locked(const UpdateContext& context) {
    auto journal = state::read_update_journal(context.storage);
    if (!journal) return fail(std::move(journal.error()));
    if (!*journal) return state::remove_state_file(context.storage, state::kUpdateHoldFile);
    Transaction t = std::move(**journal);
    if (auto valid = t.manifest.validate(); !valid) return valid;
    if (!is_final(t.phase)) {
        // The restarted Host must echo the nonce the health wait expects.
        if (auto held = state::write_update_hold(context.storage.services, context.storage.dir, t.nonce, false); !held)
            return held;
        if (auto undone = roll_back_update(context, t); !undone) return undone;
    }
    return close_update_transaction(context, t);
}

Status recover_update_transaction(const UpdateContext& context, const RecoveryParts& parts) {
    auto lock = relocation::acquire_lock(std::chrono::nanoseconds(0), parts.lock);
    if (!lock) return fail(std::move(lock.error()));
    if (!*lock) return {};
    if (parts.move_in_progress && parts.move_in_progress()) return {};
    return recover_update_transaction_locked(context);
}

}  // namespace velmora::maintenance
