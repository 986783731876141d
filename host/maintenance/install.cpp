#include "host/maintenance/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "host/maintenance/service_info.hpp"
#include "host/relocation/services.hpp"
#include "platform/os/account.hpp"
#include "platform/os/delete_on_reboot.hpp"

namespace velmora::maintenance {
namespace fs = std::filesystem;

Status install_maintenance_copy(const os::InstallNames& names, const fs::path& program) {
    std::error_code ec;
    const fs::path source = program.empty() ? fs::read_symlink("/proc/self/exe", ec) : program;
    if (ec) return fail(Error::platform("Could not find the running program", ec.value()));
    auto folder = os::program_files_path(names.maintenance_folder);
    if (!folder) return fail(folder.error());
    if (auto s = installer::create_program_dir(*folder); !s) return s;
    const fs::path target = *folder / names.maintenance_program;
    auto nanos = relocation::unix_nanos_text();
    if (!nanos) return fail(nanos.error());
    // A running copy keeps its file: the new one takes the name in one rename.
    const fs::path temporary = *folder / ("." + std::string(names.maintenance_program) + "." + *nanos + ".new");
    if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec))
        return fail(Error::platform("The Maintenance program could not be copied to " + folder->string(), ec.value()));
    if (::chmod(temporary.c_str(), 0755) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        fs::remove(temporary, ec);
        return fail(Error::platform("The Maintenance program could not be put in place", error));
    }
    return {};
}

Status install_maintenance_service(installer::ServiceControl& control, const os::InstallNames& names,
                                   const fs::path& program) {
    if (auto s = os::require_elevation(); !s) return s;
    if (auto s = install_maintenance_copy(names, program); !s) return s;
    auto definition = maintenance_service_info(names);
    if (!definition) return fail(definition.error());
    return installer::start_service_if_stopped(control, *definition);
}

Status remove_maintenance_service(installer::ServiceControl& control, const os::InstallNames& names, bool remove) {
    if (auto s = os::require_elevation(); !s) return s;
    auto definition = maintenance_service_info(names);
    if (!definition) return fail(definition.error());
    if (auto s = installer::stop_and_remove_service(control, *definition, remove, names); !s) return s;
    if (!remove) return {};
    const fs::path copy = definition->program_path;
    std::error_code ec;
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (fs::remove(copy, ec) || !ec) {
            fs::remove(copy.parent_path(), ec);  // only when nothing else is left in it
            return {};
        }
        control.sleep(std::chrono::milliseconds(200));
    }
    if (auto s = os::delete_on_reboot(copy); !s) return s;
    return os::delete_on_reboot(copy.parent_path());
}

}  // namespace velmora::maintenance
