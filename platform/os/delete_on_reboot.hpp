#pragma once
// Deleting a file or an empty folder at the next restart: a root-only list beside the Host
// state folders, each path with the boot it was listed in, worked through by the Host service's
// start once the machine has booted again.

#include <filesystem>

#include "engine/core/error.hpp"

namespace velmora::os {

// Lists `path` for deletion after the next boot.
Status delete_on_reboot(const std::filesystem::path& path);
// Deletes what was listed in an earlier boot (a link as itself, never followed; a folder only
// when empty) and keeps the rest. Best effort: what cannot go is dropped from the list.
void work_through_reboot_list();
// The list's file.
std::filesystem::path reboot_list_path();

}  // namespace velmora::os
