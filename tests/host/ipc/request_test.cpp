// Worker requests: their JSON and binary forms, what the reader accepts and
// refuses, the pipe of each, and a round trip over generated requests.

#include "host/ipc/request.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/core/little_endian.hpp"
#include "engine/session/packets.hpp"
#include "support/generated_commands.hpp"
#include "tests/host/ipc/outcome.hpp"

namespace velmora::ipc {
namespace {

using testing::message_of;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string decoded(std::string_view payload) {
    auto r = decode_request(bytes(payload));
    if (!r) return message_of(r.error());
    return "ok " + std::string(kRequestOps[r->index()]);
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(WorkerRequest, ReadingTable) {
    const std::string capture = R"({"op":"capture","screen":0,"request":{"codec":"jpeg","fps":30,"bitrate":100000,)"
                                R"("scale":100,"maxWidth":null,"quality":50,"waitMs":0}})";
    struct Row {
        std::string payload;
        std::string want;
    };
    const std::vector<Row> rows = {
        {R"({"op":"frame","screen":0})", "ok frame"},
        {R"({"screen":2,"op":"frame"})", "ok frame"},
        {R"(["frame",2])", "ok frame"},
        {R"({"op":"release"})", "ok release"},
        {R"({"op":"release","screen":1})", "ok release"},
        {R"({"op":"release","command":{"nonsense":true}})", "ok release"},
        {R"(["release"])", "ok release"},
        {R"(["release",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"op":"frame","screen":1,"extra":[1,2]})", "ok frame"},
        {R"({"op":"audio","request":{"on":true,"waitMs":200},"screen":"x"})", "ok audio"},
        {R"({"op":"frame"})", "missing field `screen`"},
        {R"({"op":"frame","screen":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"op":"frame","screen":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"op":"frame","screen":1,"screen":2})", "duplicate field `screen`"},
        {R"({"op":"frame","screen":18446744073709551615})", "ok frame"},
        {R"({"op":"frame","screen":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"op":"Frame","screen":0})",
         "unknown variant `Frame`, expected one of `frame`, `capture`, `command`, `release`, `file`, `audio`"},
        {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"screen":0})", "missing field `op`"},
        {R"([])", "missing field `op`"},
        {R"({"op":"frame","op":"frame","screen":0})", "duplicate field `op`"},
        {R"("frame")", "invalid type: string \"frame\", expected internally tagged enum Request"},
        {R"({"op":"frame","screen":0})"
         "\n",
         "ok frame"},
        {" \t\r\n{\"op\":\"release\"} \t\r\n", "ok release"},
        {R"({"op":"frame","screen":0}x)", "trailing characters"},
        {R"({"op":"frame","screen":0}{})", "trailing characters"},
        {"", "EOF while parsing a value"},
        {R"({"op":"frame","screen":0)", "EOF while parsing an object"},
        {R"({"op":"frame","screen":[]})", "invalid type: sequence, expected u64"},
        {R"({"op":"capture","screen":0,"request":5})", "invalid type: integer `5`, expected struct CaptureRequest"},
        {R"({"op":"frame","screen":{}})", "invalid type: map, expected u64"},
        {R"({"op":"command","screen":0})", "missing field `command`"},
        {R"({"op":"command","command":{"type":"pointer","x":1,"y":2,"button":0,"down":false}})", "missing field `screen`"},
        {R"({"op":"command","command":{"type":"pointer","x":1,"y":2,"button":0,"down":false},"screen":3})", "ok command"},
        {R"({"op":"command","command":{"type":"pointer","x":1,"y":2,"button":0},"screen":3})", "missing field `down`"},
        {R"({"op":"command","command":{"type":22,"text":"hi"},"screen":0})", "ok command"},
        {R"({"op":"command","command":{"type":47},"screen":0})",
         "invalid value: integer `47`, expected variant index 0 <= i < 47"},
        {R"({"op":"command","command":"reboot","screen":0})",
         "invalid type: string \"reboot\", expected internally tagged enum Command"},
        {R"({"op":"file","command":{"type":"fileList","requestId":"r","path":null,"after":null}})", "ok file"},
        {R"({"op":"audio","request":{"on":true}})", "missing field `waitMs`"},
        {R"({"op":"audio","request":{"on":true,"waitMs":501}})", "ok audio"},
        {R"({"op":"audio","request":5})", "invalid type: integer `5`, expected struct AudioRequest"},
        {R"({"op":"audio","request":{"on":true,"waitMs":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {capture, "ok capture"},
        {R"(["capture",0,["h264",60,100000000,25,3840,95,true,true,1000,true,true]])", "ok capture"},
        {R"({"op":"capture","screen":0,"request":{"codec":"vp8","fps":30,"bitrate":100000,"scale":100,"quality":50,"waitMs":0}})",
         "unknown variant `vp8`, expected `jpeg` or `h264`"},
        {"{\"op\":\"frame\",\"screen\":0,\"x\":" + nested(126) + "}", "ok frame"},
        {"{\"op\":\"frame\",\"screen\":0,\"x\":" + nested(127) + "}", "recursion limit exceeded"},
    };
    for (const Row& row : rows) EXPECT_EQ(decoded(row.payload), row.want) << row.payload;
}

TEST(WorkerRequest, TheWorkerRefusesWhatTheReaderTakesOutsideTheBounds) {
    const auto request_of = [](std::string_view max_width, std::string_view quality, std::string_view wait) {
        const std::string text = std::string(R"({"op":"capture","screen":0,"request":{"codec":"h264","fps":30,)") +
                                 R"("bitrate":100000,"scale":100)" + std::string(max_width) + R"(,"quality":)" +
                                 std::string(quality) + R"(,"waitMs":)" + std::string(wait) + "}}";
        auto r = decode_request(bytes(text));
        EXPECT_TRUE(r) << text << ": " << r.error().message();
        return r ? std::get<request::Capture>(r->variant()).request : capture::CaptureRequest{};
    };
    const capture::CaptureRequest defaults = request_of("", "50", "0");
    EXPECT_FALSE(defaults.max_width);
    EXPECT_FALSE(defaults.keyframe || defaults.refresh || defaults.cursor || defaults.refine);
    EXPECT_TRUE(capture::check_request(defaults));
    EXPECT_TRUE(capture::check_request(request_of(R"(,"maxWidth":null)", "95", "1000")));
    for (const auto& bad : {request_of(R"(,"maxWidth":319)", "50", "0"), request_of("", "96", "0"),
                            request_of("", "50", "1001")}) {
        const auto r = capture::check_request(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Invalid capture request");
    }
    auto audio = decode_request(bytes(R"({"op":"audio","request":{"on":true,"waitMs":500}})"));
    ASSERT_TRUE(audio);
    EXPECT_TRUE(check_audio_request(std::get<request::Audio>(audio->variant()).request));
    EXPECT_EQ(check_audio_request({true, 501}).error().message(), "Invalid audio request");
}

session::Command file_write(std::optional<std::vector<std::uint8_t>> raw, std::string data = {}) {
    session::Command c(std::in_place_type<session::Command::FileWrite>);
    auto& w = std::get<session::Command::FileWrite>(c.variant());
    w.request_id = "r1";
    w.transfer_id = "t1";
    w.offset = 7;
    w.data = std::move(data);
    w.raw_data = std::move(raw);
    return c;
}

std::vector<std::uint8_t> binary(std::string_view json, std::size_t raw) {
    std::vector<std::uint8_t> out(5 + json.size() + raw, 0x5a);
    out[0] = kBinaryRequest;
    put_le<std::uint32_t>(out.data() + 1, static_cast<std::uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), out.begin() + 5);
    return out;
}

TEST(WorkerRequest, BinaryForm) {
    const std::string file_json =
        R"({"op":"file","command":{"type":"fileWrite","requestId":"r1","transferId":"t1","offset":7,"data":""}})";
    const auto outcome = [](const std::vector<std::uint8_t>& payload) {
        auto r = decode_request(payload);
        if (!r) return message_of(r.error());
        const auto& w = std::get<session::Command::FileWrite>(std::get<request::File>(r->variant()).command.variant());
        return "ok " + std::to_string(w.raw_data ? w.raw_data->size() : 99999);
    };
    EXPECT_EQ(outcome({kBinaryRequest, 1, 0, 0}), "Invalid binary IPC packet");
    EXPECT_EQ(outcome({kBinaryRequest}), "Invalid binary IPC packet");
    auto past = binary(file_json, 0);
    put_le<std::uint32_t>(past.data() + 1, static_cast<std::uint32_t>(file_json.size() + 1));
    EXPECT_EQ(outcome(past), "Invalid binary IPC packet");
    EXPECT_EQ(outcome(binary(file_json, 0)), "ok 0");
    EXPECT_EQ(outcome(binary(file_json, 57344)), "ok 57344");
    EXPECT_EQ(outcome(binary(file_json, 57345)), "File chunk too large");
    EXPECT_EQ(outcome(binary(R"({"op":"command","command":{"type":"end"},"screen":0})", 0)),
              "Only file requests carry raw data");
    EXPECT_EQ(outcome(binary(R"({"op":"frame","screen":0})", 3)), "Only file requests carry raw data");
    EXPECT_EQ(outcome(binary(R"({"op":"file","command":{"type":"fileRead","requestId":"r","name":"n","offset":0}})", 1)),
              "Only a file write carries raw data");
    const std::string inline_data =
        R"({"op":"file","command":{"type":"fileWrite","requestId":"r1","transferId":"t1","offset":7,"data":"AA=="}})";
    EXPECT_EQ(outcome(binary(inline_data, 1)), "Only a file write carries raw data");
    EXPECT_EQ(outcome(binary(file_json + "x", 0)), "trailing characters");

    // A write with raw bytes goes in the binary form; the same write without them as plain JSON.
    const Request with_raw = request::File{file_write(std::vector<std::uint8_t>(57344, 0x42))};
    const auto encoded = encode_request(with_raw);
    ASSERT_TRUE(encoded);
    auto expected = binary(file_json, 0);
    expected.insert(expected.end(), 57344, 0x42);
    EXPECT_EQ(*encoded, expected);
    EXPECT_EQ(decode_request(*encoded), with_raw);
    const Request without = request::File{file_write(std::nullopt)};
    EXPECT_EQ(*encode_request(without), bytes(file_json));
    EXPECT_EQ(decode_request(*encode_request(without)), without);
}

TEST(WorkerRequest, WrittenForms) {
    capture::CaptureRequest cr;
    cr.codec = capture::Codec::jpeg;
    cr.fps = 30;
    cr.bitrate = 100000;
    cr.scale = 50;
    cr.quality = 80;
    cr.wait_ms = 10;
    cr.refine = true;
    const std::vector<std::pair<Request, std::string>> rows = {
        {request::Frame{0}, R"({"op":"frame","screen":0})"},
        {request::Release{}, R"({"op":"release"})"},
        {request::Audio{{true, 200}}, R"({"op":"audio","request":{"on":true,"waitMs":200}})"},
        {request::Capture{3, cr},
         R"({"op":"capture","screen":3,"request":{"codec":"jpeg","fps":30,"bitrate":100000,"scale":50,"maxWidth":null,)"
         R"("quality":80,"keyframe":false,"refresh":false,"waitMs":10,"cursor":false,"refine":true}})"},
        {request::Command{session::Command(std::in_place_type<session::Command::End>), 2},
         R"({"op":"command","command":{"type":"end"},"screen":2})"},
        {request::File{file_write(std::nullopt, "AA==")},
         R"({"op":"file","command":{"type":"fileWrite","requestId":"r1","transferId":"t1","offset":7,"data":"AA=="}})"},
    };
    for (const auto& [request, text] : rows) {
        EXPECT_EQ(*request.serialize(), text);
        EXPECT_EQ(*encode_request(request), bytes(text));
        EXPECT_EQ(decode_request(bytes(text)), request) << text;
    }
}

// One generated command of each variant, in variant order.
std::vector<session::Command> one_of_each() {
    test::Gen g(7);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<session::Command>{test::make_command<I>(g)...};
    }(std::make_index_sequence<session::kCommandVariants>{});
}

TEST(WorkerRequest, PipeOfEveryCommandAndTheWrongChannelTexts) {
    const auto commands = one_of_each();
    const std::set<std::string_view> input = {"pointer", "key", "wheel", "text", "videoFormat", "privacy", "annotate"};
    for (std::size_t i = 0; i < session::kCommandVariants; ++i) {
        const std::string_view name = session::kCommandWireNames[i];
        const session::Command& c = commands[i];
        const Channel want = input.contains(name) ? Channel::Input : Channel::Operations;
        EXPECT_EQ(channel_of(c), want) << name;
        const Request r = request::Command{c, 0};
        EXPECT_EQ(channel_of(r), want) << name;
        EXPECT_TRUE(check_channel(r, want)) << name;
        const Channel other = want == Channel::Input ? Channel::Operations : Channel::Input;
        EXPECT_EQ(check_channel(r, other).error().message(), "Operation on wrong IPC channel") << name;
        EXPECT_EQ(check_channel(r, Channel::Capture).error().message(), "Operation on wrong IPC channel") << name;
    }
    struct Row {
        Request request;
        Channel right;
        std::string wrong_text;
    };
    const std::vector<Row> rows = {
        {request::Frame{0}, Channel::Capture, "Capture on wrong IPC channel"},
        {request::Capture{}, Channel::Capture, "Capture on wrong IPC channel"},
        {request::Audio{}, Channel::Capture, "Sound on wrong IPC channel"},
        {request::Release{}, Channel::Input, "Release on wrong IPC channel"},
        {request::File{file_write(std::nullopt)}, Channel::Operations, "File operation on wrong IPC channel"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(channel_of(row.request), row.right);
        for (const Channel c : {Channel::Capture, Channel::Input, Channel::Operations}) {
            const auto checked = check_channel(row.request, c);
            if (c == row.right) EXPECT_TRUE(checked) << kRequestOps[row.request.index()];
            else EXPECT_EQ(checked.error().message(), row.wrong_text);
        }
    }
    const Request list = request::File{session::Command(std::in_place_type<session::Command::FileList>)};
    EXPECT_EQ(check_channel(list, Channel::Operations).error().message(), "Unsupported file request");
    const Request read = request::File{session::Command(std::in_place_type<session::Command::FileRead>)};
    EXPECT_TRUE(check_channel(read, Channel::Operations));
}

TEST(WorkerRequest, ScreenRecords) {
    EXPECT_EQ(deserialize_screen(R"({"name":"Screen 1","x":-1920,"y":0,"width":1920,"height":1080,"dpi":96})"),
              (desktop::Screen{"Screen 1", -1920, 0, 1920, 1080}));
    EXPECT_EQ(deserialize_screen(R"(["Screen 2",1,2,3,4])"), (desktop::Screen{"Screen 2", 1, 2, 3, 4}));
    EXPECT_EQ(message_of(deserialize_screen(R"({"name":"a","x":0,"y":0,"width":1})").error()), "missing field `height`");
    EXPECT_EQ(message_of(deserialize_screen(R"(["a",0,0,1])").error()), "invalid length 4, expected struct Screen with 5 elements");
    EXPECT_EQ(message_of(deserialize_screen("5").error()), "invalid type: integer `5`, expected struct Screen");
}

// Every kind, commands of every variant (a fileWrite with raw data among them):
// encoding then decoding gives the same request.
template <std::size_t I>
void round_trip_commands(test::Gen& g) {
    for (int round = 0; round < 20; ++round) {
        session::Command c = test::make_command<I>(g);
        std::vector<Request> requests = {request::Command{c, g.any<std::uint64_t>()}};
        if constexpr (std::is_same_v<std::variant_alternative_t<I, session::command::Variant>, session::Command::FileWrite>) {
            requests.push_back(request::File{c});
            auto& w = std::get<session::Command::FileWrite>(c.variant());
            w.data.clear();
            std::vector<std::uint8_t> raw(g.in<std::size_t>(0, 57344));
            for (auto& b : raw) b = g.in<std::uint8_t>(0, 255);
            w.raw_data = std::move(raw);
            requests.push_back(request::File{c});
        } else if constexpr (std::is_same_v<std::variant_alternative_t<I, session::command::Variant>, session::Command::FileRead>) {
            requests.push_back(request::File{c});
        }
        for (const Request& r : requests) {
            auto payload = encode_request(r);
            ASSERT_TRUE(payload);
            auto back = decode_request(*payload);
            ASSERT_TRUE(back) << std::string(payload->begin(), payload->end()) << ": " << back.error().message();
            EXPECT_EQ(*back, r) << std::string(payload->begin(), payload->end());
        }
    }
}

TEST(WorkerRequest, EncodeThenDecodeGivesTheSameRequest) {
    test::Gen g(4301);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (round_trip_commands<I>(g), ...);
    }(std::make_index_sequence<session::kCommandVariants>{});
    for (int round = 0; round < 300; ++round) {
        capture::CaptureRequest cr;
        cr.codec = g.flip() ? capture::Codec::jpeg : capture::Codec::h264;
        cr.fps = g.any<std::uint32_t>();
        cr.bitrate = g.any<std::uint32_t>();
        cr.scale = g.any<std::uint32_t>();
        cr.max_width = g.maybe([&] { return g.any<std::uint32_t>(); });
        cr.quality = g.any<std::uint8_t>();
        cr.keyframe = g.flip();
        cr.refresh = g.flip();
        cr.wait_ms = g.any<std::uint32_t>();
        cr.cursor = g.flip();
        cr.refine = g.flip();
        for (const Request& r : std::vector<Request>{request::Frame{g.any<std::uint64_t>()},
                                                     request::Capture{g.any<std::uint64_t>(), cr}, request::Release{},
                                                     request::Audio{{g.flip(), g.any<std::uint32_t>()}}}) {
            auto payload = encode_request(r);
            ASSERT_TRUE(payload);
            EXPECT_EQ(decode_request(*payload), r) << std::string(payload->begin(), payload->end());
        }
    }
}

}  // namespace
}  // namespace velmora::ipc
