#pragma once
// What the Host service does for the Maintenance service: it reports its
// health in update-health.dpapi on every pass and, only while it is idle,
// takes over a requested update hold into that record, so the Maintenance
// service installs an update only while no session or prompt runs.

#include "host/daemon/host_status.hpp"
#include "host/maintenance/hold.hpp"
#include "host/maintenance/transaction.hpp"
#include "host/state/state_files.hpp"

namespace velmora::maintenance {

// The longest a Host can see one update hold while an update runs: the hold's acknowledgement,
// then the stop and health waits of the update and of its rollback; twice that, for the writes
// of the files in between. Each Host process the update starts sees it for less.
inline constexpr std::chrono::seconds kLongestUpdateHold =
    2 * (std::chrono::seconds(kHoldReads) + 2 * (kHostStopLimit + kHealthLimit));

// Writes {version, pid, checked, hold}, with the hold of update-hold.dpapi only when `carry_hold`;
// answers whether a hold was carried over. `version` is this program's own.
Result<bool> record_update_health(const state::HostStorage& storage, bool carry_hold,
                                  std::string_view version = daemon::kHostVersion);

}  // namespace velmora::maintenance
