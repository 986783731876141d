/*
 * Brings the Maintenance service's program to the version of a committed Host update, and puts the
 * old program back when the new one does not prove healthy. refresh_maintenance_copy decides
 * whether a swap is due, stages both programs with their signatures in the Updates folder and
 * hands a Prepared swap to run_maintenance_swap. The swap object is passed by reference through
 * the steps, and its phase is saved to the journal before the work that phase names. After a crash
 * the journal therefore shows an open swap, which resume_maintenance_swap undoes from the staged
 * previous copy.
 */
#include "host/maintenance/maintenance_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/session/clock.hpp"
#include "host/maintenance/install.hpp"
#include "host/maintenance/placement.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/maintenance/update_policy.hpp"
#include "host/update/version.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "platform/os/account.hpp"
#include "platform/services/systemd_manager.hpp"

namespace velmora::maintenance {

namespace fs = std::filesystem;
using platform::ServiceState;
using update::TransactionPhase;

namespace {

Result<fs::path> maintenance_program(const os::InstallNames& names) {
    auto folder = os::program_files_path(names.maintenance_folder);
    if (!folder) return fail(folder.error());
    return *folder / names.maintenance_program;
}

// The status the service manager gives, refused when its state is none of the seven.
Result<platform::ServiceStatus> checked_status(const SwapContext& context, std::string_view name) {
    // The state is compared as a number because a cast enum can hold a value without an
    // enumerator: 1 and 7 pass, 0 and 8 fail. Without this an unknown state would merely count as
    // "not running" in the health wait and use up its whole time.
    auto status = context.parts.control->services.query_status(name);
    if (!status) return fail(status.error());
    const auto state = static_cast<std::uint32_t>(status->state);
    if (state < 1 || state > 7)
        return fail("The Maintenance service reported an unknown state " + std::to_string(state));
    return status;
}

// Stops the service without deleting it, allowing it 180 s and its process's end.
Status stop_maintenance(const SwapContext& context) {
    auto definition = maintenance_service_info(context.parts.names);
    if (!definition) return fail(definition.error());
    return installer::stop_and_remove_service(*context.parts.control, *definition, false, context.parts.names);
}

// Hex digests are compared without regard to letter case, so "AB12" in a journal or manifest
// matches a computed "ab12".
bool same_hash(std::string_view a, std::string_view b) { return os::equal_ascii_case(a, b); }

// A staged copy and the signature beside it, each only when it passes the strict file check.
void remove_staged(const fs::path& path) {
    // Missing files are skipped, and one that fails the check stays where it is. The deletion is
    // best effort: a failed unlink is not reported, since the swap's outcome is already settled.
    for (const fs::path& file : {path, signature::signature_path(path)}) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) continue;
        if (state::verify_storage_security(file, false, false)) (void)::unlink(file.c_str());
    }
}

// Steps 4 to 8 of a run: success once Committed is saved, else the error that starts the rollback.
Status swap_in(const SwapContext& context, MaintenanceSwap& swap) {
    // Each phase is set in the caller's object before it is saved, so the rollback and the final
    // log entry see it even when the save fails.
    swap.phase = SwapPhase::Replacing;
    if (auto s = save_swap_journal(context, swap); !s) return s;
    // The service must be stopped by now: write_program_file refuses a program that cannot be
    // opened for writing, as one that runs cannot.
    if (auto s = place_maintenance_copy(context, SwapCopy::next, swap); !s) return s;
    swap.phase = SwapPhase::Verifying;
    if (auto s = save_swap_journal(context, swap); !s) return s;
    if (auto s = await_maintenance_health(context, swap.version); !s) return s;
    // Reached only after unbroken health. If saving Committed fails, the error still leads to a
    // rollback, because the journal on disk would otherwise keep showing an open swap.
    swap.phase = SwapPhase::Committed;
    return save_swap_journal(context, swap);
}

}  // namespace

// SwapParts holds plain pointers to the control and the log, so these objects are static and
// outlive every copy of the parts. `services` comes first because `control` is built on it.
SwapParts host_swap_parts() {
    static platform::SystemdServiceManager services;
    static installer::ServiceControl control(services);
    static platform::JournalEventLog log;
    SwapParts parts;
    parts.names = os::install_names();
    parts.control = &control;
    parts.log = &log;
    return parts;
}

std::string_view swap_phase_name(SwapPhase phase) {
    // The enumerator's value is the index into the JSON name table, so the log and the journal
    // share one spelling. The phase must be one of the enumerators; the range is not checked here.
    return json_enum_names(std::type_identity<SwapPhase>{})[static_cast<std::size_t>(phase)];
}

bool is_final(SwapPhase phase) {
    // A final phase means that a resume leaves the swap alone, that its staged copies may be
    // deleted and that a new swap may start. Prepared, Replacing, Verifying and RollingBack are
    // open and lead to a rollback at the next resume.
    return phase == SwapPhase::Committed || phase == SwapPhase::RolledBack || phase == SwapPhase::Superseded ||
           phase == SwapPhase::Deferred;
}

Status record_maintenance_health(const state::HostStorage& storage, std::string_view version) {
    MaintenanceHealth health;
    health.version = std::string(version);
    // The process id and the time tie the record to one run of the service:
    // await_maintenance_health compares them with the process the service manager names and with
    // the start of its wait.
    health.pid = static_cast<std::uint32_t>(::getpid());
    health.checked = session::unix_now(storage.services.time());
    return state::write_maintenance_health(storage, health);
}

// Decides from the records alone and touches nothing. With own version 2.1.0 and a Committed
// journal for 2.1.0, a health record of 2.0.0 makes a refresh due, while one of 2.1.0 does not.
Result<bool> maintenance_refresh_due(std::string_view own_version, const std::optional<update::Transaction>& journal,
                                     const std::optional<MaintenanceHealth>& health,
                                     const std::optional<MaintenanceSwap>& swap, bool hold_exists) {
    if (hold_exists) return false;
    // The running Host must be the very version the update committed, because its installed
    // program is what gets copied.
    if (!journal || journal->phase != TransactionPhase::Committed || journal->manifest.version != own_version)
        return false;
    // An open swap belongs to the resume. A Deferred or Superseded one does not block: the same
    // version is tried again at a later call. A Committed one goes on to the version comparison
    // below.
    if (swap) {
        if (!is_final(swap->phase)) return false;
        // A swap to this version that failed is not tried again.
        if (swap->version == own_version && swap->phase == SwapPhase::RolledBack) return false;
    }
    // The manifest is validated before the answer can be true, since refresh_maintenance_copy then
    // takes files[0] from it.
    if (auto valid = journal->manifest.validate(); !valid) return fail(valid.error());
    // Without a health record the version of the installed copy is unknown, so it is replaced.
    if (!health) return true;
    return update::is_newer_version(own_version, health->version);
}

fs::path staged_maintenance_path(const fs::path& folder, const os::InstallNames& names, SwapCopy which) {
    return folder / (std::string(names.maintenance_program) + (which == SwapCopy::next ? ".next" : ".previous"));
}

Status save_swap_journal(const SwapContext& context, const MaintenanceSwap& swap) {
    return state::write_maintenance_journal(context.storage, swap);
}

// Hashes the program that is on disk now, which is how a rollback learns whether the file is still
// one of the swap's two.
Result<std::string> installed_maintenance_hash(const os::InstallNames& names) {
    auto program = maintenance_program(names);
    if (!program) return fail(program.error());
    if (auto s = state::verify_storage_security(*program, false, true); !s) return fail(s.error());
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const Fd fd(::open(program->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno("Could not open " + program->string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno("Could not read " + program->string());
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProgramFileSize) return fail("Executable exceeds size limit");
    // For a file of 1000 bytes the buffer holds 1001. If the file is unchanged, the read after
    // byte 1000 returns 0 and ends the loop; if it grew, byte 1001 is filled and enters the hash,
    // or exceeds the limit below.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    // One byte more than the size read is room to see a file that grew.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Could not read " + program->string());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > kMaxProgramFileSize) return fail("Executable exceeds size limit");
    // Cuts off the unused zero bytes, which would otherwise change the hash.
    bytes.resize(done);
    return identity::sha256_hex(bytes);
}

// Installs one of the staged copies, for the swap itself and for its rollback alike. The service
// must be stopped first.
Status place_maintenance_copy(const SwapContext& context, SwapCopy which, const MaintenanceSwap& swap) {
    if (auto s = state::verify_storage_security(context.updates, true, false); !s) return s;
    const fs::path source = staged_maintenance_path(context.updates, context.parts.names, which);
    // The staged file is read again and must match the hash and size recorded in the swap as well
    // as the publisher check. A copy that changed or was cut short after staging is refused before
    // the installed program is touched.
    auto bytes = read_update_executable(source, true, which == SwapCopy::next ? swap.next : swap.previous,
                                        context.parts.publisher);
    if (!bytes) return fail(bytes.error());
    auto folder = os::program_files_path(context.parts.names.maintenance_folder);
    if (!folder) return fail(folder.error());
    if (auto s = state::verify_storage_security(*folder, true, true); !s) return s;
    const std::string_view name = context.parts.names.maintenance_program;
    // The program goes first, then its signature. An error between the two leaves a new program
    // beside the old signature; in a forward swap the rollback then writes both again.
    if (auto s = write_program_file(*folder, name, *bytes); !s) return s;
    return place_signature(source, *folder / name, SignatureWrite::renamed);
}

// Without `expected` a running service is enough. The rollback and the deferral use that form,
// because the swap records the version of the new copy only.
Status await_maintenance_health(const SwapContext& context, std::optional<std::string_view> expected) {
    auto& control = *context.parts.control;
    // Taken before the service is asked to start, so that a record written by the new process
    // cannot be older. A value of 0 switches the time comparison off, leaving version and process
    // id to decide.
    const std::uint64_t start = session::unix_now(control.clock);
    auto definition = open_maintenance_service(control, context.parts.names);
    if (!definition) return fail(definition.error());
    const std::string& name = definition->service_name;
    auto status = checked_status(context, name);
    if (!status) return fail(status.error());
    // One still starting when it was looked at may run by the time it is asked to start.
    if (status->state != ServiceState::running)
        if (auto s = platform::start_unless_running(control.services, name); !s) return s;

    // The limit runs on the steady clock, so setting the wall clock neither shortens nor extends
    // the wait.
    const auto deadline = control.clock.steady_now() + kMaintenanceHealthLimit;
    std::optional<std::chrono::steady_clock::time_point> steady_since;
    for (;;) {
        const auto now = control.clock.steady_now();
        // Tested before the health, so the 10 s must be complete before the 75 s are over: health
        // that begins at 64 s passes at about 74 s, health that begins at 66 s fails.
        if (now >= deadline) return fail(std::string(kMaintenanceUnhealthy));
        status = checked_status(context, name);
        // A failed query ends the wait at once instead of counting as an unhealthy poll; an
        // unreadable health record below does the same.
        if (!status) return fail(status.error());
        bool healthy = status->state == ServiceState::running;
        if (healthy && expected) {
            auto record = state::read_maintenance_health(context.storage);
            if (!record) return fail(record.error());
            // A record of an earlier process, or of before the wait, never counts.
            healthy = *record && (*record)->version == *expected && (*record)->pid == status->process_id &&
                      (start == 0 || (*record)->checked >= start);
        }
        if (!healthy) {
            // One bad poll discards the time gathered: after 9 s of health and one miss, the full
            // 10 s are needed again. A service that keeps crashing and restarting therefore does
            // not pass.
            steady_since.reset();
        } else {
            if (!steady_since) steady_since = now;
            if (now - *steady_since >= kMaintenanceSteadyHealth) return {};
        }
        control.sleep(kMaintenanceHealthPoll);
    }
}

// Success means Committed and nothing else. A deferral and a completed rollback both return an
// error, and `swap.phase` tells the caller which of them happened.
Status run_maintenance_swap(const SwapContext& context, MaintenanceSwap& swap) {
    if (swap.phase != SwapPhase::Prepared) return fail(std::string(kSwapAlreadyStarted));
    // Saved before the service is touched. If this fails nothing has changed yet; if the process
    // dies later, the journal already names the swap to undo.
    if (auto s = save_swap_journal(context, swap); !s) return s;
    // Nothing has been replaced when the stop fails, so the swap is closed as Deferred rather than
    // rolled back.
    if (auto stopped = stop_maintenance(context); !stopped) {
        swap.phase = SwapPhase::Deferred;
        if (auto s = save_swap_journal(context, swap); !s) return s;
        // The old copy runs on; its start again if the stop got that far, whatever it answers.
        (void)await_maintenance_health(context, std::nullopt);
        return fail(std::string(kSwapDeferredPrefix) + stopped.error().chain());
    }
    auto swapped = swap_in(context, swap);
    if (swapped) return {};
    // A rollback that fails returns its own error and leaves the swap in an open phase with its
    // staged copies kept, so that the Host's next start can try again.
    if (auto undone = roll_back_maintenance_swap(context, swap); !undone) return undone;
    return fail(std::string(kSwapRolledBackPrefix) + swapped.error().chain());
}

// Can start from any open phase and be repeated from the beginning. Even when the previous program
// is still installed, as after a crash in Prepared, it is placed again, which also restores its
// signature.
Status roll_back_maintenance_swap(const SwapContext& context, MaintenanceSwap& swap) {
    auto hash = installed_maintenance_hash(context.parts.names);
    if (!hash) return fail(hash.error());
    if (!same_hash(*hash, swap.previous.sha256) && !same_hash(*hash, swap.next.sha256)) {
        // Another writer put a program of its own there: it stays.
        swap.phase = SwapPhase::Superseded;
        return save_swap_journal(context, swap);
    }
    swap.phase = SwapPhase::RollingBack;
    if (auto s = save_swap_journal(context, swap); !s) return s;
    // The new copy may be running here, and a running program is not replaced.
    if (auto s = stop_maintenance(context); !s) return s;
    if (auto s = place_maintenance_copy(context, SwapCopy::previous, swap); !s) return s;
    // A failure up to this point leaves RollingBack in the journal, which is not final, so the
    // next resume starts the rollback over.
    if (auto s = await_maintenance_health(context, std::nullopt); !s) return s;
    // Also keeps maintenance_refresh_due from trying this version again.
    swap.phase = SwapPhase::RolledBack;
    return save_swap_journal(context, swap);
}

void finish_maintenance_swap(const SwapParts& parts, const fs::path& updates, const MaintenanceSwap& swap) {
    // An open swap keeps its staged copies: the previous one is what a later rollback installs.
    if (is_final(swap.phase)) {
        remove_staged(staged_maintenance_path(updates, parts.names, SwapCopy::next));
        remove_staged(staged_maintenance_path(updates, parts.names, SwapCopy::previous));
    }
    if (parts.log != nullptr)
        (void)audit::report_event(*parts.log, "Host maintenance self-update " + std::string(swap_phase_name(swap.phase)) +
                                                  ": " + swap.version);
}

// Answers false while nothing is to be done and fails when a condition cannot be determined. The
// checks run first and write nothing; staging starts only once a swap is due.
Result<bool> refresh_maintenance_copy(const state::HostStorage& storage, const SwapParts& parts) {
    if (auto s = os::require_local_system(); !s) return fail(s.error());
    auto automatic = read_update_policy(storage.dir);
    if (!automatic) return fail(automatic.error());
    if (!*automatic) return false;
    auto program = maintenance_program(parts.names);
    if (!program) return fail(program.error());
    struct stat st {};
    // No program at that path means there is no copy to refresh.
    if (::lstat(program->c_str(), &st) != 0) return false;

    auto definition = open_maintenance_service(*parts.control, parts.names);
    if (!definition) return fail(definition.error());
    auto status = parts.control->services.query_status(definition->service_name);
    if (!status) return fail(status.error());
    // A stopped service is left alone, since the swap would end by starting it.
    if (status->state != ServiceState::running) return false;

    auto journal = state::read_update_journal(storage);
    if (!journal) return fail(journal.error());
    auto health = state::read_maintenance_health(storage);
    if (!health) return fail(health.error());
    auto previous_swap = state::read_maintenance_journal(storage);
    if (!previous_swap) return fail(previous_swap.error());
    auto hold = state::read_update_hold(storage.services, storage.dir);
    if (!hold) return fail(hold.error());
    auto due = maintenance_refresh_due(parts.version, *journal, *health, *previous_swap, hold->has_value());
    if (!due) return fail(due.error());
    if (!*due) return false;

    auto updates = updates_dir(storage.dir);
    if (!updates) return fail(updates.error());
    auto root = installer::installation_root(parts.names);
    if (!root) return fail(root.error());
    if (auto s = state::verify_storage_security(*root, true, true); !s) return fail(s.error());
    const update::Manifest& manifest = (*journal)->manifest;
    const fs::path installed = *root / parts.names.service_program;
    // The bytes the Maintenance service installed, as the committed update declared them.
    auto next = read_update_executable(installed, false, manifest.files[0], parts.publisher);
    if (!next) return fail(next.error());
    // No declared artifact is at hand for the old program, so the publisher check alone decides
    // whether it may serve as the rollback copy.
    auto old = read_update_executable(*program, false, std::nullopt, parts.publisher);
    if (!old) return fail(old.error());
    const fs::path staged_next = staged_maintenance_path(*updates, parts.names, SwapCopy::next);
    const fs::path staged_previous = staged_maintenance_path(*updates, parts.names, SwapCopy::previous);
    // All four files are in place before the journal says Prepared. A failure among them leaves no
    // open swap, and the next call overwrites what was staged.
    if (auto s = write_file_checked(staged_next, *next); !s) return fail(s.error());
    if (auto s = place_signature(installed, staged_next, SignatureWrite::renamed); !s) return fail(s.error());
    if (auto s = write_file_checked(staged_previous, *old); !s) return fail(s.error());
    if (auto s = place_signature(*program, staged_previous, SignatureWrite::renamed); !s) return fail(s.error());

    MaintenanceSwap swap;
    swap.phase = SwapPhase::Prepared;
    swap.version = manifest.version;
    swap.next = manifest.files[0];
    // Computed from the bytes just staged; place_maintenance_copy later holds the staged file to
    // them, and the rollback recognises the old program by the hash.
    swap.previous = {identity::sha256_hex(*old), old->size()};
    const SwapContext context{storage, *updates, parts};
    auto result = run_maintenance_swap(context, swap);
    // Runs for a failed swap too, before its error is returned, so every outcome is logged and the
    // copies of a final one are removed.
    finish_maintenance_swap(parts, *updates, swap);
    if (!result) return fail(result.error());
    return true;
}

// Does nothing without a journal or with a final phase, so it can be called at each start. A
// rollback that fails stays open for the next call.
Status resume_maintenance_swap(const state::HostStorage& storage, const SwapParts& parts) {
    if (auto s = os::require_local_system(); !s) return s;
    auto swap = state::read_maintenance_journal(storage);
    if (!swap) return fail(swap.error());
    if (!*swap || is_final((*swap)->phase)) return {};
    auto updates = updates_dir(storage.dir);
    if (!updates) return fail(updates.error());
    const SwapContext context{storage, *updates, parts};
    // Never completed forward, even from Verifying: the old copy goes back.
    auto result = roll_back_maintenance_swap(context, **swap);
    finish_maintenance_swap(parts, *updates, **swap);
    return result;
}

}  // namespace velmora::maintenance
