#include "desktop/automatic/cleanup.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

TEST(UpdateCleanup, OnlyTheUpdatesOwnFoldersCount) {
    const fs::path temp = "/tmp/t";
    const std::optional<fs::path> setup = fs::path("/tmp/t/Velmora-setup-1");
    struct Case {
        fs::path folder;
        bool counts;
    } cases[] = {
        {"/tmp/t/Velmora-setup-1", true},
        {"/tmp/t/Velmora-update-2", true},
        {"/tmp/t/Velmora-setup-1/Velmora-update-3", true},
        {"/tmp/t/Velmora-setup-1/Velmora-setup-4", false},
        {"/tmp/t/other/Velmora-update-5", false},
        {"/tmp/t/Velmora-setup-1/../Velmora-update-6", false},
        {"/tmp/t/./Velmora-update-7", false},
        {"/tmp/Velmora-update-8", false},
        {"/tmp/t/velmora-update-9", false},
        {"/tmp/t/Update-10", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_update_folder(c.folder, temp, setup), c.counts) << c.folder;
    // The recorded scratch folder is the installer's folder only where the update makes one.
    EXPECT_EQ(installer_folder(setup, temp), setup);
    EXPECT_FALSE(installer_folder(fs::path("/tmp/t/x"), temp));
    EXPECT_FALSE(installer_folder(fs::path("/elsewhere/Velmora-setup-1"), temp));
    EXPECT_FALSE(installer_folder(fs::path("/tmp/t/Velmora-setup-1/Velmora-setup-2"), temp));
    EXPECT_FALSE(installer_folder(std::nullopt, temp));
}

// Run as root, the cleanup must remove a planted link, never the folder it points to.
TEST(UpdateCleanup, DeletesTheFoldersButNeverFollowsALink) {
    test::TempDir dir;
    const fs::path temp = dir / "tmp";
    const fs::path precious = dir / "precious";
    fs::create_directories(precious / "inner");
    test::write_text_file(precious / "inner" / "keep.txt", "keep");
    const fs::path staging = temp / "Velmora-setup-1";
    fs::create_directories(staging / "payload" / "deep");
    test::write_text_file(staging / "payload" / "deep" / "file.bin", "x");
    fs::create_directory_symlink(precious, staging / "payload" / "link-to-precious");
    fs::create_symlink(precious / "inner" / "keep.txt", staging / "file-link");
    const fs::path scratch = temp / "Velmora-update-2";
    fs::create_directories(scratch);
    const fs::path unrelated = temp / "Velmora-other";
    fs::create_directories(unrelated);
    // A recorded scratch folder that is itself a link: the link goes, not its target.
    const fs::path linked = temp / "Velmora-update-3";
    fs::create_directory_symlink(precious, linked);

    clean_update_folders(temp, staging, scratch);
    clean_update_folders(temp, std::nullopt, linked);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(test::read_text_file(precious / "inner" / "keep.txt"), "keep");

    // A path through ".." is never deleted, even when it names an update folder.
    const fs::path target = temp / "Velmora-update-4";
    fs::create_directories(target);
    fs::create_directories(temp / "Velmora-setup-5");
    clean_update_folders(temp, temp / "Velmora-setup-5" / ".." / "Velmora-update-4", std::nullopt);
    EXPECT_TRUE(fs::exists(target));
}

// The installer folder gone and a link planted in its place: the link leads nowhere the cleanup goes.
TEST(UpdateCleanup, NeverFollowsALinkOnTheWayToAFolder) {
    test::TempDir dir;
    const fs::path temp = dir / "tmp";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere / "Velmora-update-2");
    test::write_text_file(elsewhere / "Velmora-update-2" / "keep.txt", "keep");
    fs::create_directories(temp);
    fs::create_directory_symlink(elsewhere, temp / "Velmora-setup-1");
    const fs::path setup = temp / "Velmora-setup-1";
    clean_update_folders(temp, setup / "Velmora-update-2", setup);
    EXPECT_EQ(test::read_text_file(elsewhere / "Velmora-update-2" / "keep.txt"), "keep");
    remove_tree("relative/Velmora-update-3");  // only absolute paths are deleted
}

}  // namespace
}  // namespace velmora::desktop::automatic
