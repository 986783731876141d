// Where the service finds its status program.

#include "host/status/session_bar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace velmora::status {
namespace {

namespace fs = std::filesystem;

// Three steps lead to the status program: a prefix is cut from a path, a list of names is chosen,
// and the first of them that is a file is taken from the service's own folder. The prefix and name
// checks work on plain values, the later ones on real files and links in a temporary folder, so
// their order matters. Here only a prefix before a drive letter and colon goes: the UNC form and
// the bare \\?\C stay as they are.
TEST(StatusAppPath, TheExtendedLengthPrefixOfADriveIsDropped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\\\?\\C:\\Program Files\\Velmora Host", "C:\\Program Files\\Velmora Host"},
        {"\\\\?\\UNC\\server\\share\\Velmora Host", "\\\\?\\UNC\\server\\share\\Velmora Host"},
        {"\\\\?\\C", "\\\\?\\C"},
        {"/opt/velmora/Velmora Host", "/opt/velmora/Velmora Host"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(without_extended_prefix(in), out) << in;
}

// The order of the result is the order of search: with true, the current name stands before the
// former one and wins when both exist.
TEST(StatusAppPath, NamesTried) {
    EXPECT_EQ(status_program_names(false, os::kCurrentNames), (std::vector<std::string_view>{"Velmora-Host"}));
    EXPECT_EQ(status_program_names(false, os::kFormerNames), (std::vector<std::string_view>{"Olvenar-Host"}));
    EXPECT_EQ(status_program_names(true, os::kFormerNames),
              (std::vector<std::string_view>{"Velmora-Host", "Olvenar-Host"}));
}

// The stream is a temporary, so the file is written and closed when this returns.
void touch(const fs::path& p) { std::ofstream(p) << "program"; }

TEST(StatusAppPath, AFolderNamedLikeTheProgramIsPassedOverAndALinkToAFileTaken) {
    test::TempDir dir;
    const std::vector<std::string_view> both = {"Velmora-Host", "Olvenar-Host"};
    // A folder must neither count as a match nor end the search.
    fs::create_directory(dir / "Velmora-Host");
    auto missing = find_status_program(dir.path(), both);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), kStatusAppMissing);
    touch(dir / "real");
    fs::create_symlink(dir / "real", dir / "Olvenar-Host");
    EXPECT_EQ(find_status_program(dir.path(), both), dir / "Olvenar-Host");
    // The folder has to go first, since no file can be written under its name. The link still
    // resolves, so the result shows that the earlier name wins.
    fs::remove(dir / "Velmora-Host");
    touch(dir / "Velmora-Host");
    EXPECT_EQ(find_status_program(dir.path(), both), dir / "Velmora-Host");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_FALSE(find_status_program(dir.path(), {"dangling"}));
}

TEST(StatusAppPath, TheFolderOfTheCanonicalExecutableAndItsNames) {
    test::TempDir dir;
    for (const char* folder : {"Velmora Host", "Olvenar Host", "elsewhere"}) fs::create_directory(dir / folder);
    touch(dir / "Velmora Host" / "Velmora-Service");
    touch(dir / "Velmora Host" / "Velmora-Host");
    touch(dir / "Olvenar Host" / "Olvenar-Service");
    touch(dir / "Olvenar Host" / "Velmora-Host");
    // The link's own folder holds no program, so only a lookup from the resolved path can succeed.
    fs::create_symlink(dir / "Velmora Host" / "Velmora-Service", dir / "elsewhere" / "service");

    EXPECT_EQ(status_app_path(dir / "elsewhere" / "service", false), dir / "Velmora Host" / "Velmora-Host")
        << "through the link to the real folder";
    auto former = status_app_path(dir / "Olvenar Host" / "Olvenar-Service", false);
    ASSERT_FALSE(former) << "a former installation never looks for the current name";
    EXPECT_EQ(former.error().message(), kStatusAppMissing);
    // Same folder as the failure above: the flag alone adds the name that is found.
    EXPECT_EQ(status_app_path(dir / "Olvenar Host" / "Olvenar-Service", true), dir / "Olvenar Host" / "Velmora-Host");
    EXPECT_FALSE(status_app_path(dir / "no such program", false));
}

}  // namespace
}  // namespace velmora::status
