#include "platform/files/drives.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace velmora::platform::files {
namespace {

// Device 8:16 is a removable stick in these tables.
bool test_removable(unsigned major, unsigned minor) { return major == 8 && minor == 16; }

std::string line(const char* device, const char* root, const char* point, const char* type) {
    return std::string("30 1 ") + device + " " + root + " " + point + " rw,relatime shared:1 - " + type + " src rw\n";
}

TEST(Drives, MountinfoLines) {
    const std::string text = line("254:0", "/", "/", "ext4") +
                             "31 30 8:16 / /media/My\\040Stick rw - vfat /dev/sdb rw\n" +
                             "garbage line\n" +
                             "32 30 0:5 / /x rw no-dash-field ext4 src rw\n" +
                             line("0:40", "/", "/mnt/back\\134slash", "nfs4");
    const std::vector<MountEntry> mounts = parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].major, 254u);
    EXPECT_EQ(mounts[0].mount_point, "/");
    EXPECT_EQ(mounts[0].fs_type, "ext4");
    EXPECT_EQ(mounts[1].mount_point, "/media/My Stick");
    EXPECT_EQ(mounts[1].minor, 16u);
    EXPECT_EQ(mounts[2].mount_point, "/mnt/back\\slash");
    EXPECT_EQ(mounts[2].fs_type, "nfs4");
}

TEST(Drives, LettersAndTypes) {
    const std::string text = line("254:0", "/", "/", "ext4") +         // C: fixed
                             line("0:24", "/", "/proc", "proc") +       // no letter
                             line("0:9", "/", "/dev", "devtmpfs") +     // no letter
                             line("0:27", "/", "/dev/shm", "tmpfs") +   // inside a pseudo file system
                             line("8:16", "/", "/media/stick", "vfat") +
                             line("11:0", "/", "/media/cdrom", "iso9660") +
                             line("0:40", "/", "/mnt/share", "cifs") +
                             line("0:41", "/", "/home", "ext4") +
                             line("254:0", "/etc/hosts", "/etc/hosts", "ext4") +  // a bind mount of a file
                             line("0:50", "/", "/scratch", "tmpfs") +
                             line("0:51", "/", "/home", "xfs");  // mounted over the first /home
    const DriveMap map(assign_drives(parse_mountinfo(text), test_removable));
    struct Row {
        char letter;
        const char* mount_point;
        DriveType type;
    };
    const Row rows[] = {
        {'C', "/", DriveType::fixed},
        {'D', "/home", DriveType::fixed},
        {'E', "/media/cdrom", DriveType::cdrom},
        {'F', "/media/stick", DriveType::removable},
        {'G', "/mnt/share", DriveType::remote},
        {'H', "/scratch", DriveType::ramdisk},
    };
    ASSERT_EQ(map.drives().size(), std::size(rows));
    for (const Row& row : rows) {
        const Drive* drive = map.drive(row.letter);
        ASSERT_NE(drive, nullptr) << row.letter;
        EXPECT_EQ(drive->mount_point, row.mount_point) << row.letter;
        EXPECT_EQ(drive->type, row.type) << row.letter;
    }
    EXPECT_EQ(map.type_of('f'), DriveType::removable);
    EXPECT_EQ(map.type_of('Z'), DriveType::no_root);
    EXPECT_EQ(map.drive('D')->major, 0u);
    EXPECT_EQ(map.drive('D')->minor, 51u);
}

TEST(Drives, WindowsPaths) {
    const DriveMap map({{'C', "/", DriveType::fixed, 0, 0},
                        {'D', "/home", DriveType::fixed, 0, 0},
                        {'E', "/home/me/usb", DriveType::removable, 0, 0}});
    const std::pair<const char*, const char*> rows[] = {
        {"/", "C:\\"},
        {"/etc/x", "C:\\etc\\x"},
        {"/home", "D:\\"},
        {"/home/", "D:\\"},
        {"/home/me//docs/./a", "D:\\me\\docs\\a"},
        {"/homework", "C:\\homework"},
        {"/home/me/usb/f", "E:\\f"},
    };
    for (const auto& [local, windows] : rows) EXPECT_EQ(map.windows_path(local), windows) << local;
    EXPECT_EQ(map.windows_path("relative"), std::nullopt);
    EXPECT_EQ(DriveMap({}).windows_path("/x"), std::nullopt);
}

TEST(Drives, ThisMachineHasADriveC) {
    Result<DriveMap> map = DriveMap::current();
    ASSERT_TRUE(map.has_value()) << map.error().chain();
    ASSERT_NE(map->drive('C'), nullptr);
    EXPECT_EQ(map->drive('C')->mount_point, "/");
    EXPECT_EQ(map->windows_path("/proc"), "C:\\proc");  // proc has no letter of its own
}

TEST(Drives, OpeningAFolderStaysOnItsDrive) {
    const DriveMap map({{'C', "/", DriveType::fixed, 0, 0}});
    Result<HeldDirectory> etc = open_drive_folder(map, {'c', {"etc"}});
    ASSERT_TRUE(etc.has_value()) << etc.error().chain();
    EXPECT_EQ(etc->path(), "c:\\etc");
    // /proc is another file system mounted inside drive C, so it is no folder of C.
    EXPECT_EQ(open_drive_folder(map, {'C', {"proc"}}).error().message(), "Unexpected file type");
    EXPECT_EQ(open_drive_folder(map, {'Q', {}}).error().code(), ENOENT);
}

TEST(Drives, RequestedFolders) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "area" / "inbox");
    std::filesystem::create_directory_symlink(dir / "area", dir / "link");
    // Drive D: is the temporary folder itself, so the test does not depend on this machine's mounts.
    const DriveMap map({{'D', dir.path().string(), DriveType::fixed, 0, 0},
                        {'N', dir.path().string(), DriveType::remote, 0, 0}});
    struct Row {
        const char* path;
        const char* error;  // empty: resolved
    };
    const Row rows[] = {
        {"", ""},
        {"D:\\area\\inbox", ""},
        {"d:/area//inbox/", ""},
        {"D:\\link\\inbox", "Unexpected file type"},
        {"D:\\area\\..\\area", "Relative traversal is not allowed"},
        {"D:\\area\\con", "Invalid path component"},
        {"N:\\area", "Network and device paths are not allowed"},
        {"Q:\\area", "Network and device paths are not allowed"},
        {"\\\\server\\share", "Only absolute local drive paths are supported"},
    };
    for (const Row& row : rows) {
        Result<HeldDirectory> held = resolve_directory(map, "D:\\area", row.path);
        if (*row.error == '\0') {
            ASSERT_TRUE(held.has_value()) << row.path << ": " << held.error().chain();
            EXPECT_EQ(held->path(), *row.path == '\0' ? "D:\\area" : row.path);
        } else {
            ASSERT_FALSE(held.has_value()) << row.path;
            EXPECT_EQ(held.error().message(), row.error) << row.path;
        }
    }
    EXPECT_EQ(resolve_directory(map, "D:\\missing", "").error().code(), ENOENT);
    EXPECT_EQ(open_absolute_directory(map, "area").error().message(), "Absolute local directory required");
    std::filesystem::create_directory(dir / "area" / "con");
    EXPECT_TRUE(open_absolute_directory(map, "D:\\area\\con").has_value());  // no name rule for the Host's own
}

}  // namespace
}  // namespace velmora::platform::files
