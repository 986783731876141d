/*
 * Turns what happened in a daemon pass into records the caller keeps: an ended session, a failed
 * enrolment, the first sighting of an update hold and the schedule of the maintenance copy. The
 * functions hold no state of their own, so time limits work only if the same HoldSeen and
 * MaintenanceCopy come back on later passes. The copy refresh is handed to a pool and reports back
 * through one shared atomic flag.
 */
#include "host/daemon/housekeeping.hpp"

#include "host/maintenance/host_side.hpp"
#include "host/maintenance/maintenance_copy.hpp"

namespace velmora::daemon {

void record_session_end(const EndedSession& ended, std::optional<LastEnded>& last_ended,
                        std::optional<ResumeRecord>& resume, StatusRecord& status, std::uint64_t now) {
    // A session nobody consented to has no consent to hand over.
    if (!ended.stopped_by_host && ended.consent_given)
        last_ended = LastEnded{ended.session_id, now, ended.target, ended.permissions};
    // A cancelled task counts as dropped even when it finished. A consented session the Host did
    // not stop then sets both records; with cancelled false it sets last_ended alone.
    const bool dropped = ended.end != TaskEnd::finished || ended.cancelled;
    if (ended.consent_given && !ended.stopped_by_host && dropped) {
        resume = ResumeRecord{ended.session_id, ended.technician_id, ended.viewer_key,
                              ended.target,     ended.permissions,   now};
    } else {
        // Clears an older record too, so resume can only describe the session recorded last.
        resume.reset();
    }
    if (ended.end == TaskEnd::failed) set_problem(status, ended.error);
}

void record_enrollment_end(const async::Joined<Status>& outcome, StatusRecord& status) {
    // The outer test is whether the task was joined, the inner one whether its Status holds an
    // error.
    if (outcome && !*outcome) set_problem(status, "Enrollment: " + outcome->error().chain());
}

Result<bool> check_update_hold(const state::HostStorage& storage, bool idle, StatusRecord& status,
                               std::optional<HoldSeen>& seen, std::chrono::steady_clock::time_point now,
                               audit::EventLog* log) {
    auto hold = state::read_update_hold(storage.services, storage.dir);
    if (!hold) return std::unexpected(std::move(hold.error()));
    if (!*hold) {
        seen.reset();
    } else if (!seen || seen->nonce != (*hold)->nonce) {
        // Another nonce is another hold, so its time starts again from zero.
        seen = HoldSeen{(*hold)->nonce, now};
    } else if (now - seen->since > maintenance::kLongestUpdateHold) {
        if (auto removed = state::remove_state_file(storage, state::kUpdateHoldFile); !removed)
            return std::unexpected(std::move(removed.error()));
        // Reached only once the file is gone; a failed removal keeps seen, so a later call tries
        // again.
        seen.reset();
        if (log)
            (void)audit::report_event(
                *log, "Velmora Host: an update hold that no update ended within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(
                                             maintenance::kLongestUpdateHold).count()) +
                          " minutes was removed; remote access resumes");
    }
    // Runs with or without a hold, and after the removal above, so the health record follows the
    // files as they are now.
    auto carried = maintenance::record_update_health(storage, idle);
    if (!carried) return std::unexpected(std::move(carried.error()));
    if (*carried) set_problem(status, std::string(kUpdateHoldText));
    return *carried;
}

bool refresh_maintenance_copy(MaintenanceCopy& copy, bool safe_mode_boot, bool idle,
                              std::chrono::steady_clock::time_point now, const async::BlockingPool& pool,
                              const state::HostStorage& storage) {
    if (safe_mode_boot || !idle || now < copy.next) return false;
    // Set before the job starts, so a refresh that fails also waits the full interval.
    copy.next = now + kMaintenanceInterval;
    auto running = std::make_shared<std::atomic<bool>>(true);
    copy.running = running;
    // The job owns copies of storage and the flag, and an older job can clear only its own flag.
    pool([storage, running] {
        (void)maintenance::refresh_maintenance_copy(storage, maintenance::host_swap_parts());
        running->store(false);
    });
    return true;
}

bool maintenance_running(MaintenanceCopy& copy) {
    if (copy.running && !copy.running->load()) copy.running.reset();
    return copy.running != nullptr;
}

}  // namespace velmora::daemon
