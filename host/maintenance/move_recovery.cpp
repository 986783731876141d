/*
 * Runs the recovery of an interrupted move and reports its failure through a throttle that the
 * whole process shares. The failure is only logged: the returned answer concerns the service
 * registration alone.
 */
#include "host/maintenance/move_recovery.hpp"

#include "host/relocation/move.hpp"
#include "host/state/storage.hpp"

namespace velmora::maintenance {

void MoveRecoveryEvents::report(audit::EventLog& log, const std::string& text,
                                std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Only the last text is remembered, so A, A within the hour writes one event, but A, B, A
    // writes three.
    if (text_ && *text_ == text && now - at_ < kMoveRecoveryEventGap) return;
    if (!audit::report_event(log, text)) return;
    text_ = text;
    at_ = now;
}

MoveRecoveryEvents& move_recovery_events() {
    static MoveRecoveryEvents events;
    return events;
}

bool move_recovery_step(relocation::Machine& m, bool quiet, const os::InstallNames& names,
                        MoveRecoveryEvents& events) {
    if (auto recovered = relocation::recover_interrupted_move(m, quiet); !recovered) {
        events.report(m.log, std::string(kMoveRecoveryEventPrefix) + state::error_text(recovered.error()),
                      m.control.clock.steady_now());
    }
    return installer::maintenance_service_gone(m.control, names);
}

}  // namespace velmora::maintenance
