#include "platform/os/known_folders.hpp"

#include <gtest/gtest.h>

#include "engine/paths/paths.hpp"
#include "tests/support/process.hpp"

namespace velmora::os {
namespace {

TEST(InstallNames, TableOfAFolder) {
    struct Case {
        std::filesystem::path folder;
        bool legacy;
    };
    const std::vector<Case> cases = {
        {"/opt/velmora/Olvenar Host", true},       {"/opt/velmora/OLVENAR host", true},
        {"/opt/velmora/olvenar maintenance", true}, {"/opt/velmora/Velmora Host", false},
        {"/opt/velmora/Olvenar", false},           {"/", false},
        {"", false},                               {"/opt/velmora/Olvenar Hos\xc3\xa9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(install_names_for_folder(c.folder).is_legacy(), c.legacy) << c.folder;
    EXPECT_EQ(kCurrentNames.service_program, "Velmora-Service");
    EXPECT_EQ(kAllNames[0], kCurrentNames);
    EXPECT_TRUE(kAllNames[1].is_legacy());
}

TEST(KnownFolders, FollowTheRootsAndRefuseARelativeProgramFiles) {
    test::TempDir dir;
    {
        paths::ScopedRoots roots(dir.path());
        EXPECT_EQ(*known_folder_path(KnownFolder::system), dir / "system");
        EXPECT_EQ(*known_folder_path(KnownFolder::common_programs), dir / "start-menu");
        EXPECT_EQ(*known_folder_path(KnownFolder::public_desktop), dir / "public-desktop");
        EXPECT_EQ(*program_files_path("Velmora Host"), dir / "program-files" / "Velmora Host");
    }
    paths::Roots relative = paths::roots();
    relative.program_files = "opt/velmora";
    paths::ScopedRoots roots(relative);
    auto refused = program_files_path("Velmora Host");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid installation root");
}

}  // namespace
}  // namespace velmora::os
