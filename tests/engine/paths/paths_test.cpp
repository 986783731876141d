// The data folder roots: this machine's, from the environment, and moved by tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::paths {
namespace {

using test::ScopedEnv;

// Checks how folder locations follow from the environment, with overrides that last for one block
// or one test. Each lookup reads the variables afresh, so the order of overrides and calls decides
// the results. The user's data folder comes from its XDG variable if that is absolute, else from
// HOME, else there is none, while the two machine roots are fixed paths unless moved. Later tests
// apply the same order to the temporary, download, desktop and application folders, adding file
// permissions and the user-dirs file.
TEST(Paths, MachineRoots) {
    EXPECT_EQ(program_data(), "/var/lib/velmora");
    EXPECT_EQ(program_files(), "/opt/velmora");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(*local_app_data(), "/x/data/velmora");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "relative");
        ScopedEnv home("HOME", "/home/ana");
        EXPECT_EQ(*local_app_data(), "/home/ana/.local/share/velmora");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_FALSE(local_app_data());
    }
}

TEST(Paths, TestsMoveEveryRoot) {
    {
        ScopedRoots moved(std::filesystem::path("/tmp/t1"));
        EXPECT_EQ(program_data(), "/tmp/t1/program-data");
        EXPECT_EQ(program_files(), "/tmp/t1/program-files");
        EXPECT_EQ(*local_app_data(), "/tmp/t1/local-app-data");
        {
            // Overrides nest: when the inner one ends, the outer one's roots return, and the
            // machine's own only after both are gone.
            ScopedRoots inner(std::filesystem::path("/tmp/t2"));
            EXPECT_EQ(program_data(), "/tmp/t2/program-data");
        }
        EXPECT_EQ(program_data(), "/tmp/t1/program-data");
    }
    EXPECT_EQ(program_data(), "/var/lib/velmora");
}

TEST(Paths, UserTempFolderIsPrivateOrRefused) {
    test::TempDir dir;
    const ScopedEnv run("XDG_RUNTIME_DIR", dir.path().string());
    auto made = user_temp_folder();
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, dir / "velmora");
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // Opened to others, or a link planted in its place: refused.
    std::filesystem::permissions(*made, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    // The added bit turns 0700 into 0740. The existing folder is refused, not quietly set back to
    // 0700.
    EXPECT_FALSE(user_temp_folder());
    // The path must be free before a link can be created there; remove succeeds because the folder
    // is empty.
    std::filesystem::remove(*made);
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", *made);
    EXPECT_FALSE(user_temp_folder());
    {
        const ScopedEnv no_run("XDG_RUNTIME_DIR", std::nullopt);
        const ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
        EXPECT_EQ(user_temp_folder(), dir / "cache" / "velmora" / "tmp");
    }
}

TEST(Paths, DownloadsFolderFromTheUserDirsFileElseHome) {
    test::TempDir dir;
    const ScopedEnv home("HOME", (dir / "home").string());
    const ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    EXPECT_EQ(downloads_folder(), dir / "home" / "Downloads");
    std::filesystem::create_directories(dir / "config");
    const auto listing = [&](const std::string& text) {
        // Opening truncates the file, so each call replaces the whole listing. The temporary
        // stream closes at the end of the statement, which flushes the text before the next lookup
        // reads it.
        std::ofstream(dir / "config" / "user-dirs.dirs") << text;
    };
    listing("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(downloads_folder(), dir / "home" / "Fetched");
    listing("XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    EXPECT_EQ(downloads_folder(), std::filesystem::path("/srv/incoming"));
    // A relative entry is ignored.
    listing("XDG_DOWNLOAD_DIR=\"Fetched\"\n");
    EXPECT_EQ(downloads_folder(), dir / "home" / "Downloads");
    // The file still holds the relative entry, so with HOME gone neither source yields a folder.
    const ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(downloads_folder());
}

TEST(Paths, DesktopAndUserApplicationsFolders) {
    test::TempDir dir;
    const ScopedEnv home("HOME", (dir / "home").string());
    const ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    // Unset so that a value from the machine running the test cannot replace the HOME default.
    const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(desktop_folder(), dir / "home" / "Desktop");
    EXPECT_EQ(user_applications_folder(), dir / "home" / ".local/share/applications");
    std::filesystem::create_directories(dir / "config");
    std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    EXPECT_EQ(desktop_folder(), dir / "home" / "Bureau");
    {
        const ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
        EXPECT_EQ(user_applications_folder(), dir / "data" / "applications");
    }
    // The desktop entry needs $HOME expanded and the default needs it too, so both routes fail.
    const ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(desktop_folder());
    EXPECT_FALSE(user_applications_folder());
}

}  // namespace
}  // namespace velmora::paths
