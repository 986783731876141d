/*
 * Holds the command reader and writer to exact text. Most tests are tables of Row values that go
 * through check_rows, which runs parse_command and compares either the command or the complete
 * refusal message, and also holds the single-pass reader to what the two-pass reader says. The
 * tables are split by command family, after one that covers the frame shared by them all. The
 * writer has its own table of command and text pairs, and the last test parses from several
 * threads at once against results worked out beforehand.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/command.hpp"
#include "engine/session/command_passes.hpp"
#include "print_command.hpp"
#include "support/text.hpp"

namespace velmora::session {
namespace {

// One reading case: the text and either the command it reads as or the
// message it is refused with.
struct Row {
    std::string text;
    // Unset means the text must be refused, and only then is `error` looked at. check_rows picks
    // its branch from this member alone.
    std::optional<Command> want;
    std::string error;
};
// Leaves `error` empty, which is not compared for an accepted text.
Row ok(std::string text, Command want) { return {std::move(text), std::move(want), {}}; }
// The message is compared in full, including any line and column, so a change in wording or
// position in the reader has to be matched here.
Row bad(std::string text, std::string error) { return {std::move(text), std::nullopt, std::move(error)}; }

// Runs each row through the readers. A failed ASSERT returns from this function, so the remaining
// rows of that table are not tried, while a failed EXPECT lets the loop go on. The row's text is
// printed with each failure because the line number alone would point here and not at the row.
void check_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // The single pass never takes what the two passes refuse, nor reads it otherwise.
        if (auto one = detail::read_in_one_pass(row.text)) {
            // A text the single pass does not take is no failure here and skips this block. Only
            // its successes are held against the two passes, which must then give an equal
            // command.
            auto two = detail::read_in_two_passes(row.text);
            ASSERT_TRUE(two) << row.text << "\n  two passes refuse: " << two.error().message();
            EXPECT_EQ(*one, *two) << row.text;
        }
        auto got = parse_command(row.text);
        if (row.want) {
            // Has to be fatal, because the next line dereferences the result.
            ASSERT_TRUE(got) << row.text << "\n  refused: " << got.error().message();
            EXPECT_EQ(*got, *row.want) << row.text;
        } else {
            // The streamed message is evaluated only when the assertion fails, which is exactly
            // when `got` holds a command, so the dereference is valid.
            ASSERT_FALSE(got) << row.text << "\n  read as: " << testing::PrintToString(*got);
            EXPECT_EQ(got.error().message(), row.error) << row.text;
        }
    }
}

using testing_support::repeat;

// Written out by hand as the tail of the "unknown variant" message. Its order is the index order
// of the variant, from `pointer` at 0 to `end` at 46, and VariantOrderAndWireNames compares it
// with the real name table. A new command needs its name here at the matching place.
const std::string kAllVariants =
    "one of `pointer`, `key`, `wheel`, `text`, `selectScreen`, `videoFormat`, `videoConfig`, `feedback`, "
    "`requestKeyframe`, `viewScreens`, `inputScreen`, `screenKeyframe`, `layoutSeen`, `installHost`, "
    "`clipboardRead`, `clipboardWrite`, `clipboardImage`, `clipboardFiles`, `clipboardFormats`, `clipboardBundle`, "
    "`clipboardWatch`, `clipboardSequence`, `chat`, `fileList`, `fileOpen`, `fileClose`, `fileCancel`, `fileMkdir`, "
    "`fileBegin`, `fileWrite`, `fileFinish`, `fileRead`, `runTool`, `reboot`, `rebootSafeMode`, `userRestart`, "
    "`manage`, `privacy`, `recording`, `recordingProgress`, `direct`, `audio`, `control`, `annotate`, "
    "`displayModes`, `resolution`, `end`";

// The same kind of tail for an unknown tool name. No test compares it with a table directly; the
// runTool rows with `FlushDns` and `RegistryEditor` check it through the message.
const std::string kAllTools =
    "one of `printTestPage`, `flushDns`, `clearTemp`, `diskCleanup`, `deviceManager`, `services`, `eventViewer`, "
    "`taskManager`, `programsAndFeatures`, `printers`, `systemInformation`, `networkConnections`, `commandPrompt`, "
    "`powerShell`, `powerShellAdmin`, `commandPromptAdmin`, `registryEditor`";

TEST(CommandUnion, VariantOrderAndWireNames) {
    // Sample positions along the variant, checked while compiling. Inserting, removing or moving
    // an alternative shifts the ones behind it and stops the build: a new one before Chat, for
    // example, would move Chat from 22 to 23.
    static_assert(command_index_of<Command::Pointer>() == 0);
    static_assert(command_index_of<Command::LayoutSeen>() == 12);
    static_assert(command_index_of<Command::Chat>() == 22);
    static_assert(command_index_of<Command::FileRead>() == 31);
    static_assert(command_index_of<Command::Manage>() == 36);
    static_assert(command_index_of<Command::Annotate>() == 43);
    static_assert(command_index_of<Command::DisplayModes>() == 44);
    static_assert(command_index_of<Command::End>() == 46);
    std::string listed = "one of ";
    for (std::size_t i = 0; i < kCommandVariants; ++i) {
        // Rebuilds the message list from the table, with a comma before every name but the first:
        // "one of `pointer`, `key`" after two rounds. The line below checks the way back, from
        // name to index.
        listed += (i ? ", `" : "`") + std::string(kCommandWireNames[i]) + "`";
        EXPECT_EQ(command_index(kCommandWireNames[i]), i);
    }
    EXPECT_EQ(listed, kAllVariants);
    // Names are matched with their case, so `Key` is unknown although `key` is a command.
    EXPECT_EQ(command_index("Key"), std::nullopt);
    EXPECT_EQ(wire_name(Command::FileWrite{}), "fileWrite");
}

// How the text frames a command: forms, the tag, sizes, nesting and the order of faults.
TEST(CommandReader, FrameAndTag) {
    // The object is 14 bytes long and is padded with spaces to exactly 60000, the largest accepted
    // size. Trailing blanks count, so one more space is refused. The size is also judged before
    // the content: the long string literal in the rows gets "Command too large" and not the
    // message about its type.
    const std::string end60000 = "{\"type\":\"end\"}" + std::string(60000 - 14, ' ');
    // Depth includes the enclosing object or array. 126 brackets inside it make 127 levels, which
    // is accepted, and 127 make 128, which is refused at the bracket that goes too far. In the
    // object row 18 bytes come before the brackets, so the 127th one stands in column 145; after
    // `["viewScreens",` it is 15 bytes and column 142.
    const std::string nested126 = repeat("[", 126) + repeat("]", 126);
    const std::string nested127 = repeat("[", 127) + repeat("]", 127);
    // Faults in the JSON syntax or in the tag carry a line and column; a wrong, missing or
    // repeated member is reported without one. The order of faults matters too. An unknown tag is
    // reported as soon as it is read, so `nope` wins over the broken `tru` behind it. With a known
    // tag, `tru` wins over the wrong type of `code`. Unknown members are skipped, and a `type`
    // nested inside one does not count as a repeat. In the array form the tag comes first and is
    // left out of the counts in the length messages.
    check_rows({
        ok(R"({"type":"end"})", Command::End{}),
        ok(R"({"type":"requestKeyframe","extra":1})", Command::RequestKeyframe{}),
        ok(R"({"down":true,"type":"key","code":65})", Command::Key{.code = 65, .down = true}),
        ok(R"( {"ty\u0070e" : "\u0065nd"} )", Command::End{}),
        ok("\t\r\n{\"type\":\"end\"}\n", Command::End{}),
        ok(R"({"type":"end","x":{"y":[1,{"z":null}],"type":7},"":"\ud83d\ude00"})", Command::End{}),
        ok(R"(["end"])", Command::End{}),
        ok(R"([ "key" , 65 , true ])", Command::Key{.code = 65, .down = true}),
        ok(end60000, Command::End{}),
        bad(end60000 + " ", "Command too large"),
        bad("\"" + std::string(60000, 'a') + "\"", "Command too large"),
        bad("", "EOF while parsing a value at line 1 column 0"),
        bad(" \n  ", "EOF while parsing a value at line 2 column 2"),
        bad(R"({"type":"Key","code":65,"down":true})", "unknown variant `Key`, expected " + kAllVariants + " at line 1 column 13"),
        bad(R"({"code":65,"type":"nope","down":tru)", "unknown variant `nope`, expected " + kAllVariants + " at line 1 column 24"),
        bad(R"({"Type":"key","code":65,"down":true})", "missing field `type` at line 1 column 36"),
        bad(R"({})", "missing field `type` at line 1 column 2"),
        bad("{\n\"code\":65\n}", "missing field `type` at line 3 column 1"),
        bad(R"([])", "missing field `type` at line 1 column 2"),
        bad(R"({"type":"key","type":"key","code":65,"down":true})", "duplicate field `type` at line 1 column 20"),
        bad(R"({"type":"key","type":1})", "duplicate field `type` at line 1 column 20"),
        bad(R"({"type":"key","code":65,"code":66,"down":true})", "duplicate field `code`"),
        bad(R"("end")", "invalid type: string \"end\", expected internally tagged enum Command at line 1 column 5"),
        bad(R"(  -5 )", "invalid type: integer `-5`, expected internally tagged enum Command at line 1 column 4"),
        bad(R"(null)", "invalid type: null, expected internally tagged enum Command at line 1 column 4"),
        bad(R"(x)", "expected value at line 1 column 1"),
        bad(R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"),
        bad(R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"),
        bad(R"({"type":{"end":null}})", "invalid type: map, expected variant identifier at line 1 column 8"),
        bad(R"([["end"]])", "invalid type: sequence, expected variant identifier at line 1 column 1"),
        bad(R"([1,"end"])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"),
        bad(R"({"type":"end"}x)", "trailing characters at line 1 column 15"),
        bad(R"({"type":"end"}{})", "trailing characters at line 1 column 15"),
        bad(R"(["end"] ,)", "trailing characters at line 1 column 9"),
        bad(R"({"type":"end",})", "trailing comma at line 1 column 15"),
        bad(R"({"type":"end" "x":1})", "expected `,` or `}` at line 1 column 15"),
        bad(R"({"type":"end","x":[1,]})", "trailing comma at line 1 column 22"),
        bad(R"({"type":"end","x":01})", "invalid number at line 1 column 20"),
        bad("{\"type\":\"end\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 21"),
        bad(R"({"type":"end")", "EOF while parsing an object at line 1 column 13"),
        bad(R"(["end",)", "EOF while parsing a value at line 1 column 7"),
        // Values are checked as text before any of them is read as a member,
        // and members are read before trailing text is looked at.
        bad(R"({"type":"key","code":"x","down":tru})", "expected ident at line 1 column 36"),
        bad(R"({"type":"key","code":"x","down":true} x)", "invalid type: string \"x\", expected u16"),
        bad(R"({"type":"key","down":true} x)", "missing field `code`"),
        // 127 levels are read, also inside skipped members; the 128th is refused.
        ok(R"({"type":"end","x":)" + nested126 + "}", Command::End{}),
        bad(R"({"type":"end","x":)" + nested127 + "}", "recursion limit exceeded at line 1 column 145"),
        bad(R"(["viewScreens",)" + nested126 + "]", "invalid type: sequence, expected u8"),
        bad(R"(["viewScreens",)" + nested127 + "]", "recursion limit exceeded at line 1 column 142"),
        // Elements beyond the declared members, also after a unit variant's tag.
        bad(R"(["end",1])", "invalid length 1, expected 0 elements in sequence"),
        bad(R"(["reboot",{},[]])", "invalid length 2, expected 0 elements in sequence"),
        bad(R"(["key",65,true,0,false,1])", "invalid length 5, expected 4 elements in sequence"),
        bad(R"(["key",65])", "invalid length 1, expected struct variant Command::Key with 4 elements"),
        // Enumerations as a name or as a one-member object.
        ok(R"({"type":"runTool","tool":{"flushDns":null}})", Command::RunTool{.tool = ToolName::FlushDns}),
        ok(R"({"type":"runTool","tool":{"flushDns":{}}})", Command::RunTool{.tool = ToolName::FlushDns}),
        bad(R"({"type":"runTool","tool":1})", "invalid type: integer `1`, expected string or map"),
        bad(R"({"type":"runTool","tool":{}})", "invalid value: map, expected map with a single key"),
        bad(R"({"type":"runTool","tool":{"flushDns":null,"services":null}})",
            "invalid value: map, expected map with a single key"),
        bad(R"({"type":"runTool","tool":{"flushDns":1}})", "invalid type: integer `1`, expected unit"),
        bad(R"({"type":"runTool","tool":{"FlushDns":null}})", "unknown variant `FlushDns`, expected " + kAllTools),
    });
}

// Shows two layers of refusal for numbers. A value that does not fit the member's integer type
// gets the type's message, and one that fits but breaks a rule gets the command's own. For a key
// code, 70000 is no u16, while 256 is one and is answered with "Invalid key".
TEST(CommandReader, InputCommands) {
    using P = Command::Pointer;
    using K = Command::Key;
    // One character of four bytes. 256 of them make 1024 bytes and are accepted, so text is
    // limited by characters and not by 256 bytes. The mixed row shows the limit from the other
    // side: 100 two-byte and 156 four-byte characters plus `a` come to only 825 bytes but 257
    // characters, and are refused.
    const std::string four_byte = "\xf0\x9f\x98\x80";
    // Coordinates may be any i32, also negative; only the button is limited, to 0 through 5. Key
    // codes run from 1 to 255 and scan codes up to 127, and the row with code 256 and scan 200
    // shows that the code is judged first. `scan`, `extended`, `horizontal` and `keys` may be left
    // out, but null is not the same as leaving them out: `extended` as null is refused. A number
    // written as 1e2 is a floating point value and no i32, although it is whole. Text may hold
    // tab, line feed and carriage return but no other control character.
    check_rows({
        ok(R"({"type":"pointer","x":32768,"y":100,"button":5,"down":true})", P{32768, 100, 5, true}),
        ok(R"({"type":"pointer","x":-1,"y":70000,"button":0,"down":false})", P{-1, 70000, 0, false}),
        ok(R"(["pointer",-2147483648,2147483647,1,true])", P{INT32_MIN, INT32_MAX, 1, true}),
        bad(R"({"type":"pointer","x":0,"y":0,"button":6,"down":true})", "Invalid button"),
        bad(R"({"type":"pointer","x":12.5,"y":0,"button":1,"down":true})",
            "invalid type: floating point `12.5`, expected i32"),
        bad(R"({"type":"pointer","x":2147483648,"y":0,"button":1,"down":true})",
            "invalid value: integer `2147483648`, expected i32"),
        bad(R"({"type":"pointer","x":0,"y":0,"button":256,"down":true})", "invalid value: integer `256`, expected u8"),
        bad(R"({"type":"pointer","x":0,"y":0,"button":1})", "missing field `down`"),
        bad(R"({"type":"pointer","x":0,"y":0,"button":1,"down":null})", "invalid type: null, expected a boolean"),
        bad(R"(["pointer",0,0,1])", "invalid length 3, expected struct variant Command::Pointer with 4 elements"),

        ok(R"({"type":"key","code":65,"down":true})", K{.code = 65, .down = true}),
        ok(R"({"type":"key","code":255,"down":false,"scan":127,"extended":true})", K{255, false, 127, true}),
        ok(R"(["key",13,true,28])", K{13, true, 28, false}),
        bad(R"({"type":"key","code":0,"down":true})", "Invalid key"),
        bad(R"({"type":"key","code":256,"down":true,"scan":200})", "Invalid key"),
        bad(R"({"type":"key","code":65,"down":true,"scan":128})", "Invalid scan code"),
        bad(R"({"type":"key","code":70000,"down":true})", "invalid value: integer `70000`, expected u16"),
        bad(R"({"type":"key","code":65,"down":true,"scan":-1})", "invalid value: integer `-1`, expected u16"),
        bad(R"({"type":"key","code":65,"down":true,"extended":null})", "invalid type: null, expected a boolean"),
        bad(R"({"type":"key","down":true})", "missing field `code`"),

        ok(R"({"type":"wheel","delta":100000})", Command::Wheel{100000, false}),
        ok(R"({"type":"wheel","delta":-120,"horizontal":true})", Command::Wheel{-120, true}),
        bad(R"({"type":"wheel","delta":1e2})", "invalid type: floating point `100.0`, expected i32"),

        ok(R"({"type":"text","text":"\t\n\r"})", Command::Text{"\t\n\r", false}),
        ok(R"({"type":"text","text":"a\u00a0b","keys":true})", Command::Text{"a\xc2\xa0" "b", true}),
        ok(R"({"type":"text","text":")" + repeat(four_byte, 256) + "\"}", Command::Text{repeat(four_byte, 256), false}),
        ok(R"({"type":"text","text":")" + repeat("a", 256) + "\"}", Command::Text{repeat("a", 256), false}),
        bad(R"({"type":"text","text":")" + repeat("a", 257) + "\"}", "Invalid text input"),
        bad(R"({"type":"text","text":")" + repeat("\xc3\xa9", 100) + repeat(four_byte, 156) + "a\"}",
            "Invalid text input"),  // 257 characters
        bad(R"({"type":"text","text":")" + repeat("\xe2\x82\xac", 341) + "ab\"}", "Invalid text input"),  // 1025 bytes
        bad(R"({"type":"text","text":""})", "Invalid text input"),
        bad(R"({"type":"text","text":"a\u007f"})", "Invalid text input"),
        bad(R"({"type":"text","text":"a\u0085"})", "Invalid text input"),
        bad(R"({"type":"text","text":"a\u009f"})", "Invalid text input"),
        bad(R"({"type":"text","text":"\u0000"})", "Invalid text input"),
        bad(R"({"type":"text","text":"a\u001b"})", "Invalid text input"),
        bad(R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"),
    });
}

TEST(CommandReader, ScreenAndVideoCommands) {
    using VC = Command::VideoConfig;
    using FB = Command::Feedback;
    // A feedback with the largest frame and byte count, which are never checked.
    auto feedback = [](int held, int frames, int rendered, int dropped, int queue, int interval) {
        // Takes plain ints so that a row can go one past a single limit while the other members
        // stay valid. The parameters follow the limited members only. In the expected Feedback the
        // fixed frame comes first and the fixed byte count stands between `frames` and `rendered`,
        // so the two argument lists do not line up.
        return R"({"type":"feedback","frame":18446744073709551615,"bytes":4294967295,"heldMs":)" +
               std::to_string(held) + R"(,"frames":)" + std::to_string(frames) + R"(,"rendered":)" +
               std::to_string(rendered) + R"(,"dropped":)" + std::to_string(dropped) + R"(,"decodeQueue":)" +
               std::to_string(queue) + R"(,"intervalMs":)" + std::to_string(interval) + "}";
    };
    // An empty videoConfig means auto quality, 60 frames, no cursor and not paused, and frame
    // rates from 5 to 60 are accepted. Feedback allows 60000 for the held time, 100000 for each of
    // the three frame counts and 10000 for the decode queue; its interval may reach 60000 but not
    // be 0. A screen list holds up to four different indexes of at most 15, in the order given,
    // and may be empty. Repeats are found even when they are apart, as in [3,0,3]. The `screen` of
    // layoutSeen and the index of selectScreen are not held to 15.
    check_rows({
        ok(R"({"type":"selectScreen","index":1000})", Command::SelectScreen{1000}),
        ok(R"({"type":"videoFormat","h264":true})", Command::VideoFormat{true}),
        bad(R"({"type":"videoFormat"})", "missing field `h264`"),

        ok(R"({"type":"videoConfig"})", VC{VideoQuality::Auto, 60, false, false}),
        ok(R"(["videoConfig"])", VC{VideoQuality::Auto, 60, false, false}),
        ok(R"({"type":"videoConfig","quality":"sharp","maxFps":5,"cursor":true,"paused":true})",
           VC{VideoQuality::Sharp, 5, true, true}),
        ok(R"(["videoConfig","smooth",60])", VC{VideoQuality::Smooth, 60, false, false}),
        bad(R"({"type":"videoConfig","maxFps":4})", "Invalid frame rate"),
        bad(R"({"type":"videoConfig","maxFps":61})", "Invalid frame rate"),
        bad(R"({"type":"videoConfig","maxFps":0})", "Invalid frame rate"),
        bad(R"({"type":"videoConfig","maxFps":-1})", "invalid value: integer `-1`, expected u32"),
        bad(R"({"type":"videoConfig","quality":"Sharp"})",
            "unknown variant `Sharp`, expected one of `auto`, `smooth`, `sharp`"),

        ok(feedback(60000, 100000, 100000, 100000, 10000, 60000),
           FB{UINT64_MAX, 60000, 100000, UINT32_MAX, 100000, 100000, 10000, 60000}),
        ok(R"(["feedback",7,1,2,3,4,5,6,7])", FB{7, 1, 2, 3, 4, 5, 6, 7}),
        bad(feedback(60001, 0, 0, 0, 0, 10), "Invalid feedback"),
        bad(feedback(0, 0, 0, 0, 0, 0), "Invalid feedback"),
        bad(feedback(0, 0, 0, 0, 0, 60001), "Invalid feedback"),
        bad(feedback(0, 100001, 0, 0, 0, 10), "Invalid feedback"),
        bad(feedback(0, 0, 100001, 0, 0, 10), "Invalid feedback"),
        bad(feedback(0, 0, 0, 100001, 0, 10), "Invalid feedback"),
        bad(feedback(0, 0, 0, 0, 10001, 10), "Invalid feedback"),
        bad(R"({"type":"feedback","frame":1,"heldMs":0,"frames":0,"rendered":0,"dropped":0,"decodeQueue":0,"intervalMs":10})",
            "missing field `bytes`"),
        bad(R"(["feedback",7,1,2,3,4,5,6])",
            "invalid length 7, expected struct variant Command::Feedback with 8 elements"),

        ok(R"({"type":"viewScreens","screens":[]})", Command::ViewScreens{{}}),
        ok(R"({"type":"viewScreens","screens":[0,15,3,7]})", Command::ViewScreens{{0, 15, 3, 7}}),
        bad(R"({"type":"viewScreens","screens":[0,1,2,3,4]})", "Invalid screens"),
        bad(R"({"type":"viewScreens","screens":[16]})", "Invalid screens"),
        bad(R"({"type":"viewScreens","screens":[2,2]})", "Invalid screens"),
        bad(R"({"type":"viewScreens","screens":[3,0,3]})", "Invalid screens"),
        bad(R"({"type":"viewScreens","screens":[256]})", "invalid value: integer `256`, expected u8"),
        bad(R"({"type":"viewScreens","screens":3})", "invalid type: integer `3`, expected a sequence"),

        ok(R"({"type":"inputScreen","screen":15})", Command::InputScreen{15}),
        ok(R"({"type":"screenKeyframe","screen":15})", Command::ScreenKeyframe{15}),
        ok(R"({"type":"displayModes","screen":15})", Command::DisplayModes{15}),
        bad(R"({"type":"inputScreen","screen":16})", "Invalid screen"),
        bad(R"({"type":"screenKeyframe","screen":16})", "Invalid screen"),
        bad(R"({"type":"displayModes","screen":16})", "Invalid screen"),
        bad(R"({"type":"inputScreen","screen":256})", "invalid value: integer `256`, expected u8"),

        ok(R"({"type":"layoutSeen","layout":3})", Command::LayoutSeen{3, std::nullopt}),
        ok(R"({"type":"layoutSeen","layout":3,"screen":null})", Command::LayoutSeen{3, std::nullopt}),
        ok(R"({"type":"layoutSeen","layout":3,"screen":200})", Command::LayoutSeen{3, 200}),
        ok(R"(["layoutSeen",4294967295])", Command::LayoutSeen{UINT32_MAX, std::nullopt}),
        bad(R"({"type":"layoutSeen","screen":1})", "missing field `layout`"),
    });
}

// Optional strings such as `path` and `after` treat null like a missing member, while booleans
// with a default refuse null. When several members are missing, the message names the first in
// declared order, not in the order of the text: a fileRead with only a name lacks both `requestId`
// and `offset`, and `requestId` is reported.
TEST(CommandReader, FileCommands) {
    // Both lengths are accepted for a file command, and so is an empty id. The manage command is
    // stricter and refuses an id of 81 characters itself.
    const std::string id80 = repeat("a", 80), id81 = repeat("a", 81);
    // The largest chunk depends on `binary`: 43008 without it and 57344 with it, and 0 is refused
    // either way. A missing or null length stays unset and passes. An integer above the u64 range
    // is read as a floating point number, which is why 18446744073709551616 is refused as
    // `1.8446744073709552e19`. The `sha256` member is taken as any string. FileWrite counts four
    // elements although the struct has a fifth member, because the raw bytes are no part of the
    // text.
    check_rows({
        ok(R"({"type":"fileList","requestId":"r1"})", Command::FileList{"r1", std::nullopt, std::nullopt}),
        ok(R"({"type":"fileList","requestId":"r1","path":null,"after":null})",
           Command::FileList{"r1", std::nullopt, std::nullopt}),
        ok(R"({"type":"fileList","after":"b.txt","path":"C:\\Users","requestId":""})",
           Command::FileList{"", "C:\\Users", "b.txt"}),
        ok(R"(["fileList","r1"])", Command::FileList{"r1", std::nullopt, std::nullopt}),
        bad(R"(["fileList"])", "invalid length 0, expected struct variant Command::FileList with 3 elements"),
        bad(R"({"type":"fileList","requestId":1})", "invalid type: integer `1`, expected a string"),

        ok(R"({"type":"fileOpen","requestId":"r","name":"a.txt","size":12})", Command::FileOpen{"r", "a.txt", std::nullopt}),
        bad(R"(["fileOpen","r"])", "invalid length 1, expected struct variant Command::FileOpen with 3 elements"),
        bad(R"({"type":"fileOpen"})", "missing field `requestId`"),

        ok(R"(["fileClose","r","d"])", Command::FileClose{"r", "d"}),
        bad(R"(["fileClose","r"])", "invalid length 1, expected struct variant Command::FileClose with 2 elements"),
        bad(R"(["fileClose","r","d",null])", "invalid length 3, expected 2 elements in sequence"),

        ok(R"({"type":"fileCancel","requestId":"r","transferId":"t"})", Command::FileCancel{"r", "t", false}),
        ok(R"({"type":"fileCancel","requestId":"r","transferId":"t","discard":true})", Command::FileCancel{"r", "t", true}),
        bad(R"({"type":"fileCancel","requestId":"r","transferId":"t","discard":null})",
            "invalid type: null, expected a boolean"),
        bad(R"(["fileCancel","r"])", "invalid length 1, expected struct variant Command::FileCancel with 3 elements"),

        ok(R"(["fileMkdir","r","new"])", Command::FileMkdir{"r", "new", std::nullopt}),
        bad(R"(["fileMkdir","r"])", "invalid length 1, expected struct variant Command::FileMkdir with 3 elements"),

        ok(R"({"type":"fileBegin","requestId":"r","name":"a","total":18446744073709551615,"sha256":"not hex"})",
           Command::FileBegin{"r", "a", UINT64_MAX, "not hex", std::nullopt}),
        bad(R"({"type":"fileBegin","requestId":"r","name":"a","total":18446744073709551616,"sha256":""})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"),
        bad(R"(["fileBegin","r","a",1])", "invalid length 3, expected struct variant Command::FileBegin with 5 elements"),

        ok(R"({"type":"fileWrite","requestId":"r","transferId":"t","offset":0,"data":""})",
           Command::FileWrite{"r", "t", 0, "", std::nullopt}),
        bad(R"({"type":"fileWrite","requestId":"r","transferId":"t","offset":0})", "missing field `data`"),
        bad(R"(["fileWrite","r","t",0])", "invalid length 3, expected struct variant Command::FileWrite with 4 elements"),
        bad(R"({"type":"fileWrite","requestId":"r","transferId":"t","offset":-1,"data":""})",
            "invalid value: integer `-1`, expected u64"),

        ok(R"({"type":"fileFinish","requestId":"r","transferId":"t","poll":true})", Command::FileFinish{"r", "t", true}),
        bad(R"(["fileFinish","r"])", "invalid length 1, expected struct variant Command::FileFinish with 3 elements"),

        ok(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":43008})",
           Command::FileRead{.request_id = "r", .name = "n", .length = 43008}),
        ok(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":null})",
           Command::FileRead{.request_id = "r", .name = "n"}),
        ok(R"({"type":"fileRead","requestId":"r","name":"n","offset":9,"length":57344,"binary":true})",
           Command::FileRead{.request_id = "r", .name = "n", .offset = 9, .length = 57344, .binary = true}),
        ok(R"(["fileRead","r","n",5,"C:\\x","d",true,1,true])",
           Command::FileRead{"r", "n", 5, "C:\\x", "d", true, 1, true}),
        ok(R"(["fileRead","r","n",5])", Command::FileRead{.request_id = "r", .name = "n", .offset = 5}),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":43009})", "Invalid chunk length"),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":57345,"binary":true})",
            "Invalid chunk length"),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":0})", "Invalid chunk length"),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":0,"binary":true})",
            "Invalid chunk length"),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"length":4294967296})",
            "invalid value: integer `4294967296`, expected u32"),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":1.5})",
            "invalid type: floating point `1.5`, expected u64"),
        bad(R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"hashOnly":null})",
            "invalid type: null, expected a boolean"),
        bad(R"(["fileRead","r","n"])", "invalid length 2, expected struct variant Command::FileRead with 8 elements"),
        bad(R"(["fileRead","r","n",0,null,null,false,null,false,1])", "invalid length 9, expected 8 elements in sequence"),
        bad(R"({"type":"fileRead","name":"n"})", "missing field `requestId`"),  // the first missing, in declared order

        // The reader leaves request ids to the Host.
        ok(R"({"type":"fileClose","requestId":")" + id81 + R"(","downloadId":"x"})", Command::FileClose{id81, "x"}),
        ok(R"({"type":"fileClose","requestId":")" + id80 + R"(","downloadId":"x"})", Command::FileClose{id80, "x"}),
    });
}

TEST(CommandReader, ClipboardAndChatCommands) {
    // The longest text for clipboardWrite and chat, and the first length that is refused.
    const std::string bytes32768 = repeat("a", 32768), bytes32769 = repeat("a", 32769);
    // 10923 characters of three bytes are 32769 bytes. The refusal shows that this limit counts
    // bytes, unlike the one on typed text.
    const std::string three_byte_32769 = repeat("\xe2\x82\xac", 10923);
    std::string hundred = "[", hundred_one, bad50th = "[";
    for (int i = 0; i < 100; ++i) hundred += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
    // Must be built while `hundred` still lacks its closing bracket. The extra name `g` makes it
    // the 101st entry; the line below then closes the list of a hundred.
    hundred_one = hundred + ",\"g\"]";
    hundred += "]";
    // Sixty names in which the 50th, at i == 49, holds a backslash: the literal puts `f\\x` into
    // the JSON, which decodes to `f\x`. The list is short enough to pass the count, so the refusal
    // has to come from looking at the names themselves, beyond the first few.
    for (int i = 0; i < 60; ++i) bad50th += (i ? ",\"f" : "\"f") + std::string(i == 49 ? "\\\\x" : std::to_string(i)) + "\"";
    bad50th += "]";
    // The frame limit applies to the text as it was sent: 10000 escapes of six bytes fill 60000
    // before the rest is added, although they decode to only 10000 characters. Picture names need
    // the ending .bmp in any case, and a path separator or the reserved name `con` is refused. For
    // bundles the case of the ending is free but the start `Velmora` must match exactly. Clipboard
    // text may hold a zero character, which the text command refuses. `request` is skipped as an
    // unknown member of clipboardRead, yet as an array element it is one too many.
    check_rows({
        ok(R"({"type":"clipboardRead","request":7})", Command::ClipboardRead{}),
        bad(R"(["clipboardRead",7])", "invalid length 1, expected 0 elements in sequence"),
        ok(R"({"type":"clipboardFormats"})", Command::ClipboardFormats{}),
        ok(R"({"type":"clipboardSequence"})", Command::ClipboardSequence{}),

        ok(R"({"request":4294967295,"type":"clipboardWrite","text":""})", Command::ClipboardWrite{"", UINT32_MAX}),
        ok(R"({"type":"clipboardWrite","text":"\u0000","request":null})", Command::ClipboardWrite{std::string(1, '\0'), std::nullopt}),
        ok(R"(["clipboardWrite","x"])", Command::ClipboardWrite{"x", std::nullopt}),
        ok(R"({"type":"clipboardWrite","text":")" + bytes32768 + "\"}", Command::ClipboardWrite{bytes32768, std::nullopt}),
        bad(R"({"type":"clipboardWrite","text":")" + bytes32769 + "\"}", "Text too long"),
        bad(R"({"type":"clipboardWrite","text":")" + three_byte_32769 + "\"}", "Text too long"),
        bad(R"({"type":"clipboardWrite","text":")" + repeat("\\u0001", 10000) + "\"}", "Command too large"),
        bad(R"({"type":"clipboardWrite","text":"a","request":4294967296})",
            "invalid value: integer `4294967296`, expected u32"),
        bad(R"({"type":"clipboardWrite","text":"a","request":-1})", "invalid value: integer `-1`, expected u32"),
        bad(R"({"type":"clipboardWrite","text":"a","request":1.5})", "invalid type: floating point `1.5`, expected u32"),
        bad(R"({"type":"clipboardWrite","text":"a","text":"b"})", "duplicate field `text`"),
        bad(R"(["clipboardWrite"])", "invalid length 0, expected struct variant Command::ClipboardWrite with 2 elements"),
        bad(R"(["clipboardWrite","a",1,2])", "invalid length 3, expected 2 elements in sequence"),

        ok(R"({"type":"chat","text":""})", Command::Chat{""}),
        ok(R"({"type":"chat","text":")" + bytes32768 + "\"}", Command::Chat{bytes32768}),
        bad(R"({"type":"chat","text":")" + bytes32769 + "\"}", "Text too long"),
        bad(R"(["chat"])", "invalid length 0, expected struct variant Command::Chat with 1 element"),

        ok(R"({"type":"clipboardImage","name":"Screenshot.BMP","request":1})", Command::ClipboardImage{"Screenshot.BMP", 1}),
        bad(R"({"type":"clipboardImage","name":"picture.bmp.txt"})", "Invalid clipboard picture"),
        bad(R"({"type":"clipboardImage","name":"bmp"})", "Invalid clipboard picture"),
        bad(R"({"type":"clipboardImage","name":".bmp."})", "Invalid clipboard picture"),
        bad(R"({"type":"clipboardImage","name":"a\\b.bmp"})", "Invalid clipboard picture"),
        bad(R"({"type":"clipboardImage","name":"con.bmp"})", "Invalid clipboard picture"),
        bad(R"(["clipboardImage"])", "invalid length 0, expected struct variant Command::ClipboardImage with 2 elements"),

        ok(R"({"type":"clipboardFiles","names":)" + hundred + "}",
           [] {
               // Builds the same names as the JSON list above, f0 to f99, so that the order of all
               // hundred is compared.
               Command::ClipboardFiles c;
               for (int i = 0; i < 100; ++i) c.names.push_back("f" + std::to_string(i));
               return c;
           }()),
        bad(R"({"type":"clipboardFiles","names":)" + hundred_one + "}", "Invalid clipboard files"),
        bad(R"({"type":"clipboardFiles","names":[]})", "Invalid clipboard files"),
        bad(R"({"type":"clipboardFiles","names":)" + bad50th + "}", "Invalid clipboard files"),
        bad(R"({"type":"clipboardFiles","names":["a",1]})", "invalid type: integer `1`, expected a string"),
        bad(R"(["clipboardFiles"])", "invalid length 0, expected struct variant Command::ClipboardFiles with 2 elements"),

        ok(R"({"type":"clipboardBundle","name":"Velmora clipboard 12-3.VLCLIP"})",
           Command::ClipboardBundle{"Velmora clipboard 12-3.VLCLIP", std::nullopt}),
        bad(R"({"type":"clipboardBundle","name":"velmora clipboard 12-3.vlclip"})", "Invalid clipboard bundle"),
        bad(R"({"type":"clipboardBundle","name":"Velmora clipboard 12-3.vlclip."})", "Invalid clipboard bundle"),
        bad(R"(["clipboardBundle"])", "invalid length 0, expected struct variant Command::ClipboardBundle with 2 elements"),

        ok(R"({"type":"clipboardWatch","on":true})", Command::ClipboardWatch{true}),
        bad(R"({"type":"clipboardWatch"})", "missing field `on`"),
        bad(R"(["clipboardWatch"])", "invalid length 0, expected struct variant Command::ClipboardWatch with 1 element"),
    });
}

TEST(CommandReader, SessionControlCommands) {
    const std::string id80 = repeat("A", 80);
    // Exactly the eight candidates that are allowed. The last two are equal, so repeats are
    // accepted, and an IPv6 address may carry a zone such as %3. One row cuts the closing bracket
    // off this text and appends a ninth address to go over the limit. Loopback is refused even
    // when it is written as an IPv4-mapped IPv6 address.
    const std::string eight = R"(["1.2.3.4:1","1.2.3.5:1","1.2.3.6:1","1.2.3.7:1","[2001:db8::1]:1","[2001:db8::2%3]:1","8.8.8.8:53","8.8.8.8:53"])";
    // 120 characters in 480 bytes, which shows that the limit on the technician's name counts
    // characters. Adding a single `a` makes 121 and is refused.
    std::string tech120 = repeat("\xf0\x9f\x98\x80", 120);
    // A manage command carries the members of its operation next to its own, in any order, and has
    // no array form. Its request id needs 1 to 80 characters; letters, digits and hyphens pass,
    // while an underscore, a space or an accented letter is refused. The rules of the operation
    // apply while reading: ending process 4 is refused, process 40 is accepted. For privacy, an
    // empty technician name is kept as an empty string, and null becomes an unset value. A control
    // character in the name is refused, but U+00A0 is not one.
    check_rows({
        ok(R"({"type":"installHost"})", Command::InstallHost{}),
        ok(R"({"type":"reboot","anything":[1,2]})", Command::Reboot{}),
        ok(R"({"type":"rebootSafeMode"})", Command::RebootSafeMode{}),
        ok(R"({"type":"userRestart"})", Command::UserRestart{}),
        bad(R"(["userRestart",null])", "invalid length 1, expected 0 elements in sequence"),

        ok(R"({"type":"runTool","tool":"registryEditor"})", Command::RunTool{ToolName::RegistryEditor}),
        ok(R"(["runTool","printTestPage"])", Command::RunTool{ToolName::PrintTestPage}),
        bad(R"({"type":"runTool","tool":"RegistryEditor"})", "unknown variant `RegistryEditor`, expected " + kAllTools),
        bad(R"({"type":"runTool"})", "missing field `tool`"),
        bad(R"(["runTool"])", "invalid length 0, expected struct variant Command::RunTool with 1 element"),

        ok(R"({"type":"manage","requestId":")" + id80 + R"(","op":"processList"})",
           Command::Manage{id80, manage::Request{manage::op::ProcessList{}}}),
        ok(R"({"op":"processEnd","pid":40,"type":"manage","requestId":"a-1", "name" : "a b" , "x" : [ 1 ] })",
           Command::Manage{"a-1", manage::Request{manage::op::ProcessEnd{40, "a b"}}}),
        bad(R"({"op":"processEnd","pid":40,"type":"manage","requestId":"a-1","name":{"x":[1,"a b"]}})",
            "invalid type: map, expected a string"),
        bad(R"({"type":"manage","requestId":"a-1","op":"processEnd","pid":4,"name":"a"})",
            "This process cannot be ended"),
        bad(R"({"type":"manage","requestId":")" + id80 + R"(a","op":"processList"})", "Invalid request ID"),
        bad(R"({"type":"manage","requestId":"","op":"processList"})", "Invalid request ID"),
        bad(R"({"type":"manage","requestId":"a_b","op":"processList"})", "Invalid request ID"),
        bad(R"({"type":"manage","requestId":"a b","op":"processList"})", "Invalid request ID"),
        bad(R"({"type":"manage","requestId":"\u00e9","op":"processList"})", "Invalid request ID"),
        bad(R"({"type":"manage","requestId":"a","requestId":"b","op":"processList"})", "duplicate field `requestId`"),
        bad(R"({"type":"manage","op":"processList"})", "missing field `requestId`"),
        bad(R"({"type":"manage","requestId":7})", "invalid type: integer `7`, expected a string"),
        bad(R"(["manage","a","processList"])", "invalid type: sequence, expected struct variant Command::Manage"),

        ok(R"({"type":"privacy","on":true})", Command::Privacy{true, std::nullopt}),
        ok(R"({"type":"privacy","on":true,"technician":null})", Command::Privacy{true, std::nullopt}),
        ok(R"({"type":"privacy","on":false,"technician":""})", Command::Privacy{false, ""}),
        ok(R"({"type":"privacy","on":true,"technician":")" + tech120 + "\"}", Command::Privacy{true, tech120}),
        ok(R"({"type":"privacy","on":true,"technician":"Ann\u00a0Lee"})", Command::Privacy{true, "Ann\xc2\xa0Lee"}),
        ok(R"(["privacy",true])", Command::Privacy{true, std::nullopt}),
        bad(R"({"type":"privacy","on":true,"technician":")" + tech120 + "a\"}", "Invalid technician name"),
        bad(R"({"type":"privacy","on":true,"technician":"a\tb"})", "Invalid technician name"),
        bad(R"({"type":"privacy","on":true,"technician":"a\u0085b"})", "Invalid technician name"),
        bad(R"({"type":"privacy","on":true,"technician":7})", "invalid type: integer `7`, expected a string"),
        bad(R"(["privacy"])", "invalid length 0, expected struct variant Command::Privacy with 2 elements"),

        ok(R"({"type":"recording","on":true})", Command::Recording{true, false}),
        ok(R"(["recording",false,true])", Command::Recording{false, true}),
        bad(R"({"type":"recording","on":true,"progress":null})", "invalid type: null, expected a boolean"),
        bad(R"(["recording"])", "invalid length 0, expected struct variant Command::Recording with 2 elements"),

        ok(R"({"type":"recordingProgress","bytes":0})", Command::RecordingProgress{0}),
        ok(R"({"type":"recordingProgress","bytes":18446744073709551615})", Command::RecordingProgress{UINT64_MAX}),
        bad(R"({"type":"recordingProgress","bytes":-1})", "invalid value: integer `-1`, expected u64"),
        bad(R"({"type":"recordingProgress","bytes":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"),
        bad(R"({"type":"recordingProgress","bytes":1.5})", "invalid type: floating point `1.5`, expected u64"),
        bad(R"(["recordingProgress"])", "invalid length 0, expected struct variant Command::RecordingProgress with 1 element"),

        ok(R"({"type":"direct","candidates":)" + eight + "}",
           Command::Direct{{"1.2.3.4:1", "1.2.3.5:1", "1.2.3.6:1", "1.2.3.7:1", "[2001:db8::1]:1", "[2001:db8::2%3]:1",
                            "8.8.8.8:53", "8.8.8.8:53"}}),
        bad(R"({"type":"direct","candidates":[]})", "Invalid direct addresses"),
        bad(R"({"type":"direct","candidates":)" + eight.substr(0, eight.size() - 1) + R"(,"9.9.9.9:1"]})",
            "Invalid direct addresses"),
        bad(R"({"type":"direct","candidates":["1.2.3.4:1","127.0.0.1:443"]})", "Invalid direct address"),
        bad(R"({"type":"direct","candidates":["[::ffff:127.0.0.1]:443"]})", "Invalid direct address"),
        bad(R"({"type":"direct","candidates":"1.2.3.4:1"})", "invalid type: string \"1.2.3.4:1\", expected a sequence"),
        bad(R"({"type":"direct","candidates":[1]})", "invalid type: integer `1`, expected a string"),
        bad(R"(["direct"])", "invalid length 0, expected struct variant Command::Direct with 1 element"),

        ok(R"({"type":"audio","on":false})", Command::Audio{false}),
        ok(R"({"type":"control","on":true})", Command::Control{true}),
        bad(R"({"type":"audio","on":"yes"})", "invalid type: string \"yes\", expected a boolean"),
        bad(R"(["audio"])", "invalid length 0, expected struct variant Command::Audio with 1 element"),
        bad(R"(["control"])", "invalid length 0, expected struct variant Command::Control with 1 element"),
        ok(R"({"type":"end","on":true})", Command::End{}),
    });
}

// Covers the two commands whose members depend on each other: the points an annotation needs
// follow from its mode, and a resolution is judged by both sides together. In both, a bad screen
// index is reported before those rules.
TEST(CommandReader, AnnotationAndResolutionCommands) {
    using A = Command::Annotate;
    using R = Command::Resolution;
    // Writes the JSON for n points whose x counts up from 0, so points(2) gives
    // [[0,65535],[1,65535]]. The different x values make a lost or swapped point visible.
    auto points = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += (i ? ",[" : "[") + std::to_string(i) + ",65535]";
        return s + "]";
    };
    // The same points as command values, to compare with what is read from the text above.
    auto point_list = [](std::size_t n) {
        std::vector<command::AnnotationPoint> v;
        // The cast is needed because narrowing from size_t to a 16-bit member is not allowed
        // inside braces.
        for (std::size_t i = 0; i < n; ++i) v.push_back({static_cast<std::uint16_t>(i), 65535});
        return v;
    };
    // Pen needs between 1 and 64 points, and clear and off must have none. A pen command without
    // points but with screen 16 still gets "Invalid screen", which shows the order of the checks.
    // A point is an array of exactly two u16 values; an object with x and y is refused. A
    // resolution needs 640 on the longer side and 480 on the shorter, in either orientation, and
    // at most 16384 on each: 480 by 640 passes, 479 by 640 does not. Zero is accepted only for
    // both sides at once.
    check_rows({
        ok(R"({"type":"annotate","mode":"clear"})", A{AnnotationMode::Clear, 0, {}, 0}),
        ok(R"({"type":"annotate","mode":"off","stroke":0})", A{AnnotationMode::Off, 0, {}, 0}),
        ok(R"(["annotate","laser",15,[[65535,0]]])", A{AnnotationMode::Laser, 15, {{65535, 0}}, 0}),
        ok(R"({"type":"annotate","mode":"pen","points":)" + points(64) + R"(,"stroke":4294967295})",
           A{AnnotationMode::Pen, 0, point_list(64), UINT32_MAX}),
        bad(R"({"type":"annotate","mode":"pen"})", "Invalid annotation points"),
        bad(R"({"type":"annotate","mode":"pen","points":)" + points(65) + "}", "Invalid annotation points"),
        bad(R"({"type":"annotate","mode":"clear","points":[[1,2]]})", "Invalid annotation points"),
        bad(R"({"type":"annotate","mode":"off","points":[[1,2]]})", "Invalid annotation points"),
        bad(R"({"type":"annotate","mode":"pen","screen":16})", "Invalid screen"),
        bad(R"({"type":"annotate","mode":"pen","screen":256})", "invalid value: integer `256`, expected u8"),
        bad(R"({"type":"annotate","mode":"pen","screen":null})", "invalid type: null, expected u8"),
        bad(R"({"type":"annotate","mode":"pen","stroke":null})", "invalid type: null, expected u32"),
        bad(R"({"type":"annotate","mode":"pen","stroke":4294967296})", "invalid value: integer `4294967296`, expected u32"),
        bad(R"({"type":"annotate","mode":"pen","points":[[65536,0]]})", "invalid value: integer `65536`, expected u16"),
        bad(R"({"type":"annotate","mode":"pen","points":[[1.5,2]]})", "invalid type: floating point `1.5`, expected u16"),
        bad(R"({"type":"annotate","mode":"pen","points":[[-1,0]]})", "invalid value: integer `-1`, expected u16"),
        bad(R"({"type":"annotate","mode":"pen","points":[[1]]})", "invalid length 1, expected an array of length 2"),
        bad(R"({"type":"annotate","mode":"pen","points":[[]]})", "invalid length 0, expected an array of length 2"),
        bad(R"({"type":"annotate","mode":"pen","points":[[1,2,3]]})", "invalid length 3, expected 2 elements in sequence"),
        bad(R"({"type":"annotate","mode":"pen","points":[{"x":1,"y":2}]})", "invalid type: map, expected an array of length 2"),
        bad(R"({"type":"annotate","mode":"pen","points":[7]})", "invalid type: integer `7`, expected an array of length 2"),
        bad(R"({"type":"annotate","mode":"pen","points":{}})", "invalid type: map, expected a sequence"),
        bad(R"({"type":"annotate","mode":"Pen"})", "unknown variant `Pen`, expected one of `laser`, `pen`, `clear`, `off`"),
        bad(R"(["annotate"])", "invalid length 0, expected struct variant Command::Annotate with 4 elements"),

        ok(R"({"type":"resolution","screen":0,"width":640,"height":480})", R{0, 640, 480}),
        ok(R"({"type":"resolution","screen":0,"width":480,"height":640})", R{0, 480, 640}),
        ok(R"({"type":"resolution","screen":15,"width":16384,"height":16384})", R{15, 16384, 16384}),
        ok(R"(["resolution",1,0,0])", R{1, 0, 0}),
        bad(R"({"type":"resolution","screen":0,"width":639,"height":480})", "Invalid resolution"),
        bad(R"({"type":"resolution","screen":0,"width":640,"height":479})", "Invalid resolution"),
        bad(R"({"type":"resolution","screen":0,"width":479,"height":640})", "Invalid resolution"),
        bad(R"({"type":"resolution","screen":0,"width":16385,"height":480})", "Invalid resolution"),
        bad(R"({"type":"resolution","screen":0,"width":0,"height":480})", "Invalid resolution"),
        bad(R"({"type":"resolution","screen":0,"width":1024,"height":0})", "Invalid resolution"),
        bad(R"({"type":"resolution","screen":16,"width":1,"height":1})", "Invalid screen"),
        bad(R"({"type":"resolution","screen":0,"width":65536,"height":480})", "invalid value: integer `65536`, expected u16"),
        bad(R"(["resolution",0,640])", "invalid length 2, expected struct variant Command::Resolution with 3 elements"),
    });
}

// The written form: "type" first, declared order, and each family's omissions and nulls.
TEST(CommandWriter, WritesTheSharedForm) {
    // Families differ in what they leave out, and both habits have to stay. Key, wheel, annotate
    // and the clipboard commands drop members that are at their default or unset, but videoConfig
    // writes all of its own. FileList writes unset strings as null, and FileRead does so for
    // `path` and `downloadId` while dropping an unset `length` and a false `binary`. A value that
    // is set is written even when it is 0, as with the screen of layoutSeen. The writer does not
    // apply the reader's limits: a FileRead of length 0 is written here, although reading it back
    // is refused.
    const std::pair<Command, std::string> rows[] = {
        {Command::End{}, R"({"type":"end"})"},
        {Command::Pointer{-1, 65535, 0, false}, R"({"type":"pointer","x":-1,"y":65535,"button":0,"down":false})"},
        {Command::Key{65, true, 0, false}, R"({"type":"key","code":65,"down":true})"},
        {Command::Key{65, false, 30, true}, R"({"type":"key","code":65,"down":false,"scan":30,"extended":true})"},
        {Command::Wheel{-120, false}, R"({"type":"wheel","delta":-120})"},
        {Command::Text{"a\"\\\n\x01\xc3\xa9", true}, "{\"type\":\"text\",\"text\":\"a\\\"\\\\\\n\\u0001\xc3\xa9\",\"keys\":true}"},
        {Command::VideoConfig{}, R"({"type":"videoConfig","quality":"auto","maxFps":60,"cursor":false,"paused":false})"},
        {Command::Feedback{1, 2, 3, 4, 5, 6, 7, 8},
         R"({"type":"feedback","frame":1,"heldMs":2,"frames":3,"bytes":4,"rendered":5,"dropped":6,"decodeQueue":7,"intervalMs":8})"},
        {Command::ViewScreens{{}}, R"({"type":"viewScreens","screens":[]})"},
        {Command::LayoutSeen{9, std::nullopt}, R"({"type":"layoutSeen","layout":9})"},
        {Command::LayoutSeen{9, 0}, R"({"type":"layoutSeen","layout":9,"screen":0})"},
        {Command::ClipboardWrite{"x", std::nullopt}, R"({"type":"clipboardWrite","text":"x"})"},
        {Command::ClipboardFiles{{"a", "b"}, 0}, R"({"type":"clipboardFiles","names":["a","b"],"request":0})"},
        {Command::FileList{"r", std::nullopt, std::nullopt}, R"({"type":"fileList","requestId":"r","path":null,"after":null})"},
        {Command::FileBegin{"r", "n", 5, "ab", "C:\\"},
         R"({"type":"fileBegin","requestId":"r","name":"n","total":5,"sha256":"ab","path":"C:\\"})"},
        {Command::FileCancel{"r", "t", false}, R"({"type":"fileCancel","requestId":"r","transferId":"t"})"},
        {Command::FileWrite{"r", "t", 3, "", std::vector<std::uint8_t>{1, 2}},
         R"({"type":"fileWrite","requestId":"r","transferId":"t","offset":3,"data":""})"},
        {Command::FileFinish{"r", "t", true}, R"({"type":"fileFinish","requestId":"r","transferId":"t","poll":true})"},
        {Command::FileRead{.request_id = "r", .name = "n"},
         R"({"type":"fileRead","requestId":"r","name":"n","offset":0,"path":null,"downloadId":null,"hashOnly":false})"},
        {Command::FileRead{"r", "n", 1, "p", "d", true, 0, true},
         R"({"type":"fileRead","requestId":"r","name":"n","offset":1,"path":"p","downloadId":"d","hashOnly":true,"length":0,"binary":true})"},
        {Command::RunTool{ToolName::CommandPromptAdmin}, R"({"type":"runTool","tool":"commandPromptAdmin"})"},
        {Command::Manage{"id", manage::Request{manage::op::ProcessEnd{9, "a"}}},
         R"({"type":"manage","requestId":"id","op":"processEnd","pid":9,"name":"a"})"},
        {Command::Manage{"r1", manage::Request{manage::op::ProcessList{40}}},
         R"({"type":"manage","requestId":"r1","op":"processList","offset":40})"},
        {Command::Manage{"r2", manage::Request{manage::op::RegistrySet{"HKLM\\S", "v", manage::Dword{7}}}},
         R"({"type":"manage","requestId":"r2","op":"registrySet","path":"HKLM\\S","name":"v","value":{"kind":"dword","data":7}})"},
        {Command::Chat{"a\n\"b"}, R"({"type":"chat","text":"a\n\"b"})"},
        {Command::Privacy{true, std::nullopt}, R"({"type":"privacy","on":true})"},
        {Command::Privacy{false, ""}, R"({"type":"privacy","on":false,"technician":""})"},
        {Command::Recording{true, false}, R"({"type":"recording","on":true})"},
        {Command::Annotate{AnnotationMode::Clear, 0, {}, 0}, R"({"type":"annotate","mode":"clear","screen":0})"},
        {Command::Annotate{AnnotationMode::Pen, 2, {{1, 2}, {65535, 0}}, 7},
         R"({"type":"annotate","mode":"pen","screen":2,"points":[[1,2],[65535,0]],"stroke":7})"},
        {Command::Resolution{1, 0, 0}, R"({"type":"resolution","screen":1,"width":0,"height":0})"},
    };
    // Compares the bytes, not a parsed form, so the order of the members, the escapes and the
    // missing blanks all count.
    for (const auto& [command, want] : rows) {
        auto text = serialize_command(command);
        // Stops the table at the first command that cannot be written, since the next line
        // dereferences the text.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, want);
    }
}

// Parses the same few texts from eight threads and compares each result with one worked out before
// any thread started. The texts mix accepted commands with refusals of several kinds, so building
// the error messages is exercised at the same time as building commands.
TEST(CommandReader, SafeOnManyThreadsAtOnce) {
    const std::vector<std::string> texts = {
        R"({"type":"key","code":65,"down":true})", R"({"type":"key","code":0,"down":true})",
        R"({"type":"direct","candidates":["[::1]:5"]})", R"(["fileRead","r","n",5])", R"({"type":"Key"})",
        R"({"type":"manage","requestId":"x","op":"processList"})"};
    std::vector<std::string> expected;
    for (const auto& t : texts) {
        auto r = parse_command(t);
        // Reduces either outcome to one string: the command written out again, or the message of
        // the refusal. The threads use the same expression, so a single comparison covers both
        // cases.
        expected.push_back(r ? *serialize_command(*r) : r.error().message());
    }
    std::vector<std::thread> threads;
    // One counter for each thread. The threads write to different elements and the vector is not
    // resized while they run, so no lock is needed.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop changes it while the thread may already be
        // running. The rest is captured by reference and outlives the threads, which are joined
        // before the function ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                // The offset by `t` lets neighbouring threads work on different texts at the same
                // moment: with six texts, thread 0 begins with 0, 1, 2 and thread 3 with 3, 4, 5,
                // 0.
                const std::size_t i = static_cast<std::size_t>(round + t) % texts.size();
                auto r = parse_command(texts[i]);
                if ((r ? *serialize_command(*r) : r.error().message()) != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    // Joining comes before the counters are read, which makes the threads' writes visible here. A
    // thread that is still joinable when its object is destroyed would end the program.
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace velmora::session
