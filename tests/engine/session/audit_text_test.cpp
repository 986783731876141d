/*
 * Fixes the exact wording of the audit lines for cleaned text, transfer folders, clipboard reads,
 * recording notices and time stamps. Each test feeds a table or a few direct calls through one
 * function and compares whole strings, so a changed comma or bracket fails. The 600-character cut
 * and the `?` for control characters appear both in clean_audit_text and in
 * describe_transfer_folder. Clipboard answers are built from JSON text first, because the
 * functions under test take a parsed value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/audit_text.hpp"
#include "support/text.hpp"

namespace velmora::session {
namespace {

using testing_support::repeat;

// A text that does not parse is reported here and the test goes on with a default value. The fatal
// ASSERT macros cannot be used, since they need a function that returns void.
json::Value value_of(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(json::Value());
}

TEST(AuditText, Cleaning) {
    struct Row {
        std::string text;
        std::string want;
    };
    // Literals are split after a hex escape because a following letter such as `d` would be read
    // as another hex digit. U+0085 takes two bytes but becomes a single `?`, and a stray 0xff byte
    // becomes U+FFFD (ef bf bd).
    const std::vector<Row> rows = {
        {"a\tb\nc\x7f" "d\xc2\x85" "e\xc2\x9f", "a?b?c?d?e?"},
        {"no\xc2\xa0" "break", "no\xc2\xa0" "break"},  // U+00A0 is no control character
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"  kept as it is  ", "  kept as it is  "},
        {repeat("x", 700), repeat("x", 600)},
        // The limit counts characters, not bytes.
        {repeat("\xe2\x82\xac", 700), repeat("\xe2\x82\xac", 600)},
        {repeat("\n", 601), repeat("?", 600)},
    };
    for (const Row& row : rows) EXPECT_EQ(clean_audit_text(row.text), row.want) << row.text.size();
}

TEST(AuditText, TransferFolder) {
    struct Row {
        std::optional<std::string> folder;
        std::string name;
        std::string want;
    };
    // A folder starting with `/` keeps forward slashes; the drive paths get backslashes
    // throughout. A missing and an empty folder give the same fixed name. In the last row the 600
    // characters are used up by `/` and 599 letters, so the file name is cut off.
    const std::vector<Row> rows = {
        {"/home/user//", "a.txt", "/home/user/a.txt"},
        {"/", "a.txt", "/a.txt"},
        {"/srv/in", "a.txt", "/srv/in/a.txt"},
        {"C:/Temp/", "a.txt", "C:\\Temp\\a.txt"},
        {"C:\\Temp", "a.txt", "C:\\Temp\\a.txt"},
        {"C:\\Temp\\\\", "a.txt", "C:\\Temp\\\\a.txt"},  // only one trailing backslash goes
        {"D:/x\\y/", "z", "D:\\x\\y\\z"},
        {std::nullopt, "a.txt", "Velmora transfer folder\\a.txt"},
        {"", "a.txt", "Velmora transfer folder\\a.txt"},
        {"C:\\In\tbox", "line\nbreak.txt", "C:\\In?box\\line?break.txt"},
        {"/" + repeat("d", 700), "a", "/" + repeat("d", 599)},
    };
    for (const Row& row : rows) EXPECT_EQ(describe_transfer_folder(row.folder, row.name), row.want) << row.want;
}

TEST(AuditText, ClipboardRead) {
    struct Row {
        std::string answer;
        std::string formats;  // the detail of a clipboardFormats read
        std::string read;     // of a clipboardRead
    };
    const std::string text = "Text clipboard: host to viewer";
    // When an answer holds several kinds, the bundle wins over files and the picture wins over
    // files. Folders are listed before files, each with a backslash. The two read kinds differ
    // only when there are files but no folders: a clipboardFormats read still writes "and 0
    // folder(s)", a clipboardRead leaves it out. Anything unrecognised falls back to the text
    // line.
    const std::vector<Row> rows = {
        {R"({"files":[{"name":"a"},{"name":"b"}],"folders":[{"name":"F"}]})",
         "File clipboard: host to viewer, 2 file(s) and 1 folder(s): F\\, a, b",
         "File clipboard: host to viewer, 2 file(s) and 1 folder(s): F\\, a, b"},
        {R"({"files":[{"name":"a"},{"name":"b"}]})", "File clipboard: host to viewer, 2 file(s) and 0 folder(s): a, b",
         "File clipboard: host to viewer, 2 file(s): a, b"},
        {R"({"folders":[{"name":"F"},{"name":"G"}],"files":[]})",
         "File clipboard: host to viewer, 0 file(s) and 2 folder(s): F\\, G\\",
         "File clipboard: host to viewer, 0 file(s) and 2 folder(s): F\\, G\\"},
        // Only objects with a text `name` count.
        {R"({"files":[{"name":"a"},"b",{"name":3},{"size":1},null]})",
         "File clipboard: host to viewer, 1 file(s) and 0 folder(s): a", "File clipboard: host to viewer, 1 file(s): a"},
        {R"({"files":{"name":"a"},"folders":[]})", text, text},
        {R"({"image":{"name":"Picture 1.bmp"},"files":[{"name":"a"}]})", "Picture clipboard: host to viewer (Picture 1.bmp)",
         "Picture clipboard: host to viewer (Picture 1.bmp)"},
        {R"({"image":"Picture 1.bmp"})", "Picture clipboard: host to viewer ()", "Picture clipboard: host to viewer ()"},
        {R"({"image":{"name":7}})", "Picture clipboard: host to viewer ()", "Picture clipboard: host to viewer ()"},
        {R"({"bundle":{"name":"x"}})", "Clipboard: host to viewer, formats (x)", "Clipboard: host to viewer, formats (x)"},
        {R"({"bundle":{"kinds":"text, cells","name":"x"},"files":[{"name":"a"}]})",
         "Clipboard: host to viewer, text, cells (x)", "Clipboard: host to viewer, text, cells (x)"},
        {R"({"bundle":true})", "Clipboard: host to viewer, formats ()", "Clipboard: host to viewer, formats ()"},
        {R"({"text":"hello"})", text, text},
        {R"("not an object")", text, text},
    };
    for (const Row& row : rows) {
        const json::Value answer = value_of(row.answer);
        EXPECT_EQ(clipboard_read_audit_text(answer), row.formats) << row.answer;
        EXPECT_EQ(clipboard_read_audit_text(answer, ClipboardReadKind::text), row.read) << row.answer;
    }

    // Kept in a named value because collect_names hands back string views, not copies.
    const json::Value listed = value_of(R"({"files":[{"name":"a"},{"x":1},{"name":"b"}],"other":[{"name":"c"}]})");
    EXPECT_EQ(names_under_key(listed, "files"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names_under_key(listed, "folders"), std::vector<std::string>{});
    EXPECT_EQ(collect_names(listed.find("other")), std::vector<std::string_view>{"c"});
    EXPECT_EQ(collect_names(nullptr), std::vector<std::string_view>{});
}

TEST(AuditText, RecordingNotice) {
    constexpr std::uint64_t kTime = 1709210096;  // 2024-02-29T12:34:56Z
    // The bracket is left open so that each expectation can add its own tail before closing it.
    const std::string on = "The technician's Viewer is recording this session, sealed to the organisation's recording "
                           "key (PC time 2024-02-29T12:34:56Z";
    EXPECT_EQ(recording_notice(true, true, kTime, std::nullopt), on + ")");
    EXPECT_EQ(recording_notice(true, false, kTime, std::nullopt),
              on + "; this Viewer does not report its recording progress)");

    const std::string off = "The technician's Viewer stopped recording (PC time 2024-02-29T12:34:56Z";
    EXPECT_EQ(recording_notice(false, true, kTime, std::nullopt), off + ")");
    // Once recording is off, the note about missing progress is gone even though the second
    // argument is false. Zero counts are still written, and the Viewer's own byte count appears
    // only when it is set.
    EXPECT_EQ(recording_notice(false, false, kTime, RecordingProgress{std::nullopt, 1800, 52428800}),
              off + "; the PC sent 1800 frames, 52428800 bytes while it recorded)");
    EXPECT_EQ(recording_notice(false, true, kTime, RecordingProgress{49000000, 0, 0}),
              off + "; the PC sent 0 frames, 0 bytes while it recorded; the Viewer reported 49000000 bytes written)");
}

TEST(AuditText, FormatUtc) {
    struct Row {
        std::uint64_t seconds;
        std::string want;
    };
    // The rows cross the places where date arithmetic tends to break: the leap day of 2000, the
    // first second past a signed 32-bit count, and the step from 9999 to a five-digit year.
    const std::vector<Row> rows = {
        {0, "1970-01-01T00:00:00Z"},
        {59, "1970-01-01T00:00:59Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {2147483648, "2038-01-19T03:14:08Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
        {9223372036854775807, "292277026596-12-04T15:30:07Z"},
    };
    for (const Row& row : rows) EXPECT_EQ(format_utc(row.seconds), row.want) << row.seconds;
    // The largest count still gives a time stamp.
    EXPECT_TRUE(format_utc(UINT64_MAX).ends_with("Z"));
}

}  // namespace
}  // namespace velmora::session
