#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "host/inventory/fixed_disks.hpp"

namespace velmora::inventory {
namespace {

namespace fs = std::filesystem;
using platform::files::Drive;
using platform::files::DriveMap;
using platform::files::DriveType;

// Fixed drives only, those whose sizes can be read, in letter order, labelled from the links
// that name their device (udev's escapes undone).
TEST(InventoryFixedDisks, FixedDrivesWithSizesAndLabels) {
    char pattern[] = "/tmp/velmora-disks-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path labels = dir / "by-label";
    fs::create_directories(labels);
    const fs::path node = dir / "node";
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 213)) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "needs root to make a block device node";
    }
    fs::create_symlink(node, labels / "My\\x20Disk");
    const DriveMap drives({Drive{'D', dir.string(), DriveType::removable, 7, 213},
                           Drive{'E', (dir / "missing").string(), DriveType::fixed, 7, 214},
                           Drive{'F', dir.string(), DriveType::fixed, 8, 1},
                           Drive{'C', dir.string(), DriveType::fixed, 7, 213},
                           Drive{'G', dir.string(), DriveType::remote, 7, 213}});
    const auto disks = fixed_disks(drives, labels);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].drive, "C:");
    EXPECT_EQ(disks[0].label, "My Disk");
    EXPECT_EQ(disks[1].drive, "F:");
    EXPECT_EQ(disks[1].label, std::nullopt);
    for (const DiskInfo& d : disks) {
        EXPECT_GT(d.total_bytes, 0u);
        EXPECT_LE(d.free_bytes, d.total_bytes);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::inventory
