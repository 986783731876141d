// The folders the setup helper and the Maintenance copy run from: made root's and closed to
// changes by others, and an existing one taken only when nobody else can change it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host/installer/setup_dir.hpp"
#include "support/process.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

TEST(SetupHelperDir, IsMadeWhenMissingAndAnExistingOneMustBeClosedToOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "setup folders belong to root; this test needs root";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    struct Case {
        const char* name;
        int mode;  // -1: missing; otherwise a folder made first with this mode
        bool accepted;
    };
    const Case cases[] = {
        {"missing", -1, true},
        {"root's, others read and enter", 0755, true},
        {"root's alone", 0700, true},
        {"writable by everyone", 0777, false},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir.path() / c.name;
        if (c.mode >= 0) {
            fs::create_directory(folder);
            ::chmod(folder.c_str(), static_cast<mode_t>(c.mode));
        }
        EXPECT_EQ(static_cast<bool>(create_setup_helper_dir(folder)), c.accepted) << c.name;
        if (c.mode < 0) {
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755)) << c.name;
        }
    }
    // A file or a link of that name is not a folder to run from.
    test::write_text_file(dir.path() / "a file", "x");
    EXPECT_FALSE(create_setup_helper_dir(dir.path() / "a file"));
    fs::create_directory_symlink(dir.path() / "root's alone", dir.path() / "a link");
    EXPECT_FALSE(create_setup_helper_dir(dir.path() / "a link"));
}

}  // namespace
}  // namespace velmora::installer
