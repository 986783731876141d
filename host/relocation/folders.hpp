#pragma once
// Removing a program folder of an installation even while files in it are in use.

#include <filesystem>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/registry/store.hpp"

namespace velmora::relocation {

// Removes the folder and what it holds, links as themselves. A file that cannot be deleted is
// listed for deletion at restart where it is (`reboot_delete`), or first moved aside to
// "{name}.{unix nanoseconds}.retired" so that its name is free again; its folder is then listed
// too. A missing path is done; a file or a link is "{} is not a folder".
Status remove_tree(const std::filesystem::path& folder, bool reboot_delete, const Clock& clock = system_clock());

// The Host and Maintenance folders of `names` under Program Files, then its uninstall entry and,
// once that is gone, its key under "SOFTWARE\Morvath"; the first failure stops.
Status remove_install_folders(const os::InstallNames& names, bool reboot_delete, const registry::Store& registry);
// The uninstall entry of `names` and, once that is gone, its key under "SOFTWARE\Morvath".
Status remove_install_keys(const os::InstallNames& names, const registry::Store& registry);

}  // namespace velmora::relocation
