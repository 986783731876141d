// Commands nested in worker requests: read from their JSON value with the tag
// anywhere, as a name or a variant position, and without the session checks,
// which the worker's second parse applies.

#include "host/ipc/nested_command.hpp"

#include <gtest/gtest.h>

#include <array>

#include "tests/host/ipc/outcome.hpp"

namespace velmora::ipc {
namespace {

using testing::message_of;

// The command's variant name, or the error.
std::string read(std::string_view value) {
    auto c = deserialize_command(value);
    return c ? "ok " + std::string(session::wire_name(*c)) : message_of(c.error());
}

std::string all_names() {
    std::string out;
    for (std::size_t i = 0; i < session::kCommandWireNames.size(); ++i)
        out += (i ? ", `" : "`") + std::string(session::kCommandWireNames[i]) + "`";
    return out;
}

TEST(NestedCommand, ValuesToCommandsOrErrors) {
    const std::string unknown_reboot = "unknown variant `Reboot`, expected one of " + all_names();
    struct Row {
        std::string_view value;
        std::string want;
    };
    const std::vector<Row> rows = {
        {R"({"type":"reboot","screen":1})", "ok reboot"},
        {R"(["reboot"])", "ok reboot"},
        {R"(["reboot",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["end",{},null])", "invalid length 2, expected 0 elements in sequence"},
        {R"({"code":65,"down":true,"type":"key"})", "ok key"},
        {R"(["key",65,true])", "ok key"},
        {R"([65,"key",true])", "invalid value: integer `65`, expected variant index 0 <= i < 47"},
        {R"({"type":33})", "ok reboot"},
        {R"({"type":46})", "ok end"},
        {R"({"text":"hi","type":22})", "ok chat"},
        {R"([0,1,2,3,true])", "ok pointer"},
        {R"({"type":47})", "invalid value: integer `47`, expected variant index 0 <= i < 47"},
        {R"({"type":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 47"},
        {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"type":5.0})", "invalid type: floating point `5.0`, expected variant identifier"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"({"type":["reboot"]})", "invalid type: sequence, expected variant identifier"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier"},
        {R"({"type":"Reboot"})", unknown_reboot},
        {R"({})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"screen":1})", "missing field `type`"},
        {R"({"type":"key","type":"key"})", "duplicate field `type`"},
        // A tag that fails ends the reading before a second tag is seen.
        {R"({"type":"Reboot","type":"key"})", unknown_reboot},
        {R"({"type":"key","code":65})", "missing field `down`"},
        {R"({"type":"key","code":65,"down":true,"code":66})", "duplicate field `code`"},
        {R"({"type":"key","code":70000,"down":true})", "invalid value: integer `70000`, expected u16"},
        {R"("reboot")", "invalid type: string \"reboot\", expected internally tagged enum Command"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Command"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Command"},
        {R"(null)", "invalid type: null, expected internally tagged enum Command"},
        // Field checks are the second parse's, not this reader's.
        {R"({"type":"inputScreen","screen":200})", "ok inputScreen"},
        {R"({"type":"manage","requestId":"r","op":"printerList"})", "ok manage"},
        {R"({"type":"manage","op":"printerList"})", "missing field `requestId`"},
    };
    for (const Row& row : rows) EXPECT_EQ(read(row.value), row.want) << row.value;
}

TEST(NestedCommand, PositionsReadAsTheirNamesInTheSecondParse) {
    for (std::size_t i = 0; i < session::kCommandVariants; ++i) {
        const std::string value = R"({"type":)" + std::to_string(i) + "}";
        auto by_position = deserialize_command(value);
        auto by_name = deserialize_command(R"({"type":")" + std::string(session::kCommandWireNames[i]) + "\"}");
        ASSERT_EQ(by_position.has_value(), by_name.has_value()) << value;
        if (!by_position) {
            EXPECT_EQ(by_position.error().message(), by_name.error().message()) << value;
            continue;
        }
        EXPECT_EQ(by_position->index(), i);
        EXPECT_EQ(*by_position, *by_name);
    }
    // The session's own reader takes names only.
    const auto top = session::parse_command(R"({"type":33})");
    ASSERT_FALSE(top);
    EXPECT_EQ(message_of(top.error()), "invalid type: integer `33`, expected variant identifier");
    auto nested = deserialize_command(R"({"type":33})");
    ASSERT_TRUE(nested);
    const auto text = session::serialize_command(*nested);
    EXPECT_EQ(*text, R"({"type":"reboot"})");
    EXPECT_TRUE(session::parse_command(*text));
}

TEST(NestedCommand, ATooLongClipboardTextPassesHereAndFailsTheSecondParse) {
    for (const std::size_t size : {std::size_t{32768}, std::size_t{32769}}) {
        const std::string value = R"({"type":"clipboardWrite","text":")" + std::string(size, 'a') + "\"}";
        auto nested = deserialize_command(value);
        ASSERT_TRUE(nested) << nested.error().message();
        auto again = session::parse_command(*session::serialize_command(*nested));
        if (size == 32768) {
            EXPECT_TRUE(again) << again.error().message();
        } else {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message(), "Text too long");
        }
    }
}

TEST(NestedCommand, ALargestCommandSurvivesTheTrip) {
    // A path of escapes and multi-byte characters that brings the text near the 60000-byte limit.
    std::string path;
    while (path.size() < 45800) path += "\"\\\n\xc3\xa9\xf0\x9f\x98\x80x";
    session::Command c(std::in_place_type<session::Command::FileList>);
    auto& list = std::get<session::Command::FileList>(c.variant());
    list.request_id = "r";
    list.path = path;
    const auto written = session::serialize_command(c);
    ASSERT_TRUE(written);
    ASSERT_LE(written->size(), session::kCommandLimit);
    ASSERT_GT(written->size(), 59000u);
    auto nested = deserialize_command(*written);
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ(*nested, c);
    const auto again = session::serialize_command(*nested);
    EXPECT_EQ(*again, *written);
    const auto parsed = session::parse_command(*again);
    EXPECT_TRUE(parsed || parsed.error().message() != "Command too large");
}

TEST(CommandTags, FromBytesAndFromPositions) {
    const std::array<std::uint8_t, 7> pointer{'p', 'o', 'i', 'n', 't', 'e', 'r'};
    EXPECT_EQ(session::command_tag_from_bytes(pointer), 0u);
    const std::array<std::uint8_t, 3> end{'e', 'n', 'd'};
    EXPECT_EQ(session::command_tag_from_bytes(end), 46u);
    const std::array<std::uint8_t, 7> capital{'P', 'o', 'i', 'n', 't', 'e', 'r'};
    EXPECT_EQ(session::command_tag_from_bytes(capital).error().message(),
              "unknown variant `Pointer`, expected one of " + all_names());
    const std::array<std::uint8_t, 4> bad{'k', 0xff, 'y', 0xc3};
    EXPECT_EQ(session::command_tag_from_bytes(bad).error().message(),
              "unknown variant `k\xef\xbf\xbdy\xef\xbf\xbd`, expected one of " + all_names());
    EXPECT_EQ(session::command_tag_from_bytes({}).error().message(), "unknown variant ``, expected one of " + all_names());
    EXPECT_EQ(session::command_tag_from_index(0), 0u);
    EXPECT_EQ(session::command_tag_from_index(46), 46u);
    EXPECT_EQ(session::command_tag_from_index(47).error().message(),
              "invalid value: integer `47`, expected variant index 0 <= i < 47");
}

}  // namespace
}  // namespace velmora::ipc
