// The System folder's programs shipped beside the desktop program, where run-once support starts
// the technician's tools from: the folder "System" beside it as an installation lays it out, and
// the build's host/system beside the build's desktop/, which holds each tool console under its
// name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system_folder/desktop_programs.hpp"
#include "support/process.hpp"

namespace velmora::system_folder {
namespace {

namespace fs = std::filesystem;

void place_programs(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    test::write_text_file(folder / "cmd.exe", "#!/bin/sh\n");
    fs::permissions(folder / "cmd.exe", fs::perms(0755));
}

TEST(ShippedSystemFolder, BesideAnInstalledProgramOrTheBuildsDesktopProgram) {
    test::TempDir dir;
    place_programs(dir / "installed/System");
    place_programs(dir / "build/host/system");
    // Beside a program in no desktop/ folder.
    place_programs(dir / "host/system");
    fs::create_directories(dir / "build/desktop");
    place_programs(dir / "open/System");
    fs::permissions(dir / "open/System", fs::perms(0777));
    fs::create_directories(dir / "empty/System");
    struct Case {
        fs::path program;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {dir / "installed/Velmora-Host", dir / "installed/System"},
        {dir / "build/desktop/Velmora-Viewer", dir / "build/host/system"},
        // The build's folder only beside the build's desktop/.
        {dir / "elsewhere/Velmora-Viewer", std::nullopt},
        // A folder others could change, or one without the programs, is not taken.
        {dir / "open/Velmora-Viewer", std::nullopt},
        {dir / "empty/Velmora-Viewer", std::nullopt},
        {"Velmora-Viewer", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(shipped_system_folder(c.program), c.found) << c.program;
}

// The build's own: every tool console is there under its name, the one program the build makes
// for them all.
TEST(ShippedSystemFolder, TheBuildsFolderHoldsEveryConsoleUnderItsName) {
    const fs::path build = VELMORA_BINARY_DIR;
    const auto found = shipped_system_folder(build / "desktop/Velmora-Viewer");
    ASSERT_EQ(found, build / "host/system");
    const std::string console = test::read_text_file(*found / "tool-console");
    ASSERT_FALSE(console.empty());
    for (const std::string_view name : tool_consoles()) {
        const fs::path program = *found / name;
        EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
        EXPECT_TRUE(test::read_text_file(program) == console) << program << " is not the build's tool console";
    }
    for (const char* shell : {"cmd.exe", "WindowsPowerShell/v1.0/powershell.exe"})
        EXPECT_EQ(::access((*found / shell).c_str(), X_OK), 0) << shell;
}

}  // namespace
}  // namespace velmora::system_folder
