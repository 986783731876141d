// Removing a program folder: links as themselves, what cannot be deleted listed for the restart.

#include "host/relocation/folders.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine/paths/paths.hpp"
#include "platform/os/delete_on_reboot.hpp"
#include "support/process.hpp"

namespace velmora::relocation {
namespace {

namespace fs = std::filesystem;

class RemoveTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "program folders belong to root; these tests need root";
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir.path() / "program-data");
        fs::create_directories(tree() / "sub");
        velmora::test::write_text_file(tree() / "a.bin", "a");
        velmora::test::write_text_file(tree() / "sub" / "b.bin", "b");
        velmora::test::write_text_file(outside.path() / "kept.txt", "kept");
        fs::create_symlink(outside.path(), tree() / "link-to-folder");
        fs::create_symlink(outside.path() / "kept.txt", tree() / "sub" / "link-to-file");
    }
    fs::path tree() const { return dir.path() / "Olvenar Host"; }
    std::string reboot_list() const {
        return fs::exists(os::reboot_list_path()) ? velmora::test::read_text_file(os::reboot_list_path()) : "";
    }

    velmora::test::TempDir dir;
    velmora::test::TempDir outside;
    paths::ScopedRoots roots{dir.path()};
};

TEST_F(RemoveTree, RemovesTheTreeAndItsLinksWithoutFollowingThem) {
    ASSERT_TRUE(remove_tree(tree(), true));
    EXPECT_FALSE(fs::exists(tree()));
    EXPECT_TRUE(fs::exists(outside.path() / "kept.txt"));
    EXPECT_EQ(reboot_list(), "");
}

TEST_F(RemoveTree, AMissingPathIsDoneAndAFileOrALinkIsNoFolder) {
    EXPECT_TRUE(remove_tree(dir.path() / "missing", false));
    auto file = remove_tree(tree() / "a.bin", false);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), (tree() / "a.bin").string() + " is not a folder");
    auto link = remove_tree(tree() / "link-to-folder", false);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), (tree() / "link-to-folder").string() + " is not a folder");
    EXPECT_TRUE(fs::exists(outside.path() / "kept.txt"));
}

// A file with another mounted over it cannot be deleted or moved: the mount stands for a file in use.
TEST_F(RemoveTree, AFileThatCannotBeDeletedIsListedForTheRestartWithItsFolder) {
    for (const bool reboot_delete : {true, false}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(2);
            const std::string busy = (tree() / "sub" / "b.bin").string();
            if (::mount((outside.path() / "kept.txt").c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(2);
            const bool removed = static_cast<bool>(remove_tree(tree(), reboot_delete));
            const std::string list = reboot_list();
            const bool listed = list.find("\t" + busy + "\n") != std::string::npos &&
                                list.find("\t" + (tree() / "sub").string() + "\n") != std::string::npos &&
                                list.find("\t" + tree().string() + "\n") != std::string::npos;
            const bool busy_listed = list.find("\t" + busy + "\n") != std::string::npos;
            const bool rest_gone = !fs::exists(tree() / "a.bin") && fs::exists(busy);
            ::_exit(removed && rest_gone && (reboot_delete ? listed : !busy_listed) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reboot_delete " << reboot_delete;
        fs::remove(os::reboot_list_path());
    }
}

TEST_F(RemoveTree, AnInstallationsFoldersAndKeysGoKeysOfOtherNamesStay) {
    const auto program_files = dir.path() / "program-files";
    fs::create_directories(program_files / "Olvenar Host");
    fs::create_directories(program_files / "Olvenar Maintenance" / "data");
    velmora::test::write_text_file(program_files / "Olvenar Host" / "Olvenar-Service", "x");
    ::chmod(program_files.c_str(), 0755);
    registry::Store store;
    const auto machine = registry::Store::predefined(registry::Predefined::local_machine);
    for (const std::string key : {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Olvenar Host\\deeper\\deepest",
                                  "SOFTWARE\\Morvath\\Olvenar Host\\Settings", "SOFTWARE\\Morvath\\Velmora Host"}) {
        registry::Key made;
        std::uint32_t disposition = 0;
        ASSERT_EQ(store.create_key(machine, key, registry::kWrite | registry::kWow64_64Key, made, disposition),
                  registry::kSuccess);
    }
    ASSERT_TRUE(remove_install_folders(os::kFormerNames, true, store));
    EXPECT_FALSE(fs::exists(program_files / "Olvenar Host"));
    EXPECT_FALSE(fs::exists(program_files / "Olvenar Maintenance"));
    registry::Key probe;
    EXPECT_EQ(store.open_key(machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Olvenar Host",
                             registry::kRead | registry::kWow64_64Key, probe),
              registry::kFileNotFound);
    EXPECT_EQ(store.open_key(machine, "SOFTWARE\\Morvath\\Olvenar Host", registry::kRead | registry::kWow64_64Key, probe),
              registry::kFileNotFound);
    EXPECT_EQ(store.open_key(machine, "SOFTWARE\\Morvath\\Velmora Host", registry::kRead | registry::kWow64_64Key, probe),
              registry::kSuccess);
    // Nothing left to remove is no failure either.
    EXPECT_TRUE(remove_install_folders(os::kFormerNames, true, store));
}

TEST(RebootList, KeepsWhatThisBootListedAndDeletesWhatAnEarlierOneDid) {
    if (::geteuid() != 0) GTEST_SKIP() << "the list is root's; this test needs root";
    velmora::test::TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    fs::create_directories(dir.path() / "program-data");
    velmora::test::write_text_file(dir.path() / "old.bin", "x");
    velmora::test::write_text_file(dir.path() / "new.bin", "x");
    velmora::test::write_text_file(os::reboot_list_path(), "an-earlier-boot\t" + (dir.path() / "old.bin").string() + "\n");
    ASSERT_TRUE(os::delete_on_reboot(dir.path() / "new.bin"));
    os::work_through_reboot_list();
    EXPECT_FALSE(fs::exists(dir.path() / "old.bin"));
    EXPECT_TRUE(fs::exists(dir.path() / "new.bin"));
    EXPECT_NE(velmora::test::read_text_file(os::reboot_list_path()).find((dir.path() / "new.bin").string()),
              std::string::npos);
    EXPECT_EQ(fs::status(os::reboot_list_path()).permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace velmora::relocation
