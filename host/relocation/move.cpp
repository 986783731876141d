#include "host/relocation/move.hpp"

#include <limits>

#include "host/installer/names.hpp"
#include "host/relocation/folders.hpp"
#include "host/relocation/state_folder.hpp"
#include "platform/os/account.hpp"

namespace velmora::relocation {
namespace {

using Phase = RelocationPhase;
constexpr const os::InstallNames& kNew = os::kCurrentNames;
constexpr const os::InstallNames& kOld = os::kFormerNames;

std::uint64_t unix_now(const Machine& m) {
    const auto since = m.control.clock.system_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool settled(Phase phase) { return phase == Phase::Finished || phase == Phase::RolledBack; }

Status write_phase(Machine& m, Relocation& journal, Phase phase) {
    journal.phase = phase;
    return write_journal(m, journal);
}

// From `Registered` on: the former services stopped, the state folder moved, the new Host
// proved, the hold released; then `Committed`.
Status move_from_registered(Machine& m, Relocation& journal) {
    if (auto s = write_phase(m, journal, Phase::Registered); !s) return s;
    if (auto s = stop_former_services(m, journal); !s) return s;
    if (auto s = set_start_types(m, Toward::current); !s) return s;
    if (auto s = write_phase(m, journal, Phase::Stopped); !s) return s;
    if (auto s = move_state_folder(m, Toward::current); !s) return s;
    if (auto s = write_phase(m, journal, Phase::Moved); !s) return s;
    if (auto s = write_phase(m, journal, Phase::Verifying); !s) return s;
    if (auto s = verify_new_host(m, journal); !s) return s;
    if (auto s = release_update_hold(m); !s) return s;
    return write_phase(m, journal, Phase::Committed);
}

Status settle(Machine& m, bool keep_files, Relocation& journal) {
    auto active = new_side_active(m);
    if (!active) return fail(active.error());
    if (auto s = set_start_types(m, *active ? Toward::current : Toward::former); !s) return s;
    auto hosts = registered_hosts(m);
    if (!hosts) return fail(hosts.error());
    if (!hosts->former && hosts->current) {
        if (!journal.reason) journal.reason = "The earlier Host was removed during the move";
        if (auto s = stop_former_services(m, journal); !s) return s;
        if (auto s = set_start_types(m, Toward::current); !s) return s;
        if (auto s = write_phase(m, journal, Phase::Stopped); !s) return s;
        if (auto s = stop_both_hosts(m); !s) return s;
        if (auto s = move_state_folder(m, Toward::current); !s) return s;
        if (auto s = write_phase(m, journal, Phase::Moved); !s) return s;
        if (auto s = write_phase(m, journal, Phase::Verifying); !s) return s;
        if (auto s = verify_new_host(m, journal); !s) return s;
        if (auto s = release_update_hold(m); !s) return s;
        journal.retry_after.reset();
        journal.failed_undos = 0;
        if (auto s = write_phase(m, journal, Phase::Committed); !s) return s;
        // What is left stays for the next resume.
        (void)finish_commit(m, journal);
        return {};
    }
    if (!journal.reason) journal.reason = "The move was interrupted";
    if (journal.phase != Phase::Restored) {
        if (auto s = write_phase(m, journal, Phase::RollingBack); !s) return s;
        if (auto s = stop_both_hosts(m); !s) return s;
        if (auto s = move_state_folder(m, Toward::former); !s) return s;
        if (auto s = set_start_types(m, Toward::former); !s) return s;
        if (auto s = restore_former_host(m, journal); !s) return s;
        if (auto s = write_phase(m, journal, Phase::Restored); !s) return s;
    }
    if (auto s = remove_new_install(m, keep_files); !s) return s;
    journal.retry_after.reset();
    journal.failed_undos = 0;
    if (auto s = write_phase(m, journal, Phase::RolledBack); !s) return s;
    return finish_rollback(m);
}

std::string text_of(const Error& e) { return state::error_text(e); }

// A move the Maintenance service asked for carries the nonce of the update hold it took, so that
// its run tells this move's journal from one an earlier run left.
Result<std::string> move_nonce(const Machine& m, bool from_maintenance) {
    if (from_maintenance) {
        if (auto storage = open_storage(m)) {
            auto hold = state::read_update_hold(storage->services, storage->dir);
            if (hold && *hold && !(*hold)->nonce.empty()) return (*hold)->nonce;
        }
    }
    return unix_nanos_text(m.control.clock);
}

}  // namespace

std::string_view phase_name(RelocationPhase phase) {
    return json_enum_names(std::type_identity<RelocationPhase>{})[static_cast<std::size_t>(phase)];
}

Status complete_or_undo(Machine& m, bool keep_files, Relocation& journal) {
    auto first = settle(m, keep_files, journal);
    if (first) return first;
    if (journal.phase == Phase::Committed || settled(journal.phase)) return first;
    (void)return_to_running_host(m);
    if (journal.failed_undos != std::numeric_limits<std::uint32_t>::max()) ++journal.failed_undos;
    journal.retry_after = unix_now(m) + settle_delay_seconds(journal.failed_undos);
    (void)write_journal(m, journal);
    return first;
}

Status resume_move(Machine& m, bool keep_files, Relocation& journal) {
    switch (journal.phase) {
        case Phase::Committed: return finish_commit(m, journal);
        case Phase::Finished: return {};
        case Phase::RolledBack: return finish_rollback(m);
        default: break;
    }
    const std::uint64_t now = unix_now(m);
    if (journal.retry_after && now < *journal.retry_after &&
        *journal.retry_after - now <= settle_delay_seconds(std::max<std::uint32_t>(journal.failed_undos, 1))) {
        // Not yet: only make sure that the right Host runs meanwhile.
        auto hosts = registered_hosts(m);
        if (!hosts) return fail(hosts.error());
        if (!hosts->former && hosts->current) return return_to_running_host(m);
        auto active = new_side_active(m);
        if (!active) return fail(active.error());
        return set_start_types(m, *active ? Toward::current : Toward::former);
    }
    // Its reason is the undo's default, unless the move is completed forward (which gives its own).
    return complete_or_undo(m, keep_files, journal);
}

int adopt_legacy(Machine& m, bool from_maintenance) {
    auto lock = acquire_lock(kMoveLockWait, m.lock);
    if (!lock || !*lock) {
        const std::string message = lock ? "Velmora Host: another move of this Host is still running; try again later"
                                         : "Velmora Host: " + text_of(lock.error());
        (void)audit::report_event(m.log, message);
        return 1;
    }
    bool journal_tried = false;
    std::optional<Relocation> journal;
    auto attempt = [&]() -> Status {
        auto read = read_journal(m);
        if (!read) return fail(read.error());
        if (*read && !settled((*read)->phase)) {
            journal = **read;
            if (auto s = resume_move(m, true, *journal); !s) return s;
        }
        if (auto s = os::require_elevation(); !s) return s;
        if (m.legacy_program || m.embedded) return fail("Only the new Host setup moves a Host");
        auto safe = safemode::is_safe_mode_boot(m.safe_mode);
        if (!safe) return fail(safe.error());
        if (*safe) return fail("The Host is not moved in safe mode; run the setup again in normal Windows");
        auto former = open_named_host(m.control, kOld);
        if (!former) return fail(former.error());
        if (!*former) return fail("No Host is installed under the earlier names");
        auto current = open_named_host(m.control, kNew);
        if (!current) return fail(current.error());
        if (*current) return fail("The Host is already installed under the Velmora names");
        bool maintenance_running = false;
        auto maintenance = open_checked_service(m.control, kOld, Which::maintenance);
        if (!maintenance) return fail(maintenance.error());
        if (*maintenance) {
            auto status = m.control.services.query_status(kOld.maintenance_service);
            if (!status) return fail(status.error());
            maintenance_running = status->state == platform::ServiceState::running;
        }
        auto nonce = move_nonce(m, from_maintenance);
        if (!nonce) return fail(nonce.error());
        journal = Relocation{Phase::Prepared, m.version, *nonce, from_maintenance, maintenance_running,
                             std::nullopt, std::nullopt, 0};
        journal_tried = true;
        if (auto s = write_journal(m, *journal); !s) return s;

        Status moved = register_new_services(m);
        if (moved) moved = move_from_registered(m, *journal);
        if (!moved) {
            journal->reason = text_of(moved.error());
            if (auto s = complete_or_undo(m, true, *journal); !s) return s;
            if (journal->phase == Phase::Committed || journal->phase == Phase::Finished) return {};
            return fail("The Host was not moved and runs as before: " + text_of(moved.error()));
        }
        // Done; the former installation may still be removed later.
        if (remove_former_install(m, from_maintenance) && start_new_maintenance(m)) {
            journal->phase = Phase::Finished;
            (void)write_journal(m, *journal);
        }
        return {};
    };
    const Status outcome = attempt();
    const bool done = outcome && journal &&
                      (journal->phase == Phase::Committed || journal->phase == Phase::Finished);

    // The setup's own files go when nothing of the current names is left to use them.
    auto registered = [&](Which which) {
        auto found = open_checked_service(m.control, kNew, which);
        return !found || *found;
    };
    bool journal_settled = true;
    if (auto read = read_journal(m); !read) journal_settled = false;
    else if (*read) journal_settled = settled((*read)->phase);
    const bool remove_files = !done && !registered(Which::host) && !registered(Which::maintenance) &&
                              journal_settled &&
                              (!journal_tried || (journal && journal->phase == Phase::RolledBack));

    std::string message;
    if (!outcome) message = "Velmora Host: " + text_of(outcome.error());
    else if (journal && journal->phase == Phase::Finished) message = "Velmora Host moved to its Velmora names";
    else message = "Velmora Host moved to its Velmora names; the earlier installation is removed later";
    if (remove_files) {
        auto former_status = os::program_files_path(kOld.host_folder);
        auto current_status = os::program_files_path(kNew.host_folder);
        std::error_code ec;
        if (former_status && current_status &&
            std::filesystem::exists(*former_status / kOld.status_program, ec))
            (void)installer::retarget_shortcuts((*current_status / kNew.status_program).string(),
                                                *former_status / kOld.status_program);
        if (auto s = remove_install_folders(kNew, false, m.registry); !s)
            message += "; this setup's files were not all removed: " + text_of(s.error());
    }
    lock->reset();
    (void)audit::report_event(m.log, message);
    return done ? 0 : 1;
}

Status recover_interrupted_move(Machine& m, bool leave_settled) {
    auto lock = acquire_lock(std::chrono::seconds(0), m.lock);
    if (!lock) return fail(lock.error());
    if (!*lock) return {};
    auto read = read_journal(m);
    if (!read) return fail(read.error());
    if (!*read) return {};
    Relocation journal = **read;
    if (journal.phase == Phase::Finished) return {};
    if (leave_settled && (journal.phase == Phase::Committed || journal.phase == Phase::RolledBack)) return {};
    const Phase before = journal.phase;
    Status resumed = resume_move(m, false, journal);
    if (journal.phase != before)
        (void)audit::report_event(m.log, "Velmora Host move recovered: " + std::string(phase_name(journal.phase)));
    return resumed;
}

bool move_in_progress(Machine& m) {
    auto read = read_journal(m);
    if (!read) {
        (void)audit::report_event(m.log, "Velmora Host: the move journal cannot be read: " + text_of(read.error()));
        return true;
    }
    return *read && in_progress((*read)->phase);
}

Status guard_new_install(Machine& m) {
    auto lock = acquire_lock(kGuardLockWait, m.lock);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("The Host is being updated or moved; run the setup again once that is over");
    auto read = read_journal(m);
    if (!read) return fail(read.error());
    if (*read && !settled((*read)->phase)) {
        Relocation journal = **read;
        if (auto s = resume_move(m, true, journal); !s) {
            if (journal.phase != Phase::Committed && journal.phase != Phase::Finished) return s;
            (void)audit::report_event(m.log,
                                      "Velmora Host: the earlier installation is not fully removed: " + text_of(s.error()));
        }
    }
    auto former = open_named_host(m.control, kOld);
    if (!former) return fail(former.error());
    if (!*former) return {};
    if (auto s = remove_unused_new_install(m); !s)
        (void)audit::report_event(m.log,
                                  "Velmora Host: the unused Velmora installation is not fully removed: " + text_of(s.error()));
    return fail("A Host is installed under its earlier names; run the setup again to move it");
}

}  // namespace velmora::relocation
