#pragma once
// The Host's state at uninstall (`--purge-state`): removed from both data folders, with the
// staged program files and the installer's private folder, or kept whole while a Host is still
// registered under the other names.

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

// The state files, their pending temporaries, set-aside identities and the staged program
// files in "Updates" of one data folder; each folder goes when nothing else is left in it.
Status clean_host_storage(const state::HostStorage& storage, const PurgeParts& parts);
Status purge_state(const PurgeParts& parts);

}  // namespace velmora::installer
