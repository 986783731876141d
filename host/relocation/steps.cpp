#include "host/relocation/steps.hpp"

#include <unistd.h>

#include <cstdio>

#include "engine/core/version.hpp"
#include "engine/signature/publisher.hpp"
#include "host/installer/names.hpp"
#include "host/maintenance/install.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/relocation/folders.hpp"
#include "host/state/state_files.hpp"
#include "host/state/update_records.hpp"
#include "platform/os/account.hpp"
#include "platform/registry/values.hpp"

namespace velmora::relocation {
namespace {

using platform::ServiceState;
using platform::StartType;
constexpr const os::InstallNames& kNew = os::kCurrentNames;
constexpr const os::InstallNames& kOld = os::kFormerNames;

std::string_view service_of(const os::InstallNames& names, Which which) {
    return which == Which::host ? names.host_service : names.maintenance_service;
}

Result<bool> registered(Machine& m, const os::InstallNames& names, Which which) {
    return open_checked_service(m.control, names, which);
}

Status stop_if_registered(Machine& m, const os::InstallNames& names, Which which) {
    auto found = registered(m, names, which);
    if (!found) return fail(found.error());
    if (!*found) return {};
    return stop_and_wait(m.control, service_of(names, which),
                         which == Which::host ? m.host_stop_seconds : m.maintenance_stop_seconds);
}

Status set_start_type(Machine& m, std::string_view name, StartType type) {
    auto config = m.control.services.query_config(name);
    if (!config) return fail(config.error());
    if (config->start_type == type) return {};
    config->start_type = type;
    return m.control.services.change_config(name, *config);
}

Status set_if_registered(Machine& m, const os::InstallNames& names, Which which, StartType type) {
    auto found = registered(m, names, which);
    if (!found) return fail(found.error());
    if (!*found) return {};
    return set_start_type(m, service_of(names, which), type);
}

// Whether the service runs in this process (it is the one that runs the step).
bool runs_here(Machine& m, std::string_view name) {
    auto status = m.control.services.query_status(name);
    return status && status->state == ServiceState::running && status->process_id == m.own_pid;
}

Result<std::filesystem::path> status_program(const os::InstallNames& names) {
    auto folder = os::program_files_path(names.host_folder);
    if (!folder) return fail(folder.error());
    return *folder / names.status_program;
}

void retarget(const os::InstallNames& from, const os::InstallNames& to) {
    auto old_program = status_program(from);
    auto new_program = status_program(to);
    if (old_program && new_program) (void)installer::retarget_shortcuts(old_program->string(), *new_program);
}

Status remove_update_hold(Machine& m) {
    auto storage = open_storage(m);
    if (!storage) return fail(storage.error());
    return state::remove_state_file(*storage, state::kUpdateHoldFile);
}

Status delete_service(Machine& m, std::string_view name) { return m.control.services.remove(name); }

// Carries "UpdateRing" (at most 31 characters) from the former product key to the current one.
Status carry_update_ring(Machine& m) {
    const auto machine = registry::Store::predefined(registry::Predefined::local_machine);
    std::u16string ring;
    const auto read = registry::get_string_value(m.registry, machine, "SOFTWARE\\Olvenar", "UpdateRing",
                                                 registry::kWow64_64Key, 64, ring);
    if (read == registry::kSuccess) {
        registry::Key key;
        std::uint32_t disposition = 0;
        if (auto s = m.registry.create_key(machine, "SOFTWARE\\Velmora", registry::kSetValue | registry::kWow64_64Key,
                                           key, disposition);
            s != registry::kSuccess)
            return fail(registry::status_error(s));
        if (auto s = m.registry.set_value(key, "UpdateRing", registry::kRegSz, registry::reg_sz_bytes(ring));
            s != registry::kSuccess)
            return fail(registry::status_error(s));
        registry::Key former;
        if (m.registry.open_key(machine, "SOFTWARE\\Olvenar", registry::kSetValue | registry::kWow64_64Key, former) ==
            registry::kSuccess)
            (void)m.registry.delete_value(former, "UpdateRing");
    }
    // Kept by the store while it still has subkeys.
    (void)m.registry.delete_key(machine, "SOFTWARE\\Olvenar", registry::kWow64_64Key);
    return {};
}

}  // namespace

Machine::Machine(installer::ServiceControl& services, const registry::Store& keys, audit::EventLog& events,
                 safemode::System& safe)
    : control(services), registry(keys), log(events), safe_mode(safe),
      check_program([](const std::filesystem::path& p) { return signature::verify_signed_program(p, "Velmora Host"); }),
      rename([](const std::filesystem::path& from, const std::filesystem::path& to) {
          return ::rename(from.c_str(), to.c_str());
      }),
      version(kProductVersion), own_pid(static_cast<std::uint32_t>(::getpid())),
      legacy_program(os::install_names().is_legacy()) {
    state.log = &log;
}

Result<state::HostStorage> open_storage(const Machine& m) {
    const bool service_mode = static_cast<bool>(os::require_local_system());
    if (!service_mode)
        if (auto s = os::require_elevation(); !s) return fail(s.error());
    return state::open_host_storage(!service_mode, m.state);
}

Result<std::optional<Relocation>> read_journal(const Machine& m) {
    auto storage = open_storage(m);
    if (!storage) return fail(storage.error());
    return state::read_relocation_journal(*storage);
}

Status write_journal(const Machine& m, const Relocation& journal) {
    auto storage = open_storage(m);
    if (!storage) return fail(storage.error());
    return state::write_relocation_journal(*storage, journal);
}

Status register_new_services(Machine& m) {
    auto folder = os::program_files_path(kNew.host_folder);
    if (!folder) return fail(folder.error());
    if (auto s = m.check_program(*folder / kNew.service_program); !s) return s;
    if (auto s = maintenance::install_maintenance_copy(kNew, m.check_program); !s) return s;
    auto maintenance = maintenance::maintenance_service_info(kNew);
    if (!maintenance) return fail(maintenance.error());
    if (auto s = installer::configure_service(m.control, *maintenance); !s) return s;
    if (auto s = start_new_maintenance(m); !s) return s;
    auto host = installer::host_service_info(kNew);
    if (!host) return fail(host.error());
    // Automatic only once the former services are stopped.
    host->start_type = StartType::manual;
    if (auto s = installer::configure_service(m.control, *host); !s) return s;
    auto entry = safemode::read_entry(m.safe_mode, kOld.host_service);
    if (!entry) return fail(entry.error());
    if (*entry) return safemode::write_entry(m.safe_mode, kNew.host_service);
    return {};
}

Status stop_former_services(Machine& m, const Relocation& journal) {
    if (!journal.from_maintenance)
        if (auto s = stop_if_registered(m, kOld, Which::maintenance); !s) return s;
    return stop_if_registered(m, kOld, Which::host);
}

Status stop_both_hosts(Machine& m) {
    if (auto s = stop_if_registered(m, kNew, Which::host); !s) return s;
    return stop_if_registered(m, kOld, Which::host);
}

Status set_start_types(Machine& m, Toward toward) {
    if (toward == Toward::current) {
        if (auto s = set_if_registered(m, kOld, Which::maintenance, StartType::manual); !s) return s;
        if (auto s = set_if_registered(m, kOld, Which::host, StartType::manual); !s) return s;
        return set_if_registered(m, kNew, Which::host, StartType::automatic);
    }
    if (auto s = set_if_registered(m, kNew, Which::host, StartType::manual); !s) return s;
    if (auto s = set_if_registered(m, kOld, Which::host, StartType::automatic); !s) return s;
    return set_if_registered(m, kOld, Which::maintenance, StartType::automatic);
}

Result<RegisteredHosts> registered_hosts(Machine& m) {
    RegisteredHosts hosts;
    auto former = registered(m, kOld, Which::host);
    if (!former) return fail(former.error());
    auto current = registered(m, kNew, Which::host);
    if (!current) return fail(current.error());
    hosts.former = *former;
    hosts.current = *current;
    return hosts;
}

Result<bool> new_side_active(Machine& m) {
    auto hosts = registered_hosts(m);
    if (!hosts) return fail(hosts.error());
    if (!hosts->current) return false;
    if (!hosts->former) return true;
    auto roots = state::program_data_roots();
    if (!roots) return fail(roots.error());
    std::error_code ec;
    return std::filesystem::exists(roots->first, ec);
}

Status verify_new_host(Machine& m, const Relocation& journal) {
    if (auto s = stop_if_registered(m, kOld, Which::host); !s) return s;
    auto current = registered(m, kNew, Which::host);
    if (!current) return fail(current.error());
    if (!*current) return fail("The new Host service is missing");
    auto storage = open_storage(m);
    if (!storage) return fail(storage.error());
    if (auto s = state::remove_state_file(*storage, state::kUpdateHealthFile); !s) return s;
    if (auto s = state::write_update_hold(storage->services, storage->dir, journal.nonce, true); !s) return s;
    if (auto s = ensure_started(m.control, kNew.host_service); !s) return s;
    auto former = registered(m, kOld, Which::host);
    if (!former) return fail(former.error());
    const std::optional<std::string_view> other =
        *former ? std::optional<std::string_view>(kOld.host_service) : std::nullopt;
    return wait_until_healthy(m.control, kNew.host_service, HealthExpectation{journal.version, journal.nonce}, other,
                              m.read_health);
}

Status release_update_hold(Machine& m) {
    if (auto s = remove_update_hold(m); !s) return s;
    return start_new_maintenance(m);
}

Status start_new_maintenance(Machine& m) {
    auto found = registered(m, kNew, Which::maintenance);
    if (!found) return fail(found.error());
    if (!*found) return {};
    auto status = m.control.services.query_status(kNew.maintenance_service);
    if (!status) return fail(status.error());
    if (status->state != ServiceState::stopped) return {};
    return m.control.services.start(kNew.maintenance_service);
}

Status restore_former_host(Machine& m, const Relocation& journal) {
    if (auto s = remove_update_hold(m); !s) return s;
    auto former = registered(m, kOld, Which::host);
    if (!former) return fail(former.error());
    if (!*former) return fail("The earlier Host service is missing");
    auto current = registered(m, kNew, Which::host);
    if (!current) return fail(current.error());
    if (auto s = ensure_started(m.control, kOld.host_service); !s) return s;
    retarget(kNew, kOld);
    const std::optional<std::string_view> other =
        *current ? std::optional<std::string_view>(kNew.host_service) : std::nullopt;
    if (auto s = wait_until_healthy(m.control, kOld.host_service, std::nullopt, other, m.read_health); !s) return s;
    auto maintenance = registered(m, kOld, Which::maintenance);
    if (!maintenance) return fail(maintenance.error());
    if (!*maintenance) return {};
    if (auto s = set_start_type(m, kOld.maintenance_service, StartType::automatic); !s) return s;
    if (journal.maintenance_running) return ensure_started(m.control, kOld.maintenance_service);
    return {};
}

Status remove_new_install(Machine& m, bool keep_files) {
    auto current = registered(m, kNew, Which::host);
    if (!current) return fail(current.error());
    if (*current) {
        if (auto s = stop_and_wait(m.control, kNew.host_service, m.host_stop_seconds); !s) return s;
        if (auto s = delete_service(m, kNew.host_service); !s) return s;
    }
    if (auto s = safemode::remove_entry(m.safe_mode, kNew.host_service); !s) return s;
    if (keep_files) return {};
    if (auto s = remove_install_keys(kNew, m.registry); !s) return s;
    auto folder = os::program_files_path(kNew.host_folder);
    if (!folder) return fail(folder.error());
    return remove_tree(*folder, false);
}

Status finish_rollback(Machine& m) {
    auto current = registered(m, kNew, Which::host);
    if (!current) return fail(current.error());
    if (*current) return {};
    auto maintenance = registered(m, kNew, Which::maintenance);
    if (!maintenance) return fail(maintenance.error());
    if (*maintenance) {
        if (runs_here(m, kNew.maintenance_service)) {
            if (auto s = set_start_type(m, kNew.maintenance_service, StartType::disabled); !s) return s;
        } else {
            if (auto s = stop_and_wait(m.control, kNew.maintenance_service, m.maintenance_stop_seconds); !s) return s;
        }
        if (auto s = delete_service(m, kNew.maintenance_service); !s) return s;
    }
    auto folder = os::program_files_path(kNew.maintenance_folder);
    if (!folder) return fail(folder.error());
    return remove_tree(*folder, false);
}

Status finish_commit(Machine& m, Relocation& journal) {
    if (auto s = remove_former_install(m, journal.from_maintenance); !s) return s;
    if (auto s = start_new_maintenance(m); !s) return s;
    journal.phase = RelocationPhase::Finished;
    return write_journal(m, journal);
}

Status return_to_running_host(Machine& m) {
    auto active_new = new_side_active(m);
    if (!active_new) return fail(active_new.error());
    if (auto s = set_start_types(m, *active_new ? Toward::current : Toward::former); !s) return s;
    const os::InstallNames& active = *active_new ? kNew : kOld;
    const os::InstallNames& inactive = *active_new ? kOld : kNew;
    if (*active_new && !runs_here(m, kOld.maintenance_service)) {
        auto found = registered(m, kOld, Which::maintenance);
        if (found && *found) (void)m.control.services.stop(kOld.maintenance_service);
    }
    if (auto s = stop_if_registered(m, inactive, Which::host); !s) return s;
    auto storage = open_storage(m);
    if (!storage) return fail(storage.error());
    (void)state::remove_state_file(*storage, state::kUpdateHoldFile);
    auto found = registered(m, active, Which::host);
    if (!found) return fail(found.error());
    if (*found)
        if (auto s = ensure_started(m.control, active.host_service); !s) return s;
    return start_new_maintenance(m);
}

Status remove_former_install(Machine& m, bool from_maintenance) {
    auto host = registered(m, kOld, Which::host);
    if (!host) return fail(host.error());
    if (*host) {
        if (auto s = stop_and_wait(m.control, kOld.host_service, m.host_stop_seconds); !s) return s;
        if (auto s = delete_service(m, kOld.host_service); !s) return s;
    }
    auto maintenance = registered(m, kOld, Which::maintenance);
    if (!maintenance) return fail(maintenance.error());
    if (*maintenance) {
        auto status = m.control.services.query_status(kOld.maintenance_service);
        if (!status) return fail(status.error());
        if (status->state != ServiceState::stopped) {
            if (from_maintenance || runs_here(m, kOld.maintenance_service)) {
                // It goes when its process ends.
                if (auto s = set_start_type(m, kOld.maintenance_service, StartType::disabled); !s) return s;
            } else if (auto s = stop_and_wait(m.control, kOld.maintenance_service, m.maintenance_stop_seconds); !s) {
                return s;
            }
        }
        if (auto s = delete_service(m, kOld.maintenance_service); !s) return s;
    }
    if (auto s = safemode::remove_entry(m.safe_mode, kOld.host_service); !s) return s;
    if (auto s = carry_update_ring(m); !s) return s;
    retarget(kOld, kNew);
    return remove_install_folders(kOld, true, m.registry);
}

Status remove_unused_new_install(Machine& m) {
    auto host = registered(m, kNew, Which::host);
    if (!host) return fail(host.error());
    auto maintenance = registered(m, kNew, Which::maintenance);
    if (!maintenance) return fail(maintenance.error());
    if (*host || *maintenance) return {};
    return remove_install_folders(kNew, false, m.registry);
}

void clean_up_former_after_uninstall(Machine& m, bool current_host_was_registered) {
    auto former = registered(m, kOld, Which::host);
    if (!former) return;
    bool committed = false;
    if (auto journal = read_journal(m); journal && *journal)
        committed = (*journal)->phase == RelocationPhase::Committed || (*journal)->phase == RelocationPhase::Finished;
    if (*former && !(current_host_was_registered && committed)) return;
    if (auto s = remove_former_install(m, false); !s)
        (void)audit::report_event(m.log, "Velmora Host: earlier installation not fully removed: " +
                                             state::error_text(s.error()));
}

}  // namespace velmora::relocation
