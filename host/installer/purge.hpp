#pragma once
// The Host's state at uninstall (`--purge-state`): removed from both data folders with their crash
// reports, with the staged program files, the installer's private folder, the Host's reports in the
// machine's crash report queue and, once no data folder is left, the machine key that sealed the
// state; or kept whole while a Host is still registered under the other names.

#include "engine/audit/event_log.hpp"
#include "host/installer/services.hpp"
#include "host/state/storage.hpp"
#include "platform/tpm/tpm.hpp"

namespace velmora::installer {

struct PurgeParts {
    ServiceControl& control;
    audit::EventLog& log;
    state::Services services;
    tpm::Config tpm;
};

// The state files, their pending temporaries, set-aside identities, the staged program files in
// "Updates" and the crash reports of one data folder; each folder goes when nothing else is left
// in it.
Status clean_host_storage(const state::HostStorage& storage, const PurgeParts& parts);
Status purge_state(const PurgeParts& parts);

}  // namespace velmora::installer
