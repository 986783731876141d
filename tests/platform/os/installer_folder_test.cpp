/*
 * Creates installer folders inside a temporary directory and checks their name, their mode and the
 * refusal when a name is taken or the parent is missing. Passing a process number and nanoseconds
 * fixes the name, so tests can compare it exactly or occupy it beforehand. The umask test leaves
 * both out and can check only the form of the generated name.
 */
#include "platform/os/installer_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"

namespace velmora::os {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is reported as a link and not as its target. A failed call gives 0, which
// equals no directory's mode.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

TEST(PrivateInstallerFolder, NamedForTheProcessAndTheSubSecondNanoseconds) {
    struct Case {
        std::uint32_t pid;
        std::uint32_t nanoseconds;
        const char* name;
    };
    // The process number is written in decimal and the nanoseconds in lower-case hex padded to
    // eight digits: 500'000'000 is 0x1dcd6500, and 0xabc becomes 00000abc. The largest value,
    // 999'999'999, is 0x3b9ac9ff and still fits.
    const Case cases[] = {
        {1234, 500'000'000, "Velmora-setup-1234-1dcd6500"},
        {7, 0, "Velmora-setup-7-00000000"},
        {42, 0xabc, "Velmora-setup-42-00000abc"},
        {4294967295u, 999'999'999, "Velmora-setup-4294967295-3b9ac9ff"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        auto made = create_installer_folder(dir.path(), c.pid, c.nanoseconds);
        ASSERT_TRUE(made) << made.error().chain();
        EXPECT_EQ(*made, dir / c.name);
        EXPECT_TRUE(fs::is_directory(*made)) << c.name;
    }
}

TEST(PrivateInstallerFolder, OnlyItsOwnerMayEnterItWhateverTheUmask) {
    test::TempDir dir;
    // With mask 0 nothing is filtered, so a wider mode would show. With mask 0777 a mode given
    // only at creation would end as 0700 & ~0777 = 0, so the expected 0700 has to hold
    // independently of the umask.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        // The umask belongs to the whole process, so it is put back right after the call, before
        // an assertion can leave the test.
        const mode_t before = ::umask(mask);
        auto made = create_installer_folder(dir.path());
        ::umask(before);
        ASSERT_TRUE(made) << made.error().chain();
        EXPECT_EQ(made->parent_path(), dir.path());
        const std::string prefix = "Velmora-setup-" + std::to_string(::getpid()) + "-";
        const std::string name = made->filename().string();
        ASSERT_TRUE(name.starts_with(prefix)) << name;
        const std::string digits = name.substr(prefix.size());
        EXPECT_GE(digits.size(), 8u) << name;
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(mode_of(*made), S_IFDIR | 0700) << "umask " << mask;
        struct stat st{};
        ASSERT_EQ(::stat(made->c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        fs::remove(*made);
    }
}

TEST(PrivateInstallerFolder, AnExistingNameIsRefusedAndLeftAsItWas) {
    test::TempDir dir;
    const fs::path taken = dir / "Velmora-setup-1234-1dcd6500";
    fs::create_directory(taken);
    // Set explicitly because the umask would trim the mode at creation. From 0777, any tightening
    // of the existing folder shows in the comparison below.
    fs::permissions(taken, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    test::write_text_file(taken / "planted", "kept");
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, dir / "Velmora-setup-1234-00000001");
    // Taken before the calls, so that a change made through the link to its target would be
    // noticed.
    const mode_t elsewhere_mode = mode_of(elsewhere);

    struct Case {
        const char* what;
        fs::path parent;
        std::uint32_t nanoseconds;
    };
    const Case cases[] = {
        {"a folder of that name", dir.path(), 500'000'000},
        {"a link of that name", dir.path(), 1},
        {"a missing parent", dir / "missing", 2},
    };
    for (const Case& c : cases) {
        auto made = create_installer_folder(c.parent, 1234, c.nanoseconds);
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error().message(), "Cannot create the installer's private folder") << c.what;
        // The message is the same for all three cases, and the system's error code is found in the
        // cause.
        ASSERT_NE(made.error().cause(), nullptr) << c.what;
        EXPECT_TRUE(made.error().cause()->code()) << c.what;
    }
    EXPECT_EQ(mode_of(taken), S_IFDIR | 0777);
    EXPECT_EQ(test::read_text_file(taken / "planted"), "kept");
    EXPECT_EQ(mode_of(elsewhere), elsewhere_mode);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace velmora::os
