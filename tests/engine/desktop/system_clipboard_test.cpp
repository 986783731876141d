// The operations thread's clipboard over a clipboard in memory: what it
// answers while the clipboard cannot be opened, the forms it converts, and
// the first name of a paste that did not arrive.

#include "engine/desktop/system_clipboard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/clipboard/formats.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

namespace cb = velmora::clipboard;

// A clipboard whose backend is `board` once `available` is set.
struct Fixture {
    cb::MemoryClipboard* board = nullptr;
    bool available = false;
    int opens = 0;
    SystemClipboard clipboard{[this]() -> Result<std::unique_ptr<cb::ClipboardBackend>> {
        ++opens;
        if (!available) return fail("Cannot connect to the X server :99");
        auto b = std::make_unique<cb::MemoryClipboard>();
        board = b.get();
        return std::unique_ptr<cb::ClipboardBackend>(std::move(b));
    }};
};

TEST(SystemClipboard, AClipboardThatCannotBeOpenedIsTriedAgainAndNeverReportsSuccess) {
    Fixture f;
    EXPECT_EQ(f.clipboard.sequence(), 0u);
    EXPECT_FALSE(f.clipboard.is_private_content());
    EXPECT_EQ(f.clipboard.read_text().error().message(), "Cannot connect to the X server :99");
    EXPECT_FALSE(f.clipboard.write_text("x"));
    EXPECT_FALSE(f.clipboard.read_files_or_picture());
    EXPECT_FALSE(f.clipboard.read_contents());

    f.available = true;
    ASSERT_TRUE(f.clipboard.write_text("now"));
    EXPECT_EQ(f.clipboard.read_text().value(), "now");
    EXPECT_TRUE(std::holds_alternative<TextCopied>(f.clipboard.read_files_or_picture().value()));
    const int opens = f.opens;
    (void)f.clipboard.sequence();
    EXPECT_EQ(f.opens, opens);  // kept once open
}

TEST(SystemClipboard, SnapshotsKeepTheirRichPartsThroughABundle) {
    Fixture f;
    f.available = true;
    (void)f.clipboard.sequence();
    ASSERT_NE(f.board, nullptr);
    f.board->put(cb::kCfUnicodeText, cb::utf16_with_terminator("plain"));
    f.board->put_named(cb::kHtmlFormat, cb::encode_html_format("<b>plain</b>"));
    auto read = f.clipboard.read_contents();
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_TRUE((*read)->has_rich_parts());
    EXPECT_EQ((*read)->text(), "plain");

    auto bundle = f.clipboard.encode_bundle(**read);
    ASSERT_TRUE(bundle);
    auto back = f.clipboard.decode_bundle(*bundle);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(dynamic_cast<const SnapshotContents&>(**back).record(),
              dynamic_cast<const SnapshotContents&>(**read).record());
    EXPECT_EQ(f.clipboard.describe_contents(**back), cb::describe_contents(dynamic_cast<const SnapshotContents&>(**read).record()));
    EXPECT_EQ(f.clipboard.bundle_file_name(1700000000, 42), "Velmora clipboard 1700000000-42.vlclip");
}

TEST(SystemClipboard, PathsOfAPasteStopAtTheFirstNameThatDidNotArrive) {
    test::TempDir dir;
    std::ofstream(dir / "a.txt") << "a";
    std::filesystem::create_directory(dir / "folder");
    Fixture f;
    auto all = f.clipboard.clipboard_paths({"a.txt", "folder"}, dir.path());
    ASSERT_TRUE(all) << all.error().chain();
    EXPECT_EQ(*all, (std::vector<std::filesystem::path>{dir / "a.txt", dir / "folder"}));
    auto missing = f.clipboard.clipboard_paths({"a.txt", "gone.txt", "folder"}, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "gone.txt did not arrive");
}

}  // namespace
}  // namespace velmora::desktop
