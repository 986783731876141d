// The pipe records: what each reads and refuses, what each writes, and that
// each names itself in its invalid-type fault.

#include "host/ipc/records.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "tests/host/ipc/outcome.hpp"

namespace velmora::ipc {
namespace {

using testing::message_of;

template <class T>
std::string read_outcome(std::string_view text) {
    auto r = json::read<T>(text);
    return r ? "ok " + json::to_text(*r) : message_of(r.error());
}

std::string rgba_text(std::size_t bytes) { return base64::encode(std::string(bytes, '\x7f')); }

TEST(PipeRecords, ReadingTables) {
    struct Row {
        std::string text;
        std::string want;
    };
    const std::vector<Row> capture_requests = {
        {R"({"codec":"h264","fps":30,"bitrate":100000,"scale":100,"quality":50,"waitMs":0})",
         R"(ok {"codec":"h264","fps":30,"bitrate":100000,"scale":100,"maxWidth":null,"quality":50,"keyframe":false,"refresh":false,"waitMs":0,"cursor":false,"refine":false})"},
        {R"({"codec":"jpeg","fps":1,"bitrate":1,"scale":1,"maxWidth":320,"quality":255,"waitMs":1,"refine":true,"other":1})",
         R"(ok {"codec":"jpeg","fps":1,"bitrate":1,"scale":1,"maxWidth":320,"quality":255,"keyframe":false,"refresh":false,"waitMs":1,"cursor":false,"refine":true})"},
        {R"(["jpeg",1,2,3,null,4,true,false,5])",
         R"(ok {"codec":"jpeg","fps":1,"bitrate":2,"scale":3,"maxWidth":null,"quality":4,"keyframe":true,"refresh":false,"waitMs":5,"cursor":false,"refine":false})"},
        {R"(["jpeg",1,2,3,null,4])", "invalid length 8, expected struct CaptureRequest with 11 elements"},
        {R"({"codec":"JPEG","fps":1})", "unknown variant `JPEG`, expected `jpeg` or `h264`"},
        {R"({"fps":1,"bitrate":1,"scale":1,"quality":1,"waitMs":1})", "missing field `codec`"},
        {R"({"codec":"h264","fps":1,"fps":2})", "duplicate field `fps`"},
        {R"({"codec":"h264","fps":1,"bitrate":1,"scale":1,"quality":256,"waitMs":1})",
         "invalid value: integer `256`, expected u8"},
        {"[]", "invalid length 0, expected struct CaptureRequest with 11 elements"},
    };
    for (const Row& row : capture_requests) EXPECT_EQ(read_outcome<capture::CaptureRequest>(row.text), row.want) << row.text;

    const std::vector<Row> audio_requests = {
        {R"({"on":true,"waitMs":200})", R"(ok {"on":true,"waitMs":200})"},
        {R"({"waitMs":200,"on":false,"x":null})", R"(ok {"on":false,"waitMs":200})"},
        {R"([true,3])", R"(ok {"on":true,"waitMs":3})"},
        {R"({"on":true})", "missing field `waitMs`"},
        {R"({"on":1,"waitMs":3})", "invalid type: integer `1`, expected a boolean"},
        {R"({"on":true,"on":true,"waitMs":3})", "duplicate field `on`"},
    };
    for (const Row& row : audio_requests) EXPECT_EQ(read_outcome<AudioRequest>(row.text), row.want) << row.text;

    const std::vector<Row> positions = {
        {R"({"x":65535,"y":0,"visible":true,"shape":"k"})", R"(ok {"x":65535,"y":0,"visible":true,"shape":"k"})"},
        {R"([1,2,false,""])", R"(ok {"x":1,"y":2,"visible":false,"shape":""})"},
        {R"({"x":70000,"y":0,"visible":true,"shape":"k"})", "invalid value: integer `70000`, expected u16"},
        {R"({"x":-1,"y":0,"visible":true,"shape":"k"})", "invalid value: integer `-1`, expected u16"},
        {R"({"x":1,"y":0,"visible":true})", "missing field `shape`"},
        {R"({"x":1,"y":0,"visible":true,"shape":null})", "invalid type: null, expected a string"},
    };
    for (const Row& row : positions) EXPECT_EQ(read_outcome<capture::Position>(row.text), row.want) << row.text;

    const std::string px = rgba_text(4);
    const std::vector<Row> shapes = {
        {R"({"width":1,"height":1,"hotspot":[0,0],"rgba":")" + px + "\"}",
         R"(ok {"width":1,"height":1,"hotspot":[0,0],"rgba":")" + px + "\"}"},
        {R"([1,1,[0,0],")" + px + "\"]", R"(ok {"width":1,"height":1,"hotspot":[0,0],"rgba":")" + px + "\"}"},
        {R"({"width":1,"height":1,"hotspot":[0],"rgba":")" + px + "\"}", "invalid length 1, expected an array of length 2"},
        {R"({"width":1,"height":1,"hotspot":[0,0,0],"rgba":")" + px + "\"}",
         "trailing characters"},
        {R"({"width":1,"height":1,"hotspot":5,"rgba":")" + px + "\"}", "invalid type: integer `5`, expected an array of length 2"},
        {R"({"width":1,"height":1,"hotspot":[0,0],"rgba":"!!"})", base64::decode("!!").error().message()},
        {R"({"width":1,"height":1,"hotspot":[0,0]})", "missing field `rgba`"},
    };
    for (const Row& row : shapes) EXPECT_EQ(read_outcome<cursor::Shape>(row.text), row.want) << row.text;

    const std::vector<Row> updates = {
        {R"({"position":{"x":1,"y":2,"visible":true,"shape":"a"}})",
         R"(ok {"position":{"x":1,"y":2,"visible":true,"shape":"a"},"shape":null})"},
        {R"({"position":[1,2,true,"a"],"shape":null})",
         R"(ok {"position":{"x":1,"y":2,"visible":true,"shape":"a"},"shape":null})"},
        {R"({"shape":null})", "missing field `position`"},
    };
    for (const Row& row : updates) EXPECT_EQ(read_outcome<capture::PointerUpdate>(row.text), row.want) << row.text;

    const std::vector<Row> infos = {
        {R"({"encoder":"x264","hardware":false,"gpu":true,"width":2,"height":4,"busyUs":5})",
         R"(ok {"encoder":"x264","hardware":false,"gpu":true,"width":2,"height":4,"busyUs":5,"copyUs":0})"},
        {R"(["e",true,false,1,2,3,4])", R"(ok {"encoder":"e","hardware":true,"gpu":false,"width":1,"height":2,"busyUs":3,"copyUs":4})"},
        {R"({"encoder":"e","hardware":true,"gpu":false,"width":1,"height":2})", "missing field `busyUs`"},
    };
    for (const Row& row : infos) EXPECT_EQ(read_outcome<capture::CaptureInfo>(row.text), row.want) << row.text;

    const std::vector<Row> statuses = {
        {R"({"available":false})", R"(ok {"available":false,"message":""})"},
        {R"({"message":"m","available":true})", R"(ok {"available":true,"message":"m"})"},
        {R"({"message":"m"})", "missing field `available`"},
    };
    for (const Row& row : statuses) EXPECT_EQ(read_outcome<session::SoundStatus>(row.text), row.want) << row.text;

    const std::vector<Row> capture_heads = {
        {R"({"frames":[]})", R"(ok {"frames":[],"cursor":null,"screens":null,"info":null})"},
        {R"({"frames":[1,2],"screens":[{"name":"a","x":-1920,"y":0,"width":1,"height":1}]})",
         R"(ok {"frames":[1,2],"cursor":null,"screens":[{"name":"a","x":-1920,"y":0,"width":1,"height":1}],"info":null})"},
        {R"({"cursor":null})", "missing field `frames`"},
        {R"({"frames":[4294967296]})", "invalid value: integer `4294967296`, expected u32"},
    };
    for (const Row& row : capture_heads) EXPECT_EQ(read_outcome<CaptureHead>(row.text), row.want) << row.text;

    const std::vector<Row> audio_heads = {
        {R"({"packets":[3]})", R"(ok {"packets":[3],"status":null})"},
        {R"([[1,2],{"available":true}])", R"(ok {"packets":[1,2],"status":{"available":true,"message":""}})"},
        {R"({"status":null})", "missing field `packets`"},
    };
    for (const Row& row : audio_heads) EXPECT_EQ(read_outcome<AudioHead>(row.text), row.want) << row.text;
}

TEST(PipeRecords, ShapeTextIsRefusedPastItsLengthBeforeDecoding) {
    const std::string largest = rgba_text(36864);
    ASSERT_EQ(largest.size(), 49152u);
    const auto shape = [](std::string_view rgba) {
        return read_outcome<cursor::Shape>(R"({"width":96,"height":96,"hotspot":[95,95],"rgba":")" + std::string(rgba) + "\"}");
    };
    EXPECT_TRUE(shape(largest).starts_with("ok "));
    // 49156 characters that decode, and one more that would also decode.
    const std::string at_limit = rgba_text(36867);
    ASSERT_EQ(at_limit.size(), 49156u);
    EXPECT_TRUE(shape(at_limit).starts_with("ok "));
    std::string past = at_limit.substr(0, 49152) + "AAAAA";
    ASSERT_EQ(past.size(), 49157u);
    EXPECT_EQ(shape(past), "Cursor shape too large");
    EXPECT_EQ(shape(std::string(49157, '!')), "Cursor shape too large");
}

TEST(PipeRecords, WriteThenReadGivesTheSameRecords) {
    capture::PointerUpdate update;
    update.position = {12, 65535, true, "key\"1"};
    update.shape = cursor::Shape{2, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const std::string text = json::to_text(update);
    EXPECT_EQ(text, R"({"position":{"x":12,"y":65535,"visible":true,"shape":"key\"1"},)"
                    R"("shape":{"width":2,"height":1,"hotspot":[1,0],"rgba":"AQIDBAUGBwg="}})");
    EXPECT_EQ(json::read<capture::PointerUpdate>(text), update);
    capture::CaptureInfo info{"media foundation", 4294967295u, 1, 2, 3, true, false};
    EXPECT_EQ(json::read<capture::CaptureInfo>(json::to_text(info)), info);
    AudioHead head{{1, 2412}, session::SoundStatus{"no device", false}};
    const std::string audio = json::to_text(head);
    EXPECT_EQ(audio, R"({"packets":[1,2412],"status":{"available":false,"message":"no device"}})");
    auto back = json::read<AudioHead>(audio);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->packets, head.packets);
    EXPECT_EQ(back->status, head.status);
}

TEST(PipeRecords, EachRecordNamesItselfWhenGivenTheWrongKind) {
    const std::string wrong = "5";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {read_outcome<capture::CaptureRequest>(wrong), "struct CaptureRequest"},
        {read_outcome<AudioRequest>(wrong), "struct AudioRequest"},
        {read_outcome<CaptureHead>(wrong), "struct CaptureMeta"},
        {read_outcome<capture::CaptureInfo>(wrong), "struct CaptureInfo"},
        {read_outcome<AudioHead>(wrong), "struct AudioMeta"},
        {read_outcome<session::SoundStatus>(wrong), "struct AudioStatus"},
        {read_outcome<capture::PointerUpdate>(wrong), "struct Update"},
        {read_outcome<cursor::Shape>(wrong), "struct Shape"},
        {read_outcome<capture::Position>(wrong), "struct Position"},
        {read_outcome<desktop::Screen>(wrong), "struct Screen"},
    };
    for (const auto& [got, name] : rows) EXPECT_EQ(got, "invalid type: integer `5`, expected " + name);
}

TEST(PipeRecords, ScreenLists) {
    const auto list = [](std::string_view text) {
        auto r = parse_screen_list(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return r ? "ok " + std::to_string(r->size()) : message_of(r.error());
    };
    const std::string one = R"({"name":"Screen 1","x":-1920,"y":-5,"width":32768,"height":1})";
    std::string sixteen = "[" + one;
    for (int i = 1; i < 16; ++i) sixteen += "," + one;
    EXPECT_EQ(list(sixteen + "]"), "ok 16");
    EXPECT_EQ(list(sixteen + "," + one + "]"), "Invalid worker display count");
    EXPECT_EQ(list("[]"), "Invalid worker display count");
    EXPECT_EQ(list(R"([{"name":"a","x":0,"y":0,"width":32769,"height":1}])"), "Invalid worker display");
    EXPECT_EQ(list(R"([{"name":"a","x":0,"y":0,"width":1,"height":0}])"), "Invalid worker display");
    EXPECT_EQ(list(R"([{"name":")" + std::string(480, 'n') + R"(","x":0,"y":0,"width":1,"height":1}])"), "ok 1");
    EXPECT_EQ(list(R"([{"name":")" + std::string(481, 'n') + R"(","x":0,"y":0,"width":1,"height":1}])"),
              "Invalid worker display");
    EXPECT_EQ(list(R"({"name":"a"})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(list("[1]"), "invalid type: integer `1`, expected struct Screen");
}

}  // namespace
}  // namespace velmora::ipc
