// The System folder's programs placed from the setup's "System" folder (the build's host/system)
// and taken away again.

#include "host/installer/system_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/system/desktop_programs.hpp"
#include "support/process.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

class SystemFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the System folder's programs are root's";
        ::chmod(dir_.path().c_str(), 0755);
        // The setup's copy, as it places the build's folder beside the service.
        fs::create_directories(source_.parent_path());
        fs::create_directories(system_.parent_path().parent_path());  // /usr/lib, which the machine has
        fs::copy(std::string(VELMORA_BINARY_DIR) + "/host/system", source_, fs::copy_options::recursive);
    }
    static fs::perms mode(const fs::path& p) { return fs::status(p).permissions(); }

    test::TempDir dir_;
    fs::path source_ = dir_ / "Velmora Host" / "System";
    fs::path system_ = dir_ / "lib" / "velmora" / "system";
};

TEST_F(SystemFolder, TheProgramsArePlacedRootsAndReadableByAllAndGoWithTheHost) {
    {
        auto placed = place_system_programs(source_, system_);
        ASSERT_TRUE(placed) << placed.error().chain();
    }
    for (const std::string_view name : kSystemPrograms) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode(system_ / name), fs::perms(0755));
        EXPECT_EQ(test::read_text_file(system_ / name), test::read_text_file(source_ / name));
    }
    for (const fs::path& folder : {system_.parent_path(), system_, system_ / "WindowsPowerShell" / "v1.0"})
        EXPECT_EQ(mode(folder), fs::perms(0755)) << folder;
    // The consoles whose desktop program this machine has, and no other; the program that
    // serves them all is not itself placed.
    const auto installed = system_folder::installed_tool_consoles();
    for (const std::string_view console : system_folder::tool_consoles()) {
        const bool wanted = std::find(installed.begin(), installed.end(), console) != installed.end();
        EXPECT_EQ(fs::exists(system_ / console), wanted) << console;
    }
    EXPECT_FALSE(fs::exists(system_ / kToolConsoleProgram));

    // Placed again over itself (a console whose program has gone since is taken away), with the
    // boot-loader hook an administrator put beside the tools.
    const auto absent = [&](std::string_view console) {
        return std::find(installed.begin(), installed.end(), console) == installed.end();
    };
    for (const std::string_view console : system_folder::tool_consoles()) {
        if (absent(console)) test::write_text_file(system_ / console, "stale");
    }
    test::write_text_file(system_ / "boot-hook", "#!/bin/sh\n");
    {
        auto placed = place_system_programs(source_, system_);
        ASSERT_TRUE(placed) << placed.error().chain();
    }
    for (const std::string_view console : system_folder::tool_consoles()) {
        if (absent(console)) {
            EXPECT_FALSE(fs::exists(system_ / console)) << console;
        }
    }

    ASSERT_TRUE(remove_system_programs(system_));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(system_.parent_path()))
        left.push_back(fs::relative(e.path(), system_.parent_path()).string());
    EXPECT_EQ(left, std::vector<std::string>({"system", "system/boot-hook"}));
    fs::remove(system_ / "boot-hook");
    ASSERT_TRUE(remove_system_programs(system_));
    EXPECT_FALSE(fs::exists(system_.parent_path()));
    EXPECT_TRUE(remove_system_programs(system_)) << "nothing left to remove";
}

TEST_F(SystemFolder, AMissingOrOpenSourceIsRefusedBeforeAnythingIsPlaced) {
    fs::remove(source_ / "msiexec.exe");
    auto missing = place_system_programs(source_, system_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The System folder's program " + (source_ / "msiexec.exe").string() + " is missing");
    EXPECT_FALSE(fs::exists(system_));

    fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/host/system/msiexec.exe", source_ / "msiexec.exe");
    fs::permissions(source_ / "cmd.exe", fs::perms::others_write, fs::perm_options::add);
    auto open = place_system_programs(source_, system_);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "The System folder's program " + (source_ / "cmd.exe").string() +
                                          " cannot be installed");
    EXPECT_FALSE(fs::exists(system_));
}

}  // namespace
}  // namespace velmora::installer
