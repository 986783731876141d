// The strict launcher reader: what it accepts comes back byte for byte, what it changes is only
// the value of the key it was told to, and whatever it cannot fully read it refuses.

#include "platform/shortcuts/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform::shortcuts {
namespace {

struct ReadCase {
    const char* name;
    // A std::string, so that a row can hold a zero byte: the Nul row passes its length of 10, as
    // the literal would otherwise end at the zero.
    std::string text;
    const char* program;  // nullptr: refused
};

class DesktopEntryRead : public ::testing::TestWithParam<ReadCase> {};

// Accepting and finding a program are separate: an entry without Exec, such as a link, is still
// read. The text comparison shows that reading does not normalise anything, not even blanks around
// the equals sign or a missing final line feed.
TEST_P(DesktopEntryRead, AcceptsWhatItUnderstandsAndKeepsIt) {
    const ReadCase& c = GetParam();
    const auto entry = DesktopEntry::read(c.text);
    if (c.program == nullptr) {
        EXPECT_FALSE(entry);
        return;
    }
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->program(), c.program);
    EXPECT_EQ(entry->text(), c.text);
}

// Leaves the main group open, so whatever a row appends belongs to it. Rows about headers and
// group order spell out their own start.
const std::string kHead = "[Desktop Entry]\nType=Application\nName=Host\n";

// In QuotedBackslashes the eight backslashes of the C++ literal are four in the file; the value's
// escaping halves them to two and the quoting to one. CommentsAndOtherGroups repeats Exec in a
// second group, which neither counts as a duplicate nor changes the program. In TooLong the filler
// alone reaches the limit, so the lines around it exceed it. In IllFormedUtf8, C3 opens a two-byte
// sequence that 28 cannot continue. UnknownEscape and ControlInPath put the bad value in Path,
// showing that a valid Exec is not enough for acceptance.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopEntryRead,
    ::testing::Values(
        ReadCase{"Plain", kHead + "Exec=/usr/bin/host --open\n", "/usr/bin/host"},
        ReadCase{"Quoted", kHead + "Exec=\"/opt/velmora/Olvenar Host/Olvenar-Host\" --open %U\n",
                 "/opt/velmora/Olvenar Host/Olvenar-Host"},
        // A backslash in a quoted word is written four times: once for each escaping layer.
        ReadCase{"QuotedBackslashes", kHead + "Exec=\"\\\\\\\\opt\\\\\\\\Host\"\n", "\\opt\\Host"},
        ReadCase{"QuotedSpecials", kHead + "Exec=\"/a\\\\$b\\\\`c\\\\\"d%%e\"\n", "/a$b`c\"d%e"},
        ReadCase{"PercentSign", kHead + "Exec=/opt/100%%/host\n", "/opt/100%/host"},
        ReadCase{"BlanksAroundEquals", kHead + "Exec = /usr/bin/host\n", "/usr/bin/host"},
        ReadCase{"NoExec", "[Desktop Entry]\nType=Link\nURL=https://example.org/\n", ""},
        ReadCase{"EmptyExec", kHead + "Exec=\n", ""},
        ReadCase{"NoFinalLineFeed", kHead + "Exec=/usr/bin/host", "/usr/bin/host"},
        ReadCase{"CommentsAndOtherGroups",
                 "# made by hand\n\n[Desktop Entry]\nExec=/usr/bin/host\nIcon[de]=x\n\n[Desktop Action New]\nExec=/usr/bin/"
                 "other\nName=Again\n",
                 "/usr/bin/host"},
        ReadCase{"TooLong", kHead + "Exec=/x\n#" + std::string(kMaxShortcutBytes, 'a') + "\n", nullptr},
        ReadCase{"IllFormedUtf8", kHead + "Name[fr]=\xC3\x28\nExec=/x\n", nullptr},
        ReadCase{"CarriageReturns", "[Desktop Entry]\r\nExec=/x\r\n", nullptr},
        ReadCase{"Nul", kHead + std::string("Exec=/x\0y\n", 10), nullptr},
        ReadCase{"KeyBeforeGroup", "Exec=/x\n[Desktop Entry]\n", nullptr},
        ReadCase{"OtherGroupFirst", "[Desktop Action A]\nExec=/x\n[Desktop Entry]\nExec=/y\n", nullptr},
        ReadCase{"RepeatedGroup", kHead + "[Desktop Entry]\nExec=/x\n", nullptr},
        ReadCase{"RepeatedKey", kHead + "Exec=/x\nExec=/y\n", nullptr},
        ReadCase{"NotAKey", kHead + "Exec=/x\njust words\n", nullptr},
        ReadCase{"UnclosedHeader", "[Desktop Entry\nExec=/x\n", nullptr},
        ReadCase{"OpenQuote", kHead + "Exec=\"/opt/x --open\n", nullptr},
        ReadCase{"TextAfterQuote", kHead + "Exec=\"/opt/x\"y\n", nullptr},
        ReadCase{"UnknownEscape", kHead + "Exec=/x\nPath=\\q\n", nullptr},
        ReadCase{"FieldCodeAsProgram", kHead + "Exec=%f\n", nullptr},
        ReadCase{"ReservedUnquoted", kHead + "Exec=~/bin/host\n", nullptr},
        ReadCase{"ControlInPath", kHead + "Exec=/x\nPath=/a\\nb\n", nullptr}),
    [](const auto& info) { return info.param.name; });

TEST(DesktopEntry, ReplacesOnlyTheValuesAndKeepsTheRest) {
    // The near misses must survive: a localised Icon[de] ahead of Icon, an Exec in another group,
    // blanks around an equals sign, and the arguments after the program.
    const std::string text =
        "# kept\n[Desktop Entry]\nName=Olvenar Host\nExec = \"/opt/Olvenar Host/Olvenar-Host\" --open %U\nPath=/opt/"
        "Olvenar Host/\nIcon[de]=/old.png\nIcon=/opt/Olvenar Host/Olvenar-Host\n\n[Desktop Action Quit]\nExec=/opt/"
        "Olvenar Host/quit\n";
    auto entry = DesktopEntry::read(text);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->working_folder(), "/opt/Olvenar Host/");
    EXPECT_EQ(entry->icon(), "/opt/Olvenar Host/Olvenar-Host");
    ASSERT_TRUE(entry->set_program("/opt/Velmora Host/Velmora-Host"));
    // Blanks after the equals sign are dropped on reading, so the leading one has to be written as
    // \s, and each backslash is doubled. The file line becomes Path=\sC:\\Velmora.
    ASSERT_TRUE(entry->set_working_folder(" C:\\Velmora"));
    ASSERT_TRUE(entry->set_icon("/opt/Velmora Host/Velmora-Host"));
    const std::string expected =
        "# kept\n[Desktop Entry]\nName=Olvenar Host\nExec = \"/opt/Velmora Host/Velmora-Host\" --open %U\nPath=\\s"
        "C:\\\\Velmora\nIcon[de]=/old.png\nIcon=/opt/Velmora Host/Velmora-Host\n\n[Desktop Action Quit]\nExec=/opt/"
        "Olvenar Host/quit\n";
    EXPECT_EQ(entry->text(), expected);
    // What was written reads back as what was set.
    const auto again = DesktopEntry::read(entry->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->program(), "/opt/Velmora Host/Velmora-Host");
    EXPECT_EQ(again->working_folder(), " C:\\Velmora");
}

TEST(DesktopEntry, NeverAddsAKeyOrAControlCharacter) {
    auto entry = DesktopEntry::read("[Desktop Entry]\nExec=/x\n");
    ASSERT_TRUE(entry);
    // Without WhenMissing::add, setting a key that the entry lacks fails and leaves the text
    // alone.
    EXPECT_FALSE(entry->set_working_folder("/opt"));
    EXPECT_FALSE(entry->set_icon("/opt/x"));
    // Written out as it is, the line feed would end the Exec line and start a second group header.
    EXPECT_FALSE(entry->set_program("/opt/x\n[Desktop Entry]"));
    EXPECT_EQ(entry->text(), "[Desktop Entry]\nExec=/x\n");
    auto link = DesktopEntry::read("[Desktop Entry]\nType=Link\n");
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->set_program("/opt/x"));
}

struct AddCase {
    const char* name;
    std::string text;
    std::string expected;
};

class DesktopEntryAdd : public ::testing::TestWithParam<AddCase> {};

// Asked to, a missing working folder and icon are added as lines of the main group, after its
// last key; a key it has is replaced in place.
TEST_P(DesktopEntryAdd, PutsMissingKeysAtTheEndOfTheMainGroup) {
    const AddCase& c = GetParam();
    auto entry = DesktopEntry::read(c.text);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->set_program("/opt/v/Host"));
    // Each added key goes after the group's last key at that moment. The folder is set before the
    // icon, so Path precedes Icon when both are missing.
    EXPECT_TRUE(entry->set_working_folder("/opt/v", WhenMissing::add));
    EXPECT_TRUE(entry->set_icon("/opt/v/Host", WhenMissing::add));
    // The program is written in quotes even though this path has no blanks, and its arguments stay
    // behind it.
    EXPECT_EQ(entry->text(), c.expected);
    const auto again = DesktopEntry::read(entry->text());
    ASSERT_TRUE(again) << "what was written reads back";
    EXPECT_EQ(again->program(), "/opt/v/Host");
    EXPECT_EQ(again->working_folder(), "/opt/v");
    EXPECT_EQ(again->icon(), "/opt/v/Host");
}

// In BeforeTheNextGroup the new lines follow Name=H, ahead of the blank line and the comment,
// which stay with the next group. In NoFinalLineFeed a line feed is put between the old last line
// and the new ones, but the text still ends without one. ExecLastOfAll mixes both ways: Path is
// replaced where it stands, while Icon is added after Exec.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopEntryAdd,
    ::testing::Values(
        AddCase{"BothMissing", "[Desktop Entry]\nExec=/x --open\n",
                "[Desktop Entry]\nExec=\"/opt/v/Host\" --open\nPath=/opt/v\nIcon=/opt/v/Host\n"},
        AddCase{"NoFinalLineFeed", "[Desktop Entry]\nExec=/x",
                "[Desktop Entry]\nExec=\"/opt/v/Host\"\nPath=/opt/v\nIcon=/opt/v/Host"},
        AddCase{"BeforeTheNextGroup", "[Desktop Entry]\nExec=/x\nName=H\n\n# actions\n[Desktop Action a]\nExec=/y\n",
                "[Desktop Entry]\nExec=\"/opt/v/Host\"\nName=H\nPath=/opt/v\nIcon=/opt/v/Host\n\n# actions\n"
                "[Desktop Action a]\nExec=/y\n"},
        AddCase{"IconPresent", "[Desktop Entry]\nIcon=/old\nExec=/x\n",
                "[Desktop Entry]\nIcon=/opt/v/Host\nExec=\"/opt/v/Host\"\nPath=/opt/v\n"},
        AddCase{"ExecLastOfAll", "[Desktop Entry]\nPath=/old\nExec=/x",
                "[Desktop Entry]\nPath=/opt/v\nExec=\"/opt/v/Host\"\nIcon=/opt/v/Host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopEntry, NeverAddsAProgram) {
    auto entry = DesktopEntry::read("[Desktop Entry]\nType=Link\n");
    ASSERT_TRUE(entry);
    // Adding is for the working folder and the icon; an entry without Exec cannot be given a
    // program.
    EXPECT_FALSE(entry->set_program("/opt/x"));
    // Adding does not relax the check for control characters: this value would otherwise bring an
    // Exec line into an entry that has none.
    EXPECT_FALSE(entry->set_icon("/opt/x\nExec=/bin/sh", WhenMissing::add));
    EXPECT_TRUE(entry->set_icon("/opt/x", WhenMissing::add));
    // Only the accepted icon shows up, so the two refused calls left no trace.
    EXPECT_EQ(entry->text(), "[Desktop Entry]\nType=Link\nIcon=/opt/x\n");
}

}  // namespace
}  // namespace velmora::platform::shortcuts
