#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video/frame_header.hpp"

namespace velmora::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header_bytes(std::uint8_t version, std::uint8_t flags, std::uint16_t w, std::uint16_t h) {
    FrameHeader hd;
    hd.version = version;
    hd.flags = flags;
    hd.width = w;
    hd.height = h;
    hd.stream_id = 0x0102030405060708ull;
    hd.sample_time_us = 0x1112131415161718ull;
    Bytes out(kFrameHeaderSize);
    hd.write_to(std::span<std::uint8_t, kFrameHeaderSize>(out.data(), kFrameHeaderSize));
    return out;
}

TEST(FrameHeader, WritesTheLittleEndianLayout) {
    const Bytes b = header_bytes(1, 3, 1920, 1080);
    const Bytes want = {'K', 'Z', '4', 'H', 1, 3, 0x80, 0x07, 0x38, 0x04, 8, 7, 6, 5, 4, 3, 2, 1,
                        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(b, want);
}

TEST(FrameHeader, ReaderRule) {
    struct Case {
        std::uint8_t version, flags;
        std::uint16_t w, h;
        bool valid;
    };
    const Case cases[] = {
        {1, 3, 3840, 1080, true}, {1, 0, 2, 2, true},     {1, 4, 1920, 1080, false}, {2, 1, 1920, 1080, false},
        {1, 1, 1, 1080, false},   {1, 1, 1920, 3841, false}, {0, 1, 1920, 1080, false},
    };
    for (const Case& c : cases) {
        Bytes frame = header_bytes(c.version, c.flags, c.w, c.h);
        frame.push_back(0);
        const auto read = FrameHeader::read(frame);
        EXPECT_EQ(read.has_value(), c.valid) << int(c.version) << " " << int(c.flags) << " " << c.w << "x" << c.h;
        EXPECT_EQ(classify_frame(frame), c.valid ? FrameKind::h264 : FrameKind::invalid);
        if (!c.valid) {
            EXPECT_FALSE(is_keyframe(frame));
        }
        if (read) {
            EXPECT_EQ(read->width, c.w);
            EXPECT_EQ(read->stream_id, 0x0102030405060708ull);
            EXPECT_EQ(read->sample_time_us, 0x1112131415161718ull);
        }
    }
    // A header alone, with no payload, is not a valid frame.
    EXPECT_FALSE(FrameHeader::read(header_bytes(1, 1, 640, 480)));
    EXPECT_EQ(classify_frame(header_bytes(1, 1, 640, 480)), FrameKind::invalid);
}

TEST(FrameHeader, FramesWithoutTheMagicAreJpegKeyframes) {
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10};
    EXPECT_EQ(classify_frame(jpeg), FrameKind::jpeg);
    EXPECT_TRUE(is_keyframe(jpeg));
    EXPECT_EQ(classify_frame(Bytes{'K', 'Z', '4'}), FrameKind::jpeg);  // shorter than the magic
    EXPECT_EQ(classify_frame(Bytes{'K', 'Z', '4', 'H'}), FrameKind::invalid);
}

TEST(LayoutMarker, ExactBytesAndRecognition) {
    const Bytes marker = layout_marker_frame(258);
    Bytes want = {'K', 'Z', '4', 'H', 1, 1, 2, 0, 2, 0, 'K', 'Z', '4', 'L', 'A', 'Y', 'O', 'U', 0, 0, 0, 0, 0, 0, 0, 0};
    for (char c : std::string("KZ4LAYOUT")) want.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : {0x02, 0x01, 0x00, 0x00}) want.push_back(b);
    ASSERT_EQ(marker.size(), kLayoutMarkerFrameSize);
    EXPECT_EQ(marker, want);
    EXPECT_EQ(layout_marker_number(marker), 258u);
    EXPECT_EQ(classify_frame(marker), FrameKind::layout_marker);
    EXPECT_EQ(layout_marker_number(layout_marker_frame(0xFFFFFFFFu)), 0xFFFFFFFFu);

    Bytes other_stream = marker;
    other_stream[10] = 'X';
    EXPECT_EQ(classify_frame(other_stream), FrameKind::h264);
    EXPECT_FALSE(layout_marker_number(other_stream));
    Bytes longer = marker;
    longer.push_back(0);
    EXPECT_FALSE(layout_marker_number(longer));
    Bytes bad_header = marker;
    bad_header[5] = 4;
    EXPECT_FALSE(layout_marker_number(bad_header));
}

TEST(BuildFrame, SizeLimitAndAnnexB) {
    FrameHeader h;
    h.flags = kFlagKeyframe;
    h.width = 640;
    h.height = 480;
    Bytes max_payload(kMaxFramePayload, 0);
    max_payload[3] = 1;
    auto full = build_h264_frame(h, {}, max_payload);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), kMaxFrameSize);
    max_payload.push_back(0);
    EXPECT_EQ(build_h264_frame(h, {}, max_payload).error().message(), "Invalid video frame");
    // The prefix counts towards the limit as well.
    const Bytes prefix = {0, 0, 0, 1, 0x67};
    EXPECT_EQ(build_frame(h, prefix, std::span(max_payload).first(kMaxFramePayload - 4)).error().message(),
              "Invalid video frame");

    const Bytes three = {0, 0, 1, 9, 0x10};
    const Bytes bad = {0, 1, 9, 0x10};
    EXPECT_TRUE(build_h264_frame(h, {}, three));
    EXPECT_EQ(build_h264_frame(h, {}, bad).error().message(), "Encoder did not produce Annex B H.264");
    // A sequence header prefix supplies the start code.
    const auto prefixed = build_h264_frame(h, prefix, bad);
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->size(), kFrameHeaderSize + prefix.size() + bad.size());
    EXPECT_EQ((*prefixed)[kFrameHeaderSize + 4], 0x67);

    FrameHeader wide = h;
    wide.width = 3841;
    EXPECT_EQ(build_h264_frame(wide, {}, three).error().message(), "Invalid video frame");
    wide.width = 0;
    EXPECT_EQ(build_h264_frame(wide, {}, three).error().message(), "Invalid video frame");
}

TEST(StreamId, FromTheWallClockAndStrictlyIncreasing) {
    ManualClock clock;
    clock.set_unix_seconds(1'700'000'000);
    const std::uint64_t first = first_stream_id(clock);
    EXPECT_EQ(first, 1'700'000'000'000'000'000ull);
    EXPECT_EQ(next_stream_id(clock, first), first + 1);  // the clock has not moved
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(next_stream_id(clock, first), first + 1'000'000'000ull);

    clock.set_unix_seconds(-5);  // before 1970
    EXPECT_EQ(first_stream_id(clock), 1u);
    EXPECT_EQ(next_stream_id(clock, 41), 42u);
    clock.set_unix_seconds(0);
    EXPECT_EQ(first_stream_id(clock), 1u);
}

}  // namespace
}  // namespace velmora::video
