#pragma once
// The Maintenance service's step that lets the relocation code finish an interrupted move, and
// tells whether its own service registration is gone. Blocking: the service runs it on its
// blocking pool.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "host/relocation/steps.hpp"

namespace velmora::maintenance {

inline constexpr std::string_view kMoveRecoveryEventPrefix = "Host maintenance: the move to the Velmora names: ";
// The same failure comes back on every tick: it is written again only after this long.
inline constexpr std::chrono::seconds kMoveRecoveryEventGap{3600};

// The last move-recovery event written and when, so that a failure repeated every minute
// reaches the event log once an hour.
class MoveRecoveryEvents {
public:
    // Writes `text` unless the same text was written less than an hour before `now`; a text
    // that reached the log becomes the record. A failed write is not recorded.
    void report(audit::EventLog& log, const std::string& text, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
    std::chrono::steady_clock::time_point at_{};
};

// The record of this process.
MoveRecoveryEvents& move_recovery_events();

// Runs the recovery of an interrupted move (`quiet`: a journal in Committed or RolledBack is
// left alone), writes its failure as "Host maintenance: the move to the Velmora names: " and
// the error's full text, then answers whether the Maintenance service of `m`'s names in effect
// is gone. The throttle's time is the steady time of `m`'s service control.
bool move_recovery_step(relocation::Machine& m, bool quiet, const os::InstallNames& names = os::install_names(),
                        MoveRecoveryEvents& events = move_recovery_events());

}  // namespace velmora::maintenance
