#include <gtest/gtest.h>

#include <fstream>

#include "desktop/clipboard_transfer/folder_walk.hpp"
#include "support/process.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

Result<std::vector<FolderListing>> walk(std::vector<fs::path> folders) {
    std::size_t total = 0;
    return walk_local_folders(folders, total);
}

TEST(FolderWalk, FoldersComeComponentByComponentAndLinksAreLeftOut) {
    velmora::test::TempDir dir;
    const fs::path top = dir / "Photos";
    fs::create_directories(top / "a" / "c");
    fs::create_directories(top / "a b");
    fs::create_directories(top / "b");
    touch(top / "a" / "x.txt");
    touch(top / "b" / "y.txt");
    touch(top / "z.txt");
    fs::create_directory_symlink(dir.path(), top / "link");
    fs::create_symlink(top / "z.txt", top / "a" / "z-link");
    auto walked = walk({top});
    ASSERT_TRUE(walked) << walked.error().chain();
    ASSERT_EQ(walked->size(), 1u);
    EXPECT_EQ((*walked)[0].folders, (std::vector<std::string>{"a", "a\\c", "a b", "b"}));
    // The last folder pushed is read first.
    EXPECT_EQ((*walked)[0].files, (std::vector<std::string>{"z.txt", "b\\y.txt", "a\\x.txt"}));
}

TEST(FolderWalk, ACopiedLinkToAFolderIsWalkedAsThatFolder) {
    velmora::test::TempDir dir;
    touch(dir / "real" / "inner" / "a.txt");
    fs::create_directory_symlink(dir / "real", dir / "copied");
    auto walked = walk({dir / "copied"});
    ASSERT_TRUE(walked) << walked.error().chain();
    EXPECT_EQ((*walked)[0].folders, (std::vector<std::string>{"inner"}));
    EXPECT_EQ((*walked)[0].files, (std::vector<std::string>{"inner\\a.txt"}));
}

TEST(FolderWalk, NamesTheRemotePcCannotTakeFailTheWalk) {
    for (const char* name : {"CON", "trailing.", "aux.txt"}) {
        velmora::test::TempDir dir;
        touch(dir / "top" / "inner" / name);
        auto walked = walk({dir / "top"});
        ASSERT_FALSE(walked) << name;
        EXPECT_EQ(walked.error().message(), std::string("inner\\") + name + ": Windows on the remote PC cannot take this name");
    }
}

TEST(FolderWalk, SixtyFourLevelsAreWalkedSixtyFiveAreTooDeep) {
    velmora::test::TempDir dir;
    fs::path deep = dir / "top";
    for (int i = 0; i < 64; ++i) deep /= "d";
    fs::create_directories(deep);
    auto walked = walk({dir / "top"});
    ASSERT_TRUE(walked) << walked.error().chain();
    EXPECT_EQ((*walked)[0].folders.size(), 64u);
    fs::create_directory(deep / "d");
    walked = walk({dir / "top"});
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), (dir / "top").string() + ": its folders go too deep to copy");
}

TEST(FolderWalk, TwoFoldersOfThirtyThousandFilesFailOnTheSecond) {
    velmora::test::TempDir dir;
    for (const char* top : {"one", "two"}) {
        fs::create_directories(dir / top);
        for (int i = 0; i < 30'000; ++i) std::ofstream(dir / top / std::to_string(i));
    }
    std::size_t total = 0;
    auto first = walk_local_folders({dir / "one"}, total);
    ASSERT_TRUE(first);
    EXPECT_EQ(total, 30'000u);
    auto both = walk({dir / "one", dir / "two"});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), kTooManyFiles);
}

TEST(FolderWalk, FolderNamesNameFoldersOnly) {
    velmora::test::TempDir dir;
    fs::create_directories(dir / "Photos");
    touch(dir / "file.txt");
    fs::create_directory_symlink(dir / "Photos", dir / "linked");
    EXPECT_EQ(local_folder_names({dir / "file.txt", dir / "missing", dir / "Photos", dir / "linked", "/"}),
              (std::vector<std::string>{"Photos\\", "linked\\"}));
}

}  // namespace
}  // namespace velmora::desktop::clipboard_transfer
