#include <gtest/gtest.h>

#include "desktop/clipboard_transfer/names.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

namespace fs = std::filesystem;

TEST(ClipboardNames, NumberedCandidates) {
    struct Row {
        std::string_view name;
        unsigned n;
        std::string_view want;
    };
    for (const Row& r : std::initializer_list<Row>{{"report.pdf", 1, "report.pdf"},
                                                   {"report.pdf", 2, "report (2).pdf"},
                                                   {".profile", 2, ".profile (2)"},
                                                   {".env", 3, ".env (3)"},
                                                   {"archive.tar.gz", 2, "archive.tar (2).gz"},
                                                   {"a.b.c", 2, "a.b (2).c"},
                                                   {"README", 2, "README (2)"},
                                                   {"file.", 2, "file (2)."},
                                                   {"Photos", 20, "Photos (20)"}}) {
        EXPECT_EQ(numbered_name(r.name, r.n), r.want) << r.name << " " << r.n;
    }
}

TEST(ClipboardNames, RemoteJoins) {
    struct Row {
        std::string_view folder;
        std::string_view want;
    };
    for (const Row& r : std::initializer_list<Row>{{"", "\\a"},
                                                   {"/", "/a"},
                                                   {"E:\\Data\\", "E:\\Data\\a"},
                                                   {"F:/x//", "F:/x\\a"},
                                                   {"/srv/x/", "/srv/x/a"},
                                                   {"///", "/a"},
                                                   {"\\\\/", "\\a"},
                                                   {"C:", "C:\\a"}}) {
        EXPECT_EQ(remote_join(r.folder, "a"), r.want) << r.folder;
    }
}

TEST(ClipboardNames, TheFirstFreeLocalNameThenThePlainName) {
    velmora::test::TempDir dir;
    EXPECT_EQ(unique_destination(dir.path(), "photo.bmp"), dir / "photo.bmp");
    velmora::test::write_bytes(dir / "photo.bmp", {1});
    fs::create_directory(dir / "photo (2).bmp");  // a folder takes a name as a file does
    EXPECT_EQ(unique_destination(dir.path(), "photo.bmp"), dir / "photo (3).bmp");
    EXPECT_FALSE(destination_candidate(dir.path(), "photo.bmp", 2));
    // A dangling link is free: its target cannot be examined.
    fs::create_symlink(dir / "nowhere", dir / "photo (3).bmp");
    EXPECT_EQ(unique_destination(dir.path(), "photo.bmp"), dir / "photo (3).bmp");

    for (unsigned n = 1; n <= kLocalNameCandidates; ++n) velmora::test::write_bytes(dir / numbered_name("x.txt", n), {});
    EXPECT_EQ(unique_destination(dir.path(), "x.txt"), dir / "x.txt");
}

}  // namespace
}  // namespace velmora::desktop::clipboard_transfer
