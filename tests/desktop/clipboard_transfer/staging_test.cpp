/*
 * Runs the staging functions on a real folder tree below a temporary XDG_RUNTIME_DIR, so links,
 * owners and permission bits are the file system's own. The tests first get or prepare the staging
 * folder, then change it or write into it, and compare both the returned result and what is left
 * on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "desktop/clipboard_transfer/staging.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

namespace fs = std::filesystem;
using velmora::test::read_bytes;
using velmora::test::write_bytes;

class Staging : public ::testing::Test {
protected:
    // The runtime folder has to exist with owner-only access before a test starts, whatever the
    // umask, so that a refusal comes from what the test itself changed.
    void SetUp() override {
        fs::create_directories(run());
        fs::permissions(run(), fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path run() const { return dir_ / "run"; }
    fs::path staged() const { return run() / "velmora" / std::string(kClipboardStaging); }

    velmora::test::TempDir dir_;
    // Declared after dir_ because its initializer reads dir_; for the same reason it is destroyed
    // first.
    velmora::test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_ / "run").string()};
};

TEST_F(Staging, TheFolderIsPrivateAndTheSameEachTime) {
    auto first = clipboard_temp_folder();
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, staged());
    // The mask keeps only the read, write and execute bits, so a special bit such as setgid does
    // not affect the comparison with 0700.
    EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
    auto second = clipboard_temp_folder();
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, *first);
}

TEST_F(Staging, APlantedLinkForTheFolderIsRefusedAndNothingIsWrittenThroughIt) {
    fs::create_directories(run() / "velmora");
    // Both the parent and the link's target are given 0700, which leaves the link itself as the
    // only reason to refuse.
    fs::permissions(run() / "velmora", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ / "elsewhere");
    fs::permissions(dir_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(dir_ / "elsewhere", staged());
    EXPECT_FALSE(clipboard_temp_folder());
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(write_new_file(staged(), [](unsigned) { return std::string("x.bin"); }, bytes));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(Staging, AFolderOpenToOthersOrOfAnotherUserIsRefused) {
    ASSERT_TRUE(clipboard_temp_folder());
    // Mode 0707: the owner is right and only the access for others is wrong.
    fs::permissions(staged(), fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
    EXPECT_FALSE(clipboard_temp_folder());
    // Back to 0700, so that the refusal after chown can come only from the owner.
    fs::permissions(staged(), fs::perms::owner_all, fs::perm_options::replace);
    // Without root the test ends here as skipped, but the permission check above has already run.
    if (::geteuid() != 0) GTEST_SKIP() << "Giving the folder to another user needs root";
    ASSERT_EQ(::chown(staged().c_str(), 65534, 65534), 0);
    auto refused = clipboard_temp_folder();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not a private folder of this user"), std::string::npos);
    EXPECT_FALSE(write_new_file(staged(), [](unsigned) { return std::string("x.bin"); }, std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(fs::is_empty(staged()));
}

TEST_F(Staging, FilesAreMadeNewPassingPlantedLinksAndTakenNames) {
    auto folder = clipboard_temp_folder();
    ASSERT_TRUE(folder);
    write_bytes(dir_ / "target", {9, 9});
    fs::create_symlink(dir_ / "target", *folder / "a.bin");
    write_bytes(*folder / "b.bin", {7});
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    // The name maker gets the number of the try, from 1: 1 gives a.bin, which is a link, 2 gives
    // b.bin, which exists, and 3 gives c.bin, the first free name.
    const auto names = [](unsigned n) { return std::string(1, static_cast<char>('a' + n - 1)) + ".bin"; };
    auto made = write_new_file(*folder, names, bytes);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, *folder / "c.bin");
    EXPECT_EQ(read_bytes(*made), bytes);
    // The link's target keeps its bytes, so the first try did not write through the link.
    EXPECT_EQ(read_bytes(dir_ / "target"), (std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(read_bytes(*folder / "b.bin"), std::vector<std::uint8_t>{7});
    EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Staging, TwoPicturesOfOneSecondGetTwoFiles) {
    // The same second twice: what follows the dash after the time has to tell the names apart.
    const std::string a = picture_file_name(1766000000), b = picture_file_name(1766000000);
    EXPECT_NE(a, b);
    for (const std::string& name : {a, b}) {
        EXPECT_TRUE(name.starts_with("Clipboard picture 1766000000-")) << name;
        EXPECT_TRUE(name.ends_with(".bmp")) << name;
    }
}

TEST_F(Staging, APrivateSubfolderIsMadeOnceOnly) {
    auto folder = staging_folder(kPasteStaging);
    ASSERT_TRUE(folder) << folder.error().chain();
    auto made = make_private_folder(*folder, "1-2-0");
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
    // Unlike clipboard_temp_folder, which returns the existing folder again, a second call with
    // the same name fails, and the caller can recognise the case by EEXIST.
    auto again = make_private_folder(*folder, "1-2-0");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), EEXIST);
}

}  // namespace
}  // namespace velmora::desktop::clipboard_transfer
