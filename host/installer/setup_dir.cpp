/*
 * Finds the folder the setup helper runs from and lets the storage check decide whether it may;
 * folders for the helper are made by the same create_program_dir() as other program folders.
 */
#include "host/installer/setup_dir.hpp"

#include <system_error>

#include "host/installer/services.hpp"
#include "host/state/storage.hpp"

namespace velmora::installer {

Status require_protected_setup_dir(const std::filesystem::path& program) {
    std::filesystem::path exe = program;
    if (exe.empty()) {
        std::error_code ec;
        exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(Error::platform("Could not find the running program", ec.value()));
    }
    // A bare file name has no parent path, and "/" is its own parent; neither names a folder that
    // could be checked.
    if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("Missing setup helper directory");
    if (auto r = state::verify_storage_security(exe.parent_path(), true, true); !r)
        return fail("The Host setup helper must run from the installer's protected setup folder: " +
                    r.error().message());
    return {};
}

// A program folder is exactly this: root's, read and execute for users, checked leniently.
Status create_setup_helper_dir(const std::filesystem::path& path) { return create_program_dir(path); }

}  // namespace velmora::installer
