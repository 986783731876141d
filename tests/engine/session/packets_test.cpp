#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/json/json.hpp"
#include "engine/session/packets.hpp"

namespace velmora::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 8));
    return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class T>
T le(const Bytes& p, std::size_t at) {
    return get_le<T>(p.data() + at);
}

// A video packet laid out by hand, so that the reader is not checked against the writer alone.
Bytes video_packet(std::optional<std::uint8_t> screen, std::uint64_t id, std::uint32_t total, std::uint32_t offset,
                   const Bytes& chunk) {
    Bytes p;
    p.push_back(screen ? 4 : 1);
    if (screen) p.push_back(*screen);
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    p.insert(p.end(), chunk.begin(), chunk.end());
    return p;
}

struct AssemblerState {
    std::uint64_t frame_id;
    std::uint64_t total;
    std::optional<std::uint8_t> screen;
    std::size_t received;
    friend bool operator==(const AssemblerState&, const AssemblerState&) = default;
};
AssemblerState state_of(const VideoAssembler& a) { return {a.frame_id(), a.total(), a.screen(), a.received()}; }

// ---------------------------------------------------------------- video

TEST(VideoPackets, CutAndReassembledAtEveryBoundary) {
    const std::size_t max = video::kMaxFrameSize;
    for (const std::optional<std::uint8_t> screen : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(15)}) {
        const std::size_t header = screen ? 18 : 17;
        const std::size_t chunk = 60000 - header;
        for (const std::size_t size : {std::size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, max}) {
            SCOPED_TRACE(testing::Message() << "size " << size << (screen ? " with screen" : ""));
            const Bytes frame = pattern(size, static_cast<std::uint8_t>(size));
            auto packets = video_frame_packets(screen, 0x0102030405060708ull, frame);
            ASSERT_TRUE(packets);
            ASSERT_EQ(packets->size(), (size + chunk - 1) / chunk);
            VideoAssembler assembler;
            for (std::size_t i = 0; i < packets->size(); ++i) {
                const Bytes& p = (*packets)[i];
                const bool last = i + 1 == packets->size();
                EXPECT_EQ(p.size(), last ? header + size - i * chunk : 60000u);
                ASSERT_EQ(p[0], screen ? 4 : 1);
                if (screen) {
                    EXPECT_EQ(p[1], *screen);
                }
                EXPECT_EQ(le<std::uint64_t>(p, header - 16), 0x0102030405060708ull);
                EXPECT_EQ(le<std::uint32_t>(p, header - 8), size);
                EXPECT_EQ(le<std::uint32_t>(p, header - 4), i * chunk);
                auto got = assembler.push(p);
                ASSERT_TRUE(got) << got.error().message();
                ASSERT_EQ(got->has_value(), last);
                if (last) {
                    EXPECT_EQ((*got)->frame_id, 0x0102030405060708ull);
                    EXPECT_EQ((*got)->screen, screen);
                    EXPECT_TRUE((*got)->bytes == frame);
                }
            }
            EXPECT_EQ(assembler.received(), 0u);
        }
    }
}

TEST(VideoPackets, EmptyAndOversizedFrames) {
    auto none = video_frame_packets(std::nullopt, 1, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const Bytes too_large(video::kMaxFrameSize + 1);
    for (const auto screen : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(0)}) {
        auto refused = video_frame_packets(screen, 1, too_large);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Frame too large");
    }
}

// Each refusal of push, met while a frame is half received: the message, the
// state left exactly as it was, and the right next packet still completing it.
TEST(VideoAssembler, RefusalsLeaveTheFrameInHand) {
    const Bytes frame = pattern(30);
    const Bytes first = video_packet(3, 77, 30, 0, Bytes(frame.begin(), frame.begin() + 10));
    const Bytes second = video_packet(3, 77, 30, 10, Bytes(frame.begin() + 10, frame.begin() + 20));
    const Bytes third = video_packet(3, 77, 30, 20, Bytes(frame.begin() + 20, frame.end()));
    const Bytes ten(10, 0xEE);
    struct Row {
        const char* what;
        Bytes packet;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "Invalid video packet"},
        {"kind 0", Bytes{0, 1, 2}, "Invalid video packet"},
        {"kind 2", text_bytes("\x02{}"), "Invalid video packet"},
        {"kind 3", Bytes{3, 0, 0}, "Invalid video packet"},
        {"kind 5", Bytes(40, 5), "Invalid video packet"},
        {"kind 4 alone", Bytes{4}, "Invalid video packet"},
        {"screen 16", video_packet(16, 77, 30, 10, ten), "Invalid screen"},
        {"screen 16, short", Bytes{4, 16}, "Invalid screen"},
        {"screen 255", video_packet(255, 77, 30, 10, ten), "Invalid screen"},
        {"kind 1 header short", Bytes(16, 1), "Invalid video packet"},
        {"kind 4 header short",
         [] {
             Bytes b(17, 0);
             b[0] = 4;
             b[1] = 3;
             return b;
         }(),
         "Invalid video packet"},
        {"total 0", video_packet(3, 77, 0, 0, {}), "Invalid frame bounds"},
        {"total above 16 MiB", video_packet(3, 77, 16777217, 0, ten), "Invalid frame bounds"},
        {"offset past total", video_packet(3, 77, 30, 31, {}), "Invalid frame bounds"},
        {"chunk past total", video_packet(3, 77, 30, 25, ten), "Invalid frame bounds"},
        {"skips ahead", video_packet(3, 77, 30, 25, Bytes(5, 0xEE)), "Out-of-order frame"},
        {"repeats", video_packet(3, 77, 30, 10, ten), "Out-of-order frame"},
        {"another frame id", video_packet(3, 78, 30, 20, ten), "Out-of-order frame"},
        {"another total", video_packet(3, 77, 31, 20, ten), "Out-of-order frame"},
        {"another screen", video_packet(2, 77, 30, 20, ten), "Out-of-order frame"},
        {"without the screen", video_packet(std::nullopt, 77, 30, 20, ten), "Out-of-order frame"},
        {"offset equals total", video_packet(3, 77, 30, 30, {}), "Out-of-order frame"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VideoAssembler a;
        ASSERT_TRUE(a.push(first));
        ASSERT_TRUE(a.push(second));
        const AssemblerState before = state_of(a);
        auto refused = a.push(row.packet);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), row.error);
        EXPECT_EQ(state_of(a), before);
        auto done = a.push(third);
        ASSERT_TRUE(done && done->has_value());
        EXPECT_EQ((*done)->bytes, frame);
        EXPECT_EQ((*done)->screen, std::optional<std::uint8_t>(3));
    }
}

TEST(VideoAssembler, FramesOfKind1And4DoNotMix) {
    VideoAssembler a;
    ASSERT_TRUE(a.push(video_packet(std::nullopt, 5, 20, 0, Bytes(10, 1))));
    auto refused = a.push(video_packet(0, 5, 20, 10, Bytes(10, 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Out-of-order frame");
    auto done = a.push(video_packet(std::nullopt, 5, 20, 10, Bytes(10, 2)));
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->screen, std::nullopt);
}

TEST(VideoAssembler, OffsetZeroRestartsAndAFrameIsHandedOutOnce) {
    VideoAssembler a;
    // Nothing in hand: only a frame's first packet is taken.
    auto refused = a.push(video_packet(std::nullopt, 1, 20, 10, Bytes(10, 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Out-of-order frame");

    ASSERT_TRUE(a.push(video_packet(std::nullopt, 1, 20, 0, Bytes(10, 1))));
    // A new frame while the first is half received replaces it without a message.
    auto restarted = a.push(video_packet(1, 2, 4, 0, Bytes(3, 7)));
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(restarted->has_value());
    EXPECT_EQ(state_of(a), (AssemblerState{2, 4, 1, 3}));
    auto done = a.push(video_packet(1, 2, 4, 3, Bytes{9}));
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->bytes, (Bytes{7, 7, 7, 9}));
    EXPECT_EQ((*done)->frame_id, 2u);

    // After a frame is out its packets are not taken again.
    auto again = a.push(video_packet(1, 2, 4, 3, Bytes{9}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Out-of-order frame");
    // A one-packet frame completes at once; an empty chunk at offset 0 only starts one.
    auto single = a.push(video_packet(std::nullopt, 3, 1, 0, Bytes{42}));
    ASSERT_TRUE(single && single->has_value());
    EXPECT_EQ((*single)->bytes, Bytes{42});
    auto empty_start = a.push(video_packet(std::nullopt, 4, 2, 0, {}));
    ASSERT_TRUE(empty_start);
    EXPECT_FALSE(empty_start->has_value());
}

// ---------------------------------------------------------------- file frames

const std::string kWriteHeader = R"({"type":"fileWrite","requestId":"r1","transferId":"t1","offset":65536,"data":""})";

Bytes file_frame(std::size_t header_length_field, const Bytes& header, const Bytes& data) {
    Bytes f{3, static_cast<std::uint8_t>(header_length_field), static_cast<std::uint8_t>(header_length_field >> 8)};
    f.insert(f.end(), header.begin(), header.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A header of exactly `size` bytes: the write header padded with white space.
Bytes padded_header(std::size_t size) {
    Bytes h = text_bytes(kWriteHeader);
    h.resize(size, ' ');
    return h;
}

TEST(FileFrames, BuiltAtTheirLimits) {
    auto frame = file_frame_packet(text_bytes("{}"), Bytes{9, 8});
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Bytes{3, 2, 0, '{', '}', 9, 8}));

    struct Row {
        std::size_t header, data;
        bool ok;
    };
    for (const Row& row : {Row{4096, 0, true}, Row{4097, 0, false}, Row{4096, 60000 - 3 - 4096, true},
                           Row{4096, 60000 - 3 - 4096 + 1, false}, Row{0, 59997, true}, Row{0, 59998, false}}) {
        SCOPED_TRACE(testing::Message() << row.header << " + " << row.data);
        auto built = file_frame_packet(Bytes(row.header, ' '), Bytes(row.data, 1));
        ASSERT_EQ(built.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(built->size(), 3 + row.header + row.data);
            EXPECT_EQ(le<std::uint16_t>(*built, 1), row.header);
        } else {
            EXPECT_EQ(built.error().message(), "File frame too large");
        }
    }
}

TEST(FileFrames, HostReadsAViewersFileWrite) {
    const Bytes data = pattern(57344);
    auto command = parse_file_frame(file_frame(kWriteHeader.size(), text_bytes(kWriteHeader), data));
    ASSERT_TRUE(command) << command.error().message();
    const auto& write = std::get<Command::FileWrite>(command->variant());
    EXPECT_EQ(write.request_id, "r1");
    EXPECT_EQ(write.transfer_id, "t1");
    EXPECT_EQ(write.offset, 65536u);
    EXPECT_EQ(write.data, "");
    ASSERT_TRUE(write.raw_data);
    EXPECT_TRUE(*write.raw_data == data);

    // No data bytes: an empty chunk, present.
    auto empty = parse_file_frame(file_frame(kWriteHeader.size(), text_bytes(kWriteHeader), {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::get<Command::FileWrite>(empty->variant()).raw_data, Bytes{});

    // A header of 4096 bytes passes the frame checks.
    auto full_header = parse_file_frame(file_frame(4096, padded_header(4096), Bytes(10, 1)));
    ASSERT_TRUE(full_header) << full_header.error().message();
}

TEST(FileFrames, HostRefusals) {
    const Bytes header = text_bytes(kWriteHeader);
    const std::size_t n = header.size();
    Bytes too_long = file_frame(n, header, Bytes(60001 - 3 - n, 0));
    Bytes at_limit = file_frame(n, header, Bytes(60000 - 3 - n, 0));
    struct Row {
        const char* what;
        Bytes frame;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "Invalid file frame"},
        {"two bytes", Bytes{3, 0}, "Invalid file frame"},
        {"kind 2",
         [&] {
             Bytes f = file_frame(n, header, {});
             f[0] = 2;
             return f;
         }(),
         "Invalid file frame"},
        {"header 4097", file_frame(4097, padded_header(4097), {}), "Invalid file frame"},
        {"header past the end", file_frame(n + 1, header, {}), "Invalid file frame"},
        {"60001 bytes, before its header is read", file_frame(n, Bytes(n, '!'), Bytes(60001 - 3 - n, 0)),
         "Invalid file frame"},
        {"60001 bytes", too_long, "Invalid file frame"},
        {"60000 bytes, data 57345 and more", at_limit, "File chunk too large"},
        {"data 57345", file_frame(n, header, Bytes(57345, 0)), "File chunk too large"},
        {"header not JSON", file_frame(1, text_bytes("x"), {}), "expected value at line 1 column 1"},
        {"another command",
         [] {
             const std::string h = R"({"type":"end"})";
             return file_frame(h.size(), text_bytes(h), {});
         }(),
         "Unsupported binary file frame"},
        {"base64 text in the header",
         [] {
             const std::string h =
                 R"({"type":"fileWrite","requestId":"r1","transferId":"t1","offset":0,"data":"AAAA"})";
             return file_frame(h.size(), text_bytes(h), Bytes{1});
         }(),
         "Unsupported binary file frame"},
        {"header without data",
         [] {
             const std::string h = R"({"type":"fileWrite","requestId":"r1","transferId":"t1","offset":0})";
             return file_frame(h.size(), text_bytes(h), {});
         }(),
         "missing field `data`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto refused = parse_file_frame(row.frame);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), row.error);
    }
}

TEST(FileFrames, ViewerAttachesRawDataAndTheHostGetsTheSameCommand) {
    Command write = Command::FileWrite{.request_id = "r9", .transfer_id = "t9", .offset = 7, .data = ""};
    auto attached = attach_file_write_data(write, pattern(57344));
    ASSERT_TRUE(attached);
    auto header = serialize_command(write);
    ASSERT_TRUE(header);
    const auto& raw = *std::get<Command::FileWrite>(attached->variant()).raw_data;
    auto frame = file_frame_packet(text_bytes(*header), raw);
    ASSERT_TRUE(frame);
    auto back = parse_file_frame(*frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *attached);

    // New data replace the old.
    auto replaced = attach_file_write_data(*attached, Bytes{1, 2});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(std::get<Command::FileWrite>(replaced->variant()).raw_data, (Bytes{1, 2}));

    for (const auto& [command, size, error] :
         {std::tuple{Command(Command::End{}), std::size_t{1}, "Only a file write carries raw data"},
          std::tuple{Command(Command::FileWrite{.data = "AA=="}), std::size_t{1}, "Only a file write carries raw data"},
          std::tuple{write, std::size_t{57345}, "File chunk too large"}}) {
        auto refused = attach_file_write_data(command, Bytes(size, 0));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), error);
    }
}

TEST(FileFrames, RawDataBecomeBase64Text) {
    auto with_raw = attach_file_write_data(Command::FileWrite{.request_id = "r"}, Bytes{0xFB, 0xFF, 0x00, 0x41});
    ASSERT_TRUE(with_raw);
    const Command text = file_write_data_as_text(*with_raw);
    const auto& write = std::get<Command::FileWrite>(text.variant());
    EXPECT_EQ(write.data, "+/8AQQ==");
    EXPECT_FALSE(write.raw_data);

    auto empty_raw = attach_file_write_data(Command::FileWrite{}, {});
    ASSERT_TRUE(empty_raw);
    EXPECT_EQ(std::get<Command::FileWrite>(file_write_data_as_text(*empty_raw).variant()), Command::FileWrite{});

    const Command json_form = Command::FileWrite{.data = "QQ=="};
    EXPECT_EQ(file_write_data_as_text(json_form), json_form);
    const Command other = Command::Chat{.text = "hi"};
    EXPECT_EQ(file_write_data_as_text(other), other);
}

TEST(FileFrames, ViewerReadsAHostsFileResult) {
    const std::string header = R"({"type":"fileResult","requestId":"r1","value":{"data":"stale","eof":true}})";
    const Bytes data = pattern(57344);
    auto value = parse_host_file_frame(file_frame(header.size(), text_bytes(header), data));
    ASSERT_TRUE(value) << value.error().message();
    const json::Value* inner = value->find("value");
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->find("data"), nullptr);
    EXPECT_EQ(*inner->find("data")->as_string(), base64::encode(data));
    EXPECT_EQ(*inner->find("eof"), json::Value(true));
    EXPECT_EQ(*value->find("requestId"), json::Value("r1"));

    auto no_data = parse_host_file_frame(file_frame(header.size(), text_bytes(header), {}));
    ASSERT_TRUE(no_data);
    EXPECT_EQ(*no_data->find("value")->find("data"), json::Value(""));
}

TEST(FileFrames, ViewerRefusals) {
    struct Row {
        std::string header;
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"({"type":"fileResult","requestId":"r1"})", "Unsupported host file frame"},
        {R"({"type":"fileResult","value":[1]})", "Unsupported host file frame"},
        {R"({"type":"fileResult","value":null})", "Unsupported host file frame"},
        {R"({"type":"toolResult","value":{}})", "Unsupported host file frame"},
        {R"({"type":1,"value":{}})", "Unsupported host file frame"},
        {R"({"value":{}})", "Unsupported host file frame"},
        {R"(["fileResult",{}])", "Unsupported host file frame"},
        {R"({"type":"fileResult","value":{}} x)", "trailing characters at line 1 column 34"},
        {R"({"type":"fileResult",)", "EOF while parsing a value at line 1 column 21"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        auto refused = parse_host_file_frame(file_frame(row.header.size(), text_bytes(row.header), Bytes{1}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), row.error);
    }
    auto oversized = parse_host_file_frame(file_frame(4097, Bytes(4097, ' '), {}));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().message(), "Invalid file frame");
}

}  // namespace
}  // namespace velmora::session
