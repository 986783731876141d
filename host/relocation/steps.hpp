#pragma once
// The steps of a move from the former names to the current ones and of its undo. Each looks
// at what is registered and acts only on what it finds, so it can run again after an
// interruption; each returns the first failure it meets unless said otherwise.

#include <filesystem>
#include <functional>
#include <string>

#include "engine/audit/event_log.hpp"
#include "host/installer/services.hpp"
#include "host/relocation/lock.hpp"
#include "host/relocation/services.hpp"
#include "host/safemode/safemode.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/storage.hpp"
#include "platform/registry/store.hpp"

namespace velmora::relocation {

// What a move stands on. Its services, registry, log, sealing keys and safe-mode system are
// the caller's; the rest has the machine's defaults and is replaced by tests.
struct Machine {
    installer::ServiceControl& control;
    const registry::Store& registry;
    audit::EventLog& log;
    safemode::System& safe_mode;  // its service name is not used: both names are given
    state::Services state;
    HealthReader read_health = host_health_reader();
    // The publisher and product check of the new service program.
    std::function<Status(const std::filesystem::path&)> check_program;
    // The one rename of the state folder (rename(2) unless a test injects faults).
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    LockPlace lock;
    std::string version;        // this program's: the one the new Host must report
    std::uint32_t own_pid = 0;  // this process: a Maintenance service that is us is left running
    bool embedded = false;      // an embedded configuration is loaded
    bool legacy_program = false;  // this program runs under the former names
    int host_stop_seconds = 60;
    int maintenance_stop_seconds = 180;
    std::chrono::milliseconds rename_pause{500};

    Machine(installer::ServiceControl& services, const registry::Store& keys, audit::EventLog& events,
            safemode::System& safe);
};

// The Host state folder as this process may open it: in service mode as root, else after the
// elevation check in installer mode.
Result<state::HostStorage> open_storage(const Machine& m);

enum class Toward { current, former };

Status register_new_services(Machine& m);
Status stop_former_services(Machine& m, const Relocation& journal);
Status stop_both_hosts(Machine& m);
Status set_start_types(Machine& m, Toward toward);
Result<bool> new_side_active(Machine& m);
struct RegisteredHosts {
    bool former = false;
    bool current = false;
};
Result<RegisteredHosts> registered_hosts(Machine& m);
Status verify_new_host(Machine& m, const Relocation& journal);
Status release_update_hold(Machine& m);
Status start_new_maintenance(Machine& m);
Status restore_former_host(Machine& m, const Relocation& journal);
Status remove_new_install(Machine& m, bool keep_files);
Status finish_rollback(Machine& m);
// Writes `Finished` into `journal` once the former installation is gone.
Status finish_commit(Machine& m, Relocation& journal);
Status return_to_running_host(Machine& m);
Status remove_former_install(Machine& m, bool from_maintenance);
Status remove_unused_new_install(Machine& m);
// After the uninstall removed the current Host: the former installation's leftovers, failures
// written to the event log only.
void clean_up_former_after_uninstall(Machine& m, bool current_host_was_registered);

// The journal, as this process may read and write it.
Result<std::optional<Relocation>> read_journal(const Machine& m);
Status write_journal(const Machine& m, const Relocation& journal);

}  // namespace velmora::relocation
