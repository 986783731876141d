#include "host/installer/install.hpp"

#include <system_error>

#include "engine/paths/paths.hpp"
#include "host/installer/setup_dir.hpp"
#include "host/installer/system_folder.hpp"
#include "host/maintenance/install.hpp"
#include "host/relocation/move.hpp"
#include "host/relocation/services.hpp"
#include "host/state/state_files.hpp"
#include "platform/os/account.hpp"

namespace velmora::installer {
namespace fs = std::filesystem;

namespace {

// The System folder's programs from the "System" folder the setup placed beside the service.
// A setup that placed none leaves the consoles and tools saying they are not installed.
Status install_system_programs(relocation::Machine& m, const ServiceDefinition& definition) {
    const fs::path source = definition.program_path.parent_path() / kSystemSourceFolder;
    std::error_code ec;
    if (!fs::exists(source, ec)) {
        (void)audit::report_event(m.log, "Velmora Host: no System folder programs beside the service in " +
                                             source.string() + "; console runs and tools will not find them");
        return {};
    }
    return place_system_programs(source, paths::system_folder(), paths::roots().polkit_actions);
}

}  // namespace

Status check_installed_executable(const ServiceDefinition& definition, const fs::path& program) {
    std::error_code ec;
    const fs::path running = fs::canonical(program.empty() ? fs::path("/proc/self/exe") : program, ec);
    if (ec) return fail(Error::platform("Could not find the running program", ec.value()));
    const fs::path installed = fs::canonical(definition.program_path, ec);
    if (ec) return fail(Error::platform("Could not find the installed program " + definition.program_path.string(), ec.value()));
    if (running != installed) return fail(std::string(kNotInstalledExecutable));
    return {};
}

Status prepare_install(const fs::path& program, const os::InstallNames& names) {
    if (auto s = os::require_elevation(); !s) return s;
    if (auto s = require_protected_setup_dir(program); !s) return s;
    auto root = installation_root(names);
    if (!root) return fail(root.error());
    return create_program_dir(*root);
}

Status install_service(SetupRun& setup) {
    auto& m = setup.machine;
    auto definition = host_service_info(setup.names);
    if (!definition) return fail(definition.error());
    if (auto s = check_installed_executable(*definition, setup.program); !s) return s;
    if (!setup.names.is_legacy())
        if (auto s = relocation::guard_new_install(m); !s) return s;
    auto safe = safemode::is_safe_mode_boot(m.safe_mode);
    if (!safe) return fail(safe.error());
    if (*safe)
        if (auto s = safemode::write_entry(m.safe_mode, setup.names.host_service); !s) return s;
    if (auto s = install_system_programs(m, *definition); !s) return s;
    if (auto s = start_service_if_stopped(m.control, *definition); !s) return s;
    return maintenance::install_and_start_maintenance(m.control, setup.names, m.check_program);
}

Status remove_service(SetupRun& setup, bool remove) {
    auto& m = setup.machine;
    auto definition = host_service_info(setup.names);
    if (!definition) return fail(definition.error());
    if (auto s = check_installed_executable(*definition, setup.program); !s) return s;
    bool host_was_registered = false;
    if (!remove) {
        if (!setup.names.is_legacy())
            if (auto s = relocation::guard_new_install(m); !s) return s;
    } else {
        auto found = relocation::open_service(m.control, setup.names.host_service);
        host_was_registered = found && *found;
    }
    if (auto s = maintenance::remove_maintenance_service(m.control, setup.names, remove); !s) return s;
    if (auto s = stop_and_remove_service(m.control, *definition, remove, setup.names); !s) return s;
    if (!remove) return {};
    if (!setup.names.is_legacy()) relocation::clean_up_former_after_uninstall(m, host_was_registered);
    bool restart_record = false;
    if (auto storage = state::open_host_storage_for_installer(m.state); storage) {
        auto exists = state::state_file_exists(*storage, state::kSafeModeFile);
        restart_record = exists && *exists;
    }
    if (auto s = safemode::clear_setup(m.safe_mode, restart_record); !s)
        (void)audit::report_event(m.log, "Safe mode could not be undone at uninstall: " + s.error().message());
    // Last: undoing the safe boot above runs the System folder's boot configuration tool. A Host
    // still installed under the other names keeps using the programs.
    const auto& other = setup.names.is_legacy() ? os::kCurrentNames : os::kFormerNames;
    if (auto kept = relocation::open_service(m.control, other.host_service); !kept || *kept) return {};
    return remove_system_programs(paths::system_folder(), paths::roots().polkit_actions);
}

}  // namespace velmora::installer
