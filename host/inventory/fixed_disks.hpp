#pragma once
// The fixed drives of the drive map, with their sizes and labels: the
// inventory's "disks" and the management requests' drive list.

#include <filesystem>
#include <vector>

#include "host/inventory/record.hpp"
#include "platform/files/drives.hpp"

namespace velmora::inventory {

// Every fixed drive of `drives` whose free-space query succeeds, in letter order; the label
// from the symbolic links of `labels` (udev's by-label folder) that name the drive's device,
// none when no link does.
std::vector<DiskInfo> fixed_disks(const platform::files::DriveMap& drives,
                                  const std::filesystem::path& labels = "/dev/disk/by-label");
// The same over this machine's drive map; empty when the mounts cannot be read.
std::vector<DiskInfo> fixed_disks();

}  // namespace velmora::inventory
