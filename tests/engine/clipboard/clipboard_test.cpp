// The clipboard operations over the in-memory clipboard: limits, precedence,
// what a failed write leaves behind, and that every operation closes again.

#include "engine/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/clipboard/support/dib.hpp"
#include "engine/core/little_endian.hpp"
#include "support/process.hpp"

namespace velmora::clipboard {
namespace {

// Writes each unit low byte first, as CF_UNICODETEXT holds it, and then a 0 unit. Without the
// terminator it gives storage that ends right after the last character.
Bytes utf16_storage(std::u16string_view units, bool terminator = true) {
    Bytes out;
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

class ClipboardOps : public ::testing::Test {
protected:
    // Runs after each test of this fixture, also when an ASSERT ended it early, so a path that
    // returns an error without closing the clipboard is caught too.
    void TearDown() override { EXPECT_FALSE(board.is_open()) << "an operation left the clipboard open"; }
    MemoryClipboard board;
};

TEST_F(ClipboardOps, ReadTextKeepsToTheStorageAndTextLimits) {
    EXPECT_EQ(read_text(board).value(), "") << "no text is empty text";
    // Two limits apply. The storage may hold 65,538 bytes, which is 32,768 units and the
    // terminator. The UTF-8 result has its own limit: 20,000 euro signs take 40,002 bytes of
    // storage but 60,000 bytes as text, hence the other message. A 0 unit ends the text wherever
    // it stands, and storage without one is read to its end.
    struct Case {
        const char* what;
        Bytes storage;
        std::optional<std::string> text;  // else the error
        std::string error;
    } cases[] = {
        {"65,538 bytes of ASCII and a 0 unit", utf16_storage(std::u16string(32'768, u'a')), std::string(32'768, 'a'), ""},
        {"65,540 bytes", utf16_storage(std::u16string(32'769, u'a')), std::nullopt,
         "Clipboard exceeds 32K text limit or has invalid UTF-16 storage"},
        {"an odd size", [] { Bytes b = utf16_storage(u"ab"); b.push_back(0); return b; }(), std::nullopt,
         "Clipboard exceeds 32K text limit or has invalid UTF-16 storage"},
        {"20,000 three-byte characters", utf16_storage(std::u16string(20'000, u'\u20AC')), std::nullopt,
         "Clipboard exceeds 32K text limit"},
        {"a 0 unit in the middle", utf16_storage(std::u16string(u"ab\0cd", 5)), "ab", ""},
        {"no 0 unit at all", utf16_storage(u"xyz", false), "xyz", ""},
        {"a lone surrogate", utf16_storage(std::u16string(1, char16_t(0xD83D))), std::nullopt,
         "invalid utf-16: lone surrogate found"},
    };
    for (const auto& c : cases) {
        // Putting the same format again replaces the storage of the row before.
        board.put(kCfUnicodeText, c.storage);
        auto got = read_text(board);
        if (c.text) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message();
            EXPECT_EQ(*got, *c.text) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message(), c.error) << c.what;
        }
    }
    board.held_by_other = true;
    EXPECT_TRUE(read_text(board).error().code()) << "a clipboard held by another program fails with its error";
}

TEST_F(ClipboardOps, WriteTextAcceptsExactly32KiBWithoutNul) {
    ASSERT_TRUE(write_text(board, std::string(32'768, 'x')));
    // 32,768 units of two bytes and the terminator make 65,538 bytes, the same size that read_text
    // still accepts.
    EXPECT_EQ(board.formats().at(kCfUnicodeText).size(), 65'538u);
    // Puts a second format beside the text, so that the next write has something to clear away.
    board.put(kCfDib, Bytes(40, 1));
    ASSERT_TRUE(write_text(board, "\xE2\x82\xAC"));
    EXPECT_EQ(board.formats().size(), 1u) << "text alone replaces the clipboard";
    EXPECT_EQ(board.formats().at(kCfUnicodeText), utf16_storage(u"\u20AC"));
    // The refused writes below must leave this state as it is, so the text has to be checked
    // before the clipboard is emptied.
    const auto before = board.formats();
    EXPECT_EQ(write_text(board, std::string(32'769, 'x')).error().message(), "Invalid clipboard text");
    EXPECT_EQ(write_text(board, std::string("a\0b", 3)).error().message(), "Invalid clipboard text");
    EXPECT_EQ(board.formats(), before);
}

TEST_F(ClipboardOps, ASnapshotRoundTripsThroughEveryFormat) {
    ClipboardContents in{.text = "t\xC3\xA9", .html = "<p>x</p>", .rtf = "{\\rtf1 x}", .spreadsheet = "<Workbook/>",
                         .picture = test::make_dib({})};
    ASSERT_TRUE(write_contents(board, in));
    // RTF is stored with a 0 byte at its end. Reading takes it off again, or the comparison with
    // in.rtf below would fail.
    EXPECT_EQ(*board.named(kRtfFormat), Bytes({'{', '\\', 'r', 't', 'f', '1', ' ', 'x', '}', 0}));
    auto out = read_contents(board);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, in.text);
    // HTML is the one field that comes back changed: what is read has the fragment wrapping around
    // it.
    EXPECT_EQ(out->html, wrap_fragment("<p>x</p>"));
    EXPECT_EQ(out->rtf, in.rtf);
    EXPECT_EQ(out->spreadsheet, in.spreadsheet);
    EXPECT_EQ(out->picture, in.picture);
}

TEST_F(ClipboardOps, UnusableFormatsOnlyLeaveTheirFieldAbsent) {
    // Each format is broken in its own way: a lone surrogate, RTF that ends at its first byte,
    // bytes that are not UTF-8, and HTML without its header. read_text fails on such a surrogate,
    // while read_contents succeeds and leaves the field out.
    board.put(kCfUnicodeText, utf16_storage(std::u16string(1, char16_t(0xD800))));
    board.put_named(kRtfFormat, Bytes{0, 'x'});
    board.put_named(kSpreadsheetFormat, Bytes{0xFF, 0});
    board.put_named(kHtmlFormat, Bytes{'n', 'o'});
    auto out = read_contents(board);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

TEST_F(ClipboardOps, WriteContentsSkipsWhatTheClipboardRefuses) {
    // RTF is the only field and its format cannot be registered, so nothing is left to write. That
    // has another message than the case below, where the clipboard turns down each entry offered.
    board.unregisterable.insert(std::string(kRtfFormat));
    EXPECT_EQ(write_contents(board, {.rtf = "{\\rtf1}"}).error().message(), "Nothing to put on the clipboard");
    board.refused.insert(kCfUnicodeText);
    ASSERT_TRUE(write_contents(board, {.text = "a", .picture = Bytes(40, 2)})) << "one entry taken is success";
    EXPECT_EQ(board.formats().size(), 1u);
    // Now both entries are refused. The clipboard was emptied before they were offered, so the
    // picture from the write above is gone as well.
    board.refused.insert(kCfDib);
    EXPECT_EQ(write_contents(board, {.text = "a", .picture = Bytes(40, 2)}).error().message(),
              "The clipboard did not take what was copied");
    EXPECT_TRUE(board.formats().empty()) << "a write that failed after emptying leaves the clipboard empty";
}

TEST_F(ClipboardOps, PrivateContentFollowsTheThreeMarkers) {
    EXPECT_FALSE(is_private_content(board));
    // The first two markers count by being present, whatever their data. The history marker means
    // private when it holds a four-byte zero; a 1, two bytes or 65 bytes do not count.
    struct Case {
        std::string_view format;
        Bytes data;
        bool is_private;
    } cases[] = {
        {kExcludeFromMonitoring, {}, true},
        {kViewerIgnore, {1}, true},
        {kIncludeInHistory, {0, 0, 0, 0}, true},
        {kIncludeInHistory, {1, 0, 0, 0}, false},
        {kIncludeInHistory, {0, 0}, false},
        {kIncludeInHistory, Bytes(65, 0), false},
    };
    for (const auto& c : cases) {
        // Each row starts from an empty clipboard, or a marker from an earlier row would decide
        // the result.
        board.clear();
        board.put_named(c.format, c.data);
        EXPECT_EQ(is_private_content(board), c.is_private) << c.format << " of " << c.data.size() << " bytes";
    }
    board.held_by_other = true;
    // A clipboard that cannot be opened gives false here, not an error.
    EXPECT_FALSE(is_private_content(board));
}

TEST_F(ClipboardOps, FilesComeBeforeAPictureAndArePassedInOrder) {
    EXPECT_EQ(read_files_or_picture(board)->type, ClipboardKind::Type::Empty);
    board.put(kCfUnicodeText, utf16_storage(u"x"));
    EXPECT_EQ(read_files_or_picture(board)->type, ClipboardKind::Type::TextOnly);
    // One byte under the smallest picture accepted. The text is still there, but a bad picture is
    // reported and not passed over in favour of it.
    board.put(kCfDib, Bytes(39, 0));
    EXPECT_EQ(read_files_or_picture(board).error().message(), "The picture on the clipboard is too large");
    board.put(kCfDib, Bytes(40, 3));
    EXPECT_EQ(read_files_or_picture(board)->picture, Bytes(40, 3));
    // A file list without entries still comes before the picture, so the kind is Files with
    // nothing in it.
    board.put(kCfHdrop, build_drop_files({}));
    auto empty_list = read_files_or_picture(board);
    EXPECT_EQ(empty_list->type, ClipboardKind::Type::Files);
    EXPECT_TRUE(empty_list->files.empty());
    // Drive paths, network shares and paths from the root are all accepted, and they come back in
    // the order given.
    ASSERT_TRUE(write_file_list(board, {"C:\\b.txt", "\\\\server\\share\\a", "/home/u/c"}));
    EXPECT_EQ(read_files_or_picture(board)->files, (std::vector<std::string>{"C:\\b.txt", "\\\\server\\share\\a", "/home/u/c"}));
    // A list of 101 names is an error and is not cut to the first 100.
    board.put(kCfHdrop, build_drop_files(std::vector<std::string>(101, "C:\\x")));
    EXPECT_EQ(read_files_or_picture(board).error().message(), "More than 100 files are on the clipboard");
    board.put(kCfHdrop, build_drop_files({std::string(32'768, 'a')}));
    EXPECT_EQ(read_files_or_picture(board).error().message(), "Invalid copied file name");
}

TEST_F(ClipboardOps, FileListsAndPicturesAreCheckedBeforeTheClipboardIsTouched) {
    ASSERT_TRUE(write_text(board, "keep"));
    const auto before = board.formats();
    EXPECT_EQ(write_file_list(board, {}).error().message(), "Invalid clipboard files");
    EXPECT_EQ(write_file_list(board, std::vector<std::string>(101, "C:\\a")).error().message(), "Invalid clipboard files");
    // One bad path refuses the whole list, so the good one before it is not written either.
    EXPECT_EQ(write_file_list(board, {"C:\\a", "relative\\b"}).error().message(), "Invalid clipboard file");
    // A drive without a separator after it does not count as a full path.
    EXPECT_EQ(write_file_list(board, {"C:"}).error().message(), "Invalid clipboard file");
    // The length of 6 keeps the NUL and the "b" in the string; a plain literal would end at the
    // NUL and pass as a good path.
    EXPECT_EQ(write_file_list(board, {std::string("C:\\a\0b", 6)}).error().message(), "Invalid clipboard file");
    EXPECT_EQ(write_picture(board, Bytes(39, 0)).error().message(), "Invalid clipboard picture");
    EXPECT_EQ(board.formats(), before);
    // 40 bytes is the smallest picture accepted, and the bytes are stored unchanged.
    ASSERT_TRUE(write_picture(board, Bytes(40, 9)));
    EXPECT_EQ(board.formats().at(kCfDib), Bytes(40, 9));
}

TEST(ClipboardReceivedPaths, AnEntryThatIsNoPlainFileEndsTheWalkWithItsName) {
    velmora::test::TempDir dir;
    std::ofstream(dir.path() / "a.txt") << "a";
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink(dir.path() / "a.txt", dir.path() / "link.txt");
    // The walk reports its failure here, since next() itself can only return a path or nothing.
    // The variable must outlive the walk.
    std::optional<Error> error;
    ClipboardPaths paths(dir.path(), {"a.txt", "folder", "link.txt", "missing"}, error);
    EXPECT_EQ(paths.next(), dir.path() / "a.txt");
    // A folder is handed out like a file.
    EXPECT_EQ(paths.next(), dir.path() / "folder");
    EXPECT_FALSE(paths.next());
    ASSERT_TRUE(error);
    // The link's target exists, yet the link itself ends the walk. "missing" comes after it and is
    // not reached, so the error names the link.
    EXPECT_EQ(error->message(), "link.txt did not arrive");
    EXPECT_FALSE(paths.next()) << "the walk stays ended";

    std::optional<Error> missing;
    // A walk can end at its first entry, so a caller has to look at the error even when no path
    // came out.
    ClipboardPaths gone(dir.path(), {"missing"}, missing);
    EXPECT_FALSE(gone.next());
    EXPECT_EQ(missing->message(), "missing did not arrive");
}

}  // namespace
}  // namespace velmora::clipboard
