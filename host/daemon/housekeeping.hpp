#pragma once
// The housekeeping of a pass: what a finished session leaves for a later
// reconnection (who ended it, and whether its consent may carry over), the
// end of the enrolment prompt, the update hold that stops a pass before its
// heartbeat, and the refresh of the Maintenance service's program copy.

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/host_status.hpp"
#include "host/state/state_files.hpp"

namespace velmora::daemon {

inline constexpr std::chrono::seconds kMaintenanceInterval{21600};
inline constexpr std::chrono::seconds kFirstMaintenance{120};
inline constexpr std::string_view kUpdateHoldText =
    "Installing a verified Host update; remote access will resume automatically";

// A dropped consented session, for a reconnection of the same session.
struct ResumeRecord {
    std::string session_id;
    std::string technician_id;
    std::string viewer_key;
    security::WindowsTarget target;
    std::uint32_t permissions = 0;
    std::uint64_t ended_at = 0;
    friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

// The last consented live session that ended without the Host stopping it, with the sign-in it
// served and the permissions consented to: a hand-over carries that consent over only to the
// same sign-in and no permission beyond them.
struct LastEnded {
    std::string session_id;
    std::uint64_t at = 0;
    security::WindowsTarget target;
    std::uint32_t permissions = 0;
    friend bool operator==(const LastEnded&, const LastEnded&) = default;
};

enum class TaskEnd : std::uint8_t { finished, failed, panicked };

// A reaped live session: its ids and what its shared control record says.
struct EndedSession {
    std::string session_id;
    std::string technician_id;
    std::string viewer_key;
    security::WindowsTarget target;
    std::uint32_t permissions = 0;
    bool stopped_by_host = false;
    bool consent_given = false;
    bool cancelled = false;  // its cancellation token had fired
    TaskEnd end = TaskEnd::finished;
    std::string error;  // of a failed task
};

// Sets `last_ended` and `resume` from a reaped session, and a failed task's error as the status
// problem text.
void record_session_end(const EndedSession& ended, std::optional<LastEnded>& last_ended,
                        std::optional<ResumeRecord>& resume, StatusRecord& status, std::uint64_t now);

// The reaped enrolment prompt: its error as "Enrollment: {}"; a panic is dropped.
void record_enrollment_end(const async::Joined<Status>& outcome, StatusRecord& status);

// The update hold this Host has seen, and since when.
struct HoldSeen {
    std::string nonce;
    std::chrono::steady_clock::time_point since;
};

// The update hold of an installed Host: true when the pass must stop here (a hold was carried
// over while idle); a failure to write the health record ends the main loop. A hold seen for
// longer than an update can take (maintenance::kLongestUpdateHold) is one that nothing will
// release (its Maintenance service failed or is gone), and it would keep an idle Host from its
// heartbeats for good: it is removed, with an event to `log`, and not carried.
Result<bool> check_update_hold(const state::HostStorage& storage, bool idle, StatusRecord& status,
                               std::optional<HoldSeen>& seen, std::chrono::steady_clock::time_point now,
                               audit::EventLog* log);

// The Maintenance copy's schedule and its refresh job.
struct MaintenanceCopy {
    std::chrono::steady_clock::time_point next;  // the daemon's start + 120 s at first
    std::shared_ptr<std::atomic<bool>> running;  // set while a job is held; it clears it when done
};

// Starts the refresh on the pool when this is no Safe Mode boot, the Host is idle and its time
// has come; answers whether it started one. A job still held from before is let go, not stopped.
bool refresh_maintenance_copy(MaintenanceCopy& copy, bool safe_mode_boot, bool idle,
                              std::chrono::steady_clock::time_point now, const async::BlockingPool& pool,
                              const state::HostStorage& storage);
// Lets go of a job that has finished (its outcome is not read); answers whether one still runs.
bool maintenance_running(MaintenanceCopy& copy);

}  // namespace velmora::daemon
