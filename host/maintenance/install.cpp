#include "host/maintenance/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/core/fd.hpp"
#include "engine/signature/publisher.hpp"
#include "host/installer/setup_dir.hpp"
#include "host/maintenance/placement.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/relocation/services.hpp"
#include "host/state/storage.hpp"
#include "platform/os/account.hpp"
#include "platform/os/delete_on_reboot.hpp"

namespace velmora::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr int kDeleteAttempts = 26;
constexpr std::chrono::milliseconds kDeletePause{200};

// Whether something is at `path` (a link counts as itself).
Result<bool> exists_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail_errno("Could not inspect " + path.string());
}

// One attempt to delete the program: a program that runs is in use (its write-open fails with
// ETXTBSY) and stays, as Windows keeps the file of a running program.
Status delete_unless_running(const fs::path& program) {
    {
        const Fd probe(::open(program.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!probe && errno != ENOENT) return fail_errno("Could not delete " + program.string());
    }
    if (::unlink(program.c_str()) != 0 && errno != ENOENT) return fail_errno("Could not delete " + program.string());
    return {};
}

Result<bool> folder_is_empty(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return fail_errno("Could not list " + folder.string());
    bool empty = true;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    const int error = errno;
    ::closedir(dir);
    if (empty && error != 0) return fail(Error::platform("Could not list " + folder.string(), error));
    return empty;
}

}  // namespace

Status verify_maker(const fs::path& program) { return signature::verify_publisher(program); }

Result<installer::ServiceDefinition> open_maintenance_service(installer::ServiceControl& control,
                                                              const os::InstallNames& names) {
    if (auto s = os::require_local_system(); !s) return fail(s.error());
    auto definition = maintenance_service_info(names);
    if (!definition) return fail(definition.error());
    if (auto ours = installer::open_host_service(control, *definition); !ours) return fail(ours.error());
    return definition;
}

Status install_maintenance_copy(const os::InstallNames& names, const ProgramCheck& check) {
    auto folder = os::program_files_path(names.maintenance_folder);
    if (!folder) return fail(folder.error());
    if (auto s = installer::create_setup_helper_dir(*folder); !s) return s;
    const fs::path target = *folder / names.maintenance_program;
    auto present = exists_at(target);
    if (!present) return fail(present.error());
    if (*present)
        if (auto s = state::verify_storage_security(target, false, true); !s) return s;
    auto root = installer::installation_root(names);
    if (!root) return fail(root.error());
    const fs::path source = *root / names.service_program;
    if (auto s = check(source); !s) return s;

    // The copy takes the name in one rename, so a Maintenance service still running from the
    // old copy keeps its file.
    if (auto placed = copy_program_into_place(source, target); !placed)
        return fail("The Maintenance program could not be put in place", std::move(placed.error()));
    // The publisher check reads the signature beside the program.
    auto signed_source = exists_at(signature::signature_path(source));
    if (!signed_source) return fail(signed_source.error());
    if (*signed_source)
        if (auto s = place_signature(source, target, SignatureWrite::renamed); !s) return s;
    if (auto s = state::verify_storage_security(target, false, true); !s) return s;
    return check(target);
}

Status install_and_start_maintenance(installer::ServiceControl& control, const os::InstallNames& names,
                                     const ProgramCheck& check) {
    if (auto s = os::require_elevation(); !s) return s;
    if (auto s = install_maintenance_copy(names, check); !s) return s;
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

    auto folder = os::program_files_path(names.maintenance_folder);
    if (!folder) return fail(folder.error());
    auto folder_there = exists_at(*folder);
    if (!folder_there) return fail(folder_there.error());
    if (*folder_there)
        if (auto s = state::verify_storage_security(*folder, true, true); !s) return s;

    const fs::path program = *folder / names.maintenance_program;
    auto program_there = exists_at(program);
    if (!program_there) return fail(program_there.error());
    if (*program_there) {
        if (auto s = state::verify_storage_security(program, false, true); !s) return s;
        Status deleted = delete_unless_running(program);
        for (int attempt = 1; !deleted && attempt < kDeleteAttempts; ++attempt) {
            control.sleep(kDeletePause);
            deleted = delete_unless_running(program);
        }
        if (!deleted) {
            if (auto s = os::delete_on_reboot(program); !s) return s;
            if (auto s = os::delete_on_reboot(*folder); !s) return s;
        }
        // The signature beside the copy is never in use; without it the folder can go.
        const fs::path signature = signature::signature_path(program);
        if (::unlink(signature.c_str()) != 0 && errno != ENOENT)
            return fail_errno("Could not delete " + signature.string());
    }

    if (*folder_there) {
        auto empty = folder_is_empty(*folder);
        if (!empty) return fail(empty.error());
        if (*empty && ::rmdir(folder->c_str()) != 0 && errno != ENOENT)
            return fail_errno("Could not remove " + folder->string());
    }
    return {};
}

}  // namespace velmora::maintenance
