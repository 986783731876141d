// Writing a whole file to disk: contents, truncation, privacy and refusals.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "engine/crash_report/write_file_synced.hpp"
#include "support/process.hpp"

namespace velmora::crash_report {
namespace {

// Exercises write_file_synced and rename_synced on real files, with a fresh temporary folder for
// each test. Failures are checked by errno value and by the exact message, and then by looking at
// what is left on disk. The helper here turns text into the byte span the writer takes without
// copying it, so the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WriteFileSynced, WritesAndTruncates) {
    test::TempDir dir;
    const auto path = dir / "report";
    // One mebibyte goes first so that the five bytes written next would leave a visible tail if
    // the old contents were not cut off.
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(write_file_synced(path, bytes(big)));
    EXPECT_EQ(test::read_text_file(path), big);
    ASSERT_TRUE(write_file_synced(path, bytes("short")));
    EXPECT_EQ(test::read_text_file(path), "short");
    // An empty span is a valid write: it empties the file and does not leave the old contents.
    ASSERT_TRUE(write_file_synced(path, {}));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits; 0600 lets the owner alone read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileSynced, Refusals) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    // The link's target does not exist, so a writer that followed the link would create it. The
    // check after the loop looks for exactly that.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    const struct {
        const char* name;
        std::filesystem::path path;
        int code;
    } rows[] = {
        {"missing folder", dir / "none" / "report", ENOENT},
        {"a folder", dir / "folder", EISDIR},
        {"a symbolic link", dir / "link", ELOOP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = write_file_synced(row.path, bytes("data"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), row.code);
        EXPECT_EQ(r.error().message(), "Could not create " + row.path.string());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(RenameSynced, ReplacesOrKeepsWhatHasTheNameAndSaysWhichCallFailed) {
    test::TempDir dir;
    const auto from = dir / "record.pending", to = dir / "record";
    test::write_text_file(from, "new");
    test::write_text_file(to, "old");
    // Without replacing, a name in use stays as it is and so does the file to be moved.
    auto kept = rename_synced(from, to, false);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().code(), EEXIST);
    EXPECT_EQ(kept.error().message(), "Could not move " + from.string() + " to " + to.string());
    EXPECT_EQ(test::read_text_file(to), "old");
    // The refused move left the source in place, so the same pair can be used again, this time
    // with replacing allowed.
    ASSERT_TRUE(rename_synced(from, to, true));
    EXPECT_EQ(test::read_text_file(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
    // The last move used up the source, so it is written anew. With replacing off, a move to an
    // unused name still succeeds.
    test::write_text_file(from, "free");
    ASSERT_TRUE(rename_synced(from, dir / "free", false));
    EXPECT_EQ(test::read_text_file(dir / "free"), "free");

    // With replacing on, the message names the target alone, unlike the "Could not move" text
    // above. A missing source must leave the target's contents as they were.
    auto missing = rename_synced(dir / "none", to, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().message(), "Could not replace " + to.string());
    EXPECT_EQ(test::read_text_file(to), "new");
}

}  // namespace
}  // namespace velmora::crash_report
