// The automatic update's record as text and as the registry value's data: the writer's exact
// form, and the strict reader that takes anything malformed for "no record".

#include "desktop/automatic/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/registry/values.hpp"
#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

// REG_SZ data of an ASCII text, with its terminator.
std::string value_of(std::string_view ascii) { return registry::reg_sz_bytes(std::u16string(ascii.begin(), ascii.end())); }

// Whole seconds since the system clock's epoch, the unit the record's changed member is checked in
// below. The fraction is cut off, so two calls close together often give the same number.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Pins the writer's exact bytes: member order, spacing and nulls all count, since the text is
// compared whole with a file kept in the source tree.
TEST(AutomaticState, ANewCheckingRecordIsWrittenAsTheGoldenText) {
    const std::uint64_t before = now_seconds();
    State s = State::make("checking");
    const std::uint64_t after = now_seconds();
    // The bounds are inclusive because all three readings can fall within the same second.
    EXPECT_GE(s.changed, before);
    EXPECT_LE(s.changed, after);
    // The time make() stamped differs on each run, so it is replaced by a fixed one before the
    // text is compared.
    s.changed = 1767225600;
    const std::string expected = test::read_text_file(std::filesystem::path(VELMORA_SOURCE_DIR) /
                                                      "tests/desktop/automatic/golden/state_checking.json");
    ASSERT_FALSE(expected.empty());
    // The comparison is byte for byte, and the written text ends at its closing brace, so a line
    // end added to the golden file by an editor would fail here.
    EXPECT_EQ(state_text(s), expected);
    // Stored as UTF-16LE with one NUL unit counted in its size.
    EXPECT_EQ(state_value(s), value_of(expected));
    // Two bytes for each ASCII character plus two for the terminator: a text of 32 characters
    // gives 66 bytes.
    EXPECT_EQ(state_value(s)->size(), (expected.size() + 1) * 2);
}

// The two optional kinds differ in the text: an unset version, detail, staging or scratch is
// written as null and an empty relaunch as [], while an unset installerStarted or installerBoot
// leaves no key at all.
TEST(AutomaticState, InstallerMembersAreWrittenOnlyWhenSet) {
    State s = State::make("installing", "0.50.0");
    s.changed = 7;
    s.installer = 4242;
    EXPECT_EQ(state_text(s), R"({"state":"installing","version":"0.50.0","detail":null,"changed":7,"relaunch":[],)"
                             R"("staging":null,"scratch":null,"installer":4242})");
    s.relaunch = {2, 5};
    s.staging = "/tmp/Velmora-setup-1-0abc1234/Velmora-update-x";
    s.scratch = "/tmp/Velmora-setup-1-0abc1234";
    s.detail = "A Viewer stayed open; the update is installed later";
    s.installer_started = 133800000000000000;
    // Zero is a value here, not "unset": the text must still carry "installerBoot":0, so a writer
    // that tested the number instead of its presence would fail.
    s.installer_boot = 0;
    auto text = state_text(s);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with(R"("installer":4242,"installerStarted":133800000000000000,"installerBoot":0})")) << *text;
    // With every optional member filled, the stored data must read back as an equal record, which
    // catches a member that is written but not read.
    EXPECT_EQ(state_from_value(*state_value(s)), s);
}

TEST(AutomaticState, APathThatIsNotUnicodeIsNotWritten) {
    // Neither path is valid UTF-8: 0xFF occurs in no encoding, and 0xC3 opens a two-byte sequence
    // that is cut off. The unary plus turns each lambda into a plain function pointer, giving the
    // list a single element type.
    for (auto spoil : {+[](State& s) { s.staging = "/tmp/\xff"; }, +[](State& s) { s.scratch = "/tmp/\xc3"; }}) {
        State s = State::make("ready", "0.50.0");
        spoil(s);
        const auto r = state_value(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kPathNotUnicode);
    }
    // Beyond the basic plane a character takes two units.
    State s = State::make("failed");
    // U+1F600 in UTF-8. In UTF-16 it is the pair D83D DE00, stored low byte first as 3D D8 00 DE.
    s.detail = "\xF0\x9F\x98\x80";
    const auto data = state_value(s);
    ASSERT_TRUE(data);
    // The explicit length of 4 is needed because the third byte is NUL, where a string built from
    // the bare literal would end.
    EXPECT_NE(data->find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);
    EXPECT_EQ(state_from_value(*data), s);
}

// Each case is raw value data with the record it must give, or nullopt. One malformed member
// rejects the whole record; no part of it is kept.
TEST(AutomaticState, TheReaderTakesOnlyAWholeWellFormedRecord) {
    State full;
    full.state = "installing";
    full.version = "0.50.0";
    full.detail = "d";
    full.changed = 12;
    full.relaunch = {1, 3};
    full.staging = "/tmp/s";
    full.scratch = "/tmp/Velmora-setup-1";
    // The largest 32-bit number, and below it the largest 64-bit one. The table also tries each
    // limit plus one, which must be refused and not wrapped round to 0.
    full.installer = 4294967295u;
    full.installer_started = 18446744073709551615u;
    full.installer_boot = 9;
    // Filled by hand because State::make would stamp the current time, and the cases expect
    // changed to be 5.
    State minimal;
    minimal.state = "checking";
    minimal.changed = 5;

    // Just over the limit once the terminator is counted; at exactly the limit it is read.
    const std::string head = R"({"state":"checking","changed":5,"detail":")";
    // The 2 stands for the closing quote and brace. The head has 42 characters, so 8147 x's bring
    // the text to 8191, and the terminator makes it 8192 units or 16384 bytes.
    const std::string fits = head + std::string(8191 - head.size() - 2, 'x') + "\"}";
    State padded = minimal;
    padded.detail = std::string(8191 - head.size() - 2, 'x');
    ASSERT_EQ(value_of(fits).size(), kMaxStateBytes);
    // One x more gives 8193 units with the terminator, 16386 bytes: a single unit past the limit.
    const std::string too_long = head + std::string(8192 - head.size() - 2, 'x') + "\"}";
    State replaced = minimal;
    // The bytes EF BF BD are U+FFFD, the replacement character. The literal is split because b is
    // a hex digit and would otherwise be taken into the \xBD escape.
    replaced.detail = "a\xEF\xBF\xBD" "b";
    const std::string with_hole = R"({"state":"checking","changed":5,"detail":"a?b"})";
    // The question mark only holds a place: its character index times two is its byte offset, and
    // its two bytes become 00 D8, the high surrogate D800. The b that follows is no low surrogate,
    // so it stays unpaired.
    const std::string unpaired = value_of(with_hole).replace(2 * with_hole.find('?'), 2, "\x00\xD8", 2);
    // 66 bytes with its terminator. The cases cut it to 64, leaving no terminator, or add one byte
    // for 67, which is not a whole number of units; both must still read.
    const std::string bare = value_of(R"({"state":"checking","changed":5})");

    struct Case {
        const char* name;
        std::string data;
        std::optional<State> expected;
    } cases[] = {
        {"every member",
         value_of(R"({"state":"installing","version":"0.50.0","detail":"d","changed":12,"relaunch":[1,3],)"
                  R"("staging":"/tmp/s","scratch":"/tmp/Velmora-setup-1","installer":4294967295,)"
                  R"("installerStarted":18446744073709551615,"installerBoot":9})"),
         full},
        {"only state and changed", value_of(R"({"state":"checking","changed":5})"), minimal},
        {"members in another order", value_of(R"({"changed":5,"relaunch":[],"state":"checking"})"), minimal},
        {"nulls read as absent",
         value_of(R"({"state":"checking","version":null,"detail":null,"changed":5,"staging":null,"scratch":null,)"
                  R"("installer":null,"installerStarted":null,"installerBoot":null})"),
         minimal},
        {"unknown keys are ignored", value_of(R"({"state":"checking","future":{"a":[null,-1.5]},"changed":5})"), minimal},
        {"blanks around it", value_of(" \t\r\n{\"state\":\"checking\",\"changed\":5} \t\r\n"), minimal},
        {"NULs after it", value_of(std::string(R"({"state":"checking","changed":5})") + std::string(3, '\0')), minimal},
        {"no terminator", bare.substr(0, bare.size() - 2), minimal},
        {"an odd last byte", bare + "x", minimal},
        {"an unpaired surrogate is replaced", unpaired, replaced},
        {"exactly the size limit", value_of(fits), padded},
        {"over the size limit", value_of(too_long), std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks only", value_of("    "), std::nullopt},
        {"an empty object", value_of("{}"), std::nullopt},
        {"no state", value_of(R"({"changed":5})"), std::nullopt},
        {"no changed", value_of(R"({"state":"checking"})"), std::nullopt},
        {"a null state", value_of(R"({"state":null,"changed":5})"), std::nullopt},
        {"a null changed", value_of(R"({"state":"checking","changed":null})"), std::nullopt},
        {"a null relaunch", value_of(R"({"state":"checking","changed":5,"relaunch":null})"), std::nullopt},
        {"a negative changed", value_of(R"({"state":"checking","changed":-5})"), std::nullopt},
        {"a fraction in changed", value_of(R"({"state":"checking","changed":5.5})"), std::nullopt},
        {"changed past 64 bits", value_of(R"({"state":"checking","changed":18446744073709551616})"), std::nullopt},
        {"installer past 32 bits", value_of(R"({"state":"checking","changed":5,"installer":4294967296})"), std::nullopt},
        {"a negative boot", value_of(R"({"state":"checking","changed":5,"installerBoot":-1})"), std::nullopt},
        {"a negative session", value_of(R"({"state":"checking","changed":5,"relaunch":[1,-2]})"), std::nullopt},
        {"a number for a text", value_of(R"({"state":"checking","changed":5,"version":1})"), std::nullopt},
        {"a text for a number", value_of(R"({"state":"checking","changed":"5"})"), std::nullopt},
        {"a repeated key", value_of(R"({"state":"checking","changed":5,"state":"failed"})"), std::nullopt},
        {"a repeated optional key", value_of(R"({"state":"checking","changed":5,"installer":null,"installer":1})"),
         std::nullopt},
        {"an escaped lone surrogate", value_of(R"({"state":"checking","changed":5,"staging":"\ud800"})"), std::nullopt},
        {"a character after it", value_of(R"({"state":"checking","changed":5}x)"), std::nullopt},
        {"a NUL before a character",
         value_of(std::string(R"({"state":"checking","changed":5})") + std::string(1, '\0') + "x"), std::nullopt},
        {"the members by position", value_of(R"(["checking",null,null,5,[],null,null,null,null,null])"), std::nullopt},
        {"not an object", value_of(R"("checking")"), std::nullopt},
        {"cut short", value_of(R"({"state":"checking","changed":5)"), std::nullopt},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(state_from_value(c.data), c.expected) << c.name;
}

}  // namespace
}  // namespace velmora::desktop::automatic
