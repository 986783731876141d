#include "platform/os/pipe_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"

namespace velmora::os {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Made 0711 whatever the umask, set so when it was this account's with another mode, and with
// the folders above it made when missing.
TEST(PipeFolder, Made0711OrSetSo) {
    test::TempDir dir;
    struct Row {
        const char* name;
        mode_t umask;
        std::optional<mode_t> before;  // none: missing
    };
    const Row rows[] = {
        {"new, umask 022", 022, std::nullopt},
        {"new, umask 077", 077, std::nullopt},
        {"an existing 0755 one", 022, 0755},
        {"an existing 0700 one", 022, 0700},
        {"an existing 0711 one", 022, 0711},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path folder = dir / "above" / row.name;
        if (row.before) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), *row.before);
        }
        const mode_t was = ::umask(row.umask);
        const Status made = make_pipe_folder(folder);
        ::umask(was);
        ASSERT_TRUE(made) << made.error().chain();
        EXPECT_EQ(mode_of(folder), 0711u);
    }
}

TEST(PipeFolder, WhatIsNoFolderIsRefusedAndAnotherAccountsIsLeftAsItIs) {
    test::TempDir dir;
    test::write_text_file(dir / "file", "");
    EXPECT_FALSE(make_pipe_folder(dir / "file"));
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    std::filesystem::create_directory(dir / "elsewhere");
    ::chmod((dir / "elsewhere").c_str(), 0755);
    EXPECT_FALSE(make_pipe_folder(dir / "link"));
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
    if (::geteuid() != 0) return;
    std::filesystem::create_directory(dir / "theirs");
    ::chmod((dir / "theirs").c_str(), 0755);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(make_pipe_folder(dir / "theirs"));
    EXPECT_EQ(mode_of(dir / "theirs"), 0755u);
}

}  // namespace
}  // namespace velmora::os
