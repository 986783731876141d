/*
 * Checks the rules that turn folder paths into a drive letter and a list of components, and the
 * rules for names inside those folders. Requested paths go through the strict check, which also
 * asks for the drive's type; absolute folders of the Host go through a looser split. The drive
 * types come from a fixed function, so the results do not depend on the drives of the machine
 * running the tests.
 */
#include "engine/files/storage/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::files::storage {
namespace {

// Fixed, removable and CD-ROM drives are accepted by the path check; remote drives, RAM disks and
// letters without a root are refused. Both cases of C are listed because the check passes the
// letter on as it was written.
DriveType test_drives(char drive) {
    switch (drive) {
        case 'C': case 'c': case 'D': return DriveType::fixed;
        case 'E': return DriveType::removable;
        case 'F': return DriveType::cdrom;
        case 'N': return DriveType::remote;
        case 'R': return DriveType::ramdisk;
        default: return DriveType::no_root;
    }
}

// Builds a name from the real constants, with one character repeated in place of the digits.
// Another count or a character such as 'g' gives a nearly right name.
std::string partial(char fill, std::size_t digits = 64) {
    return std::string(kPartialPrefix) + std::string(digits, fill) + std::string(kPartialSuffix);
}

TEST(FileAreaPaths, PartialTransferNames) {
    // A partial transfer name needs exactly 64 hex digits, in either case and even mixed. The
    // prefix and suffix must match in case.
    const std::pair<std::string, bool> rows[] = {
        {partial('a'), true},
        {partial('F'), true},
        {".kz4w-" + std::string(32, '0') + std::string(32, 'C') + ".part", true},
        {partial('a', 63), false},
        {partial('a', 65), false},
        {partial('g'), false},
        {".kz4w-" + std::string(63, 'a') + "-.part", false},
        {".KZ4W-" + std::string(64, 'a') + ".part", false},
        {".kz4w-" + std::string(64, 'a') + ".PART", false},
        {".kz4w-" + std::string(64, 'a') + ".parts", false},
        {"", false},
    };
    for (const auto& [name, want] : rows) {
        EXPECT_EQ(is_partial_transfer_name(name), want) << name;
        // The name rule refuses every name with the exact prefix.
        if (name.starts_with(kPartialPrefix)) {
            // Names with the prefix but a wrong rest, such as 63 digits, are thus neither partial
            // transfers nor openable: the prefix stays reserved even when the name is malformed.
            EXPECT_EQ(is_openable_name(name), want) << name;
        }
    }
    EXPECT_TRUE(is_openable_name(".KZ4W-" + std::string(64, 'a') + ".part"));  // an ordinary name
    EXPECT_TRUE(is_openable_name("report.txt"));
    EXPECT_FALSE(is_openable_name("con.txt"));
}

TEST(FileAreaPaths, RequestedFolders) {
    struct Row {
        std::string path;
        std::optional<DrivePath> parts;  // none: refused with `error`
        const char* error = "";
    };
    // The messages fix the order of the checks: length and control characters, then the drive
    // form, then the drive type, then the components from left to right. So a leading tab is
    // reported as an invalid path and not as a relative one. 2045 letters after the three bytes of
    // the root make 2048 bytes, which pass the length check and fail only as a component. Empty
    // and "." components are dropped, while ".." is refused and never resolved.
    const Row rows[] = {
        {"C:\\", DrivePath{'C', {}}},
        {"C:/", DrivePath{'C', {}}},
        {"c:\\Users\\me", DrivePath{'c', {"Users", "me"}}},
        {"D:/Data/x", DrivePath{'D', {"Data", "x"}}},
        {"C:\\\\Users//.\\me\\\\", DrivePath{'C', {"Users", "me"}}},
        {"E:\\stick", DrivePath{'E', {"stick"}}},
        {"F:\\disc", DrivePath{'F', {"disc"}}},
        {"C:\\...x\\.hidden", DrivePath{'C', {"...x", ".hidden"}}},
        {"C:\\" + std::string(2045, 'a'), std::nullopt, "Invalid path component"},  // 2048 bytes
        {"C:\\" + std::string(2046, 'a'), std::nullopt, "Invalid directory path"},
        {"C:\\a\tb", std::nullopt, "Invalid directory path"},
        {"C:\\a\x7f", std::nullopt, "Invalid directory path"},
        {"C:\\a\xc2\x9f", std::nullopt, "Invalid directory path"},
        {"\tC:\\", std::nullopt, "Invalid directory path"},
        {"", std::nullopt, "Only absolute local drive paths are supported"},
        {"C:", std::nullopt, "Only absolute local drive paths are supported"},
        {"C:x", std::nullopt, "Only absolute local drive paths are supported"},
        {"\\\\server\\share", std::nullopt, "Only absolute local drive paths are supported"},
        {"\\\\?\\C:\\Windows", std::nullopt, "Only absolute local drive paths are supported"},
        {"\\\\.\\PhysicalDrive0", std::nullopt, "Only absolute local drive paths are supported"},
        {"Users\\me", std::nullopt, "Only absolute local drive paths are supported"},
        {"\\Users", std::nullopt, "Only absolute local drive paths are supported"},
        {"1:\\x", std::nullopt, "Only absolute local drive paths are supported"},
        {"N:\\share", std::nullopt, "Network and device paths are not allowed"},
        {"R:\\", std::nullopt, "Network and device paths are not allowed"},
        {"Q:\\", std::nullopt, "Network and device paths are not allowed"},
        {"N:\\..", std::nullopt, "Network and device paths are not allowed"},  // drive checked first
        {"C:\\Users\\..\\Windows", std::nullopt, "Relative traversal is not allowed"},
        {"C:/a/../b", std::nullopt, "Relative traversal is not allowed"},
        {"C:\\con\\..", std::nullopt, "Invalid path component"},  // components in order
        {"C:\\a:b", std::nullopt, "Invalid path component"},
        {"C:\\dir.", std::nullopt, "Invalid path component"},
        {"C:\\" + partial('a'), std::nullopt, "Invalid path component"},
        {"C:\\bad\xff", std::nullopt, "Invalid path component"},
    };
    for (const Row& row : rows) {
        const Result<DrivePath> got = check_requested_path(row.path, test_drives);
        if (row.parts) {
            // This must be an ASSERT, as the next line dereferences the result.
            ASSERT_TRUE(got.has_value()) << row.path << ": " << got.error().message();
            EXPECT_EQ(*got, *row.parts) << row.path;
        } else {
            ASSERT_FALSE(got.has_value()) << row.path;
            EXPECT_EQ(got.error().message(), row.error) << row.path;
        }
    }
}

TEST(FileAreaPaths, AbsoluteFolders) {
    // The Host's own folders need no name check, only an absolute, unambiguous form.
    ASSERT_EQ(split_absolute_path("C:\\Users\\me\\Downloads\\Velmora"),
              (DrivePath{'C', {"Users", "me", "Downloads", "Velmora"}}));
    // The component "con" passes here though check_requested_path refuses it, and the trailing
    // slash adds no empty component.
    ASSERT_EQ(split_absolute_path("C:/a/con/"), (DrivePath{'C', {"a", "con"}}));
    for (const char* path : {"", "C:", "Velmora", "\\\\server\\share"})
        EXPECT_EQ(split_absolute_path(path).error().message(), "Absolute local directory required") << path;
    // Traversal is still refused, so the resulting parts can never climb out of the folder they
    // name.
    EXPECT_EQ(split_absolute_path("C:\\a\\..").error().message(), "Relative traversal is not allowed");
}

TEST(FileAreaPaths, DisplayText) {
    // Only the long-path prefix is removed. An ordinary path and a network path come back
    // unchanged, and a byte that is not valid UTF-8 becomes the replacement character U+FFFD, the
    // three bytes EF BF BD.
    EXPECT_EQ(display_path("\\\\?\\C:\\Users\\me"), "C:\\Users\\me");
    EXPECT_EQ(display_path("C:\\Users\\me"), "C:\\Users\\me");
    EXPECT_EQ(display_path("\\\\server\\share"), "\\\\server\\share");
    EXPECT_EQ(display_path("C:\\bad\xff"), "C:\\bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmora::files::storage
