/*
 * Feeds generated pictures to the software H.264 encoder and judges the results by frame headers,
 * NAL unit types, sizes and decoded pictures. The fixture holds a MediaFoundation session and a
 * manual clock, and make() builds an encoder from both. Screen-like pictures go from BGRA through
 * nv12_of into encode_nv12; each returned frame is a header followed by a payload, and the payload
 * can go to the decoder. The thread rule at the end is tested as a plain function, without an
 * encoder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/encoder/h264_encoder.hpp"
#include "engine/video/convert.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/engine/encoder/test_picture.hpp"

namespace velmora::encoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

// NV12 holds one luma byte per pixel plus half as many chroma bytes, so 640 x 360 takes 345,600
// bytes. The check is an EXPECT because ASSERT macros only compile in functions returning void; a
// failed conversion marks the test failed but still returns the buffer.
Bytes nv12_of(const Bytes& bgra, std::uint32_t w, std::uint32_t h) {
    Bytes out(std::size_t{w} * h * 3 / 2);
    EXPECT_TRUE(video::BgraFrame::packed(bgra, w, h).to_nv12(out, w, h, 1, video::ChangedRows::unknown()));
    return out;
}

// The result is a view into the frame, not a copy, so the frame must outlive it. The frame must
// hold at least kFrameHeaderSize bytes, because subspan does not check its offset.
std::span<const std::uint8_t> payload(const Bytes& frame) {
    return std::span(frame).subspan(video::kFrameHeaderSize);
}

class X264Test : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use session
    // without checking it.
    void SetUp() override {
        auto s = MediaFoundation::start();
        ASSERT_TRUE(s);
        session = *s;
    }
    // The encoder is given the address of the fixture's clock. Encoders made here are locals of a
    // test body, so they are destroyed before the fixture and its clock.
    H264Encoder make(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 8'000'000, std::uint32_t fps = 30) {
        EncoderConfig config;
        config.width = w;
        config.height = h;
        config.frame_rate = fps;
        config.bitrate = bitrate;
        auto e = H264Encoder::create(session, config, EncoderEnv{&clock, {}});
        EXPECT_TRUE(e) << e.error().message();
        return std::move(*e);
    }
    std::shared_ptr<MediaFoundation> session;
    // No test moves this clock; sample times are passed to each encode call instead.
    ManualClock clock;
};

TEST_F(X264Test, TheOneCandidateIsSoftware) {
    const auto candidates = enumerate_encoders(*platform_registry(), true);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].name, "x264");
    EXPECT_FALSE(candidates[0].hardware);
    H264Encoder e = make(640, 360);
    EXPECT_EQ(e.name(), "x264");
    EXPECT_FALSE(e.hardware());
    EXPECT_FALSE(e.textures_accepted());
    EXPECT_FALSE(e.asynchronous());
    // A null texture is enough, since the expected refusal is about the encoder and not about the
    // texture.
    EXPECT_EQ(e.encode_texture(nullptr, 0).error().message(), "Encoder does not accept textures");
}

TEST_F(X264Test, AnnexBKeyframesWithParameterSetsAndAFaithfulPicture) {
    const std::uint32_t w = 1280, h = 720;
    H264Encoder e = make(w, h);
    const Bytes picture = nv12_of(testing::screen_picture(w, h), w, h);
    testing::H264Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    std::vector<testing::DecodedPicture> decoded;
    for (int i = 0; i < 5; ++i) {
        // Times are in microseconds, 33,333 apart for 30 frames a second, so the fourth frame
        // carries 1,099,999.
        auto frames = e.encode_nv12(picture, 1'000'000 + i * 33'333);
        ASSERT_TRUE(frames) << frames.error().message();
        // One picture in must give one frame out at once. An encoder that held pictures back for
        // lookahead or reordering would return an empty list for the first ones and fail here.
        ASSERT_EQ(frames->size(), 1u);
        const Bytes& f = frames->front();
        const auto header = video::FrameHeader::read(f);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->width, w);
        EXPECT_EQ(header->height, h);
        EXPECT_EQ(header->stream_id, e.stream_id());
        EXPECT_EQ(header->sample_time_us, 1'000'000u + i * 33'333u);
        EXPECT_FALSE(header->hardware());
        EXPECT_EQ(header->keyframe(), i == 0);
        EXPECT_TRUE(video::starts_with_start_code(payload(f)));
        const auto types = testing::nal_types(payload(f));
        if (header->keyframe()) {
            EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());  // SPS
            EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());  // PPS
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());  // IDR slice
        }
        // One decoder takes all five frames in order, because the frames after the keyframe are
        // predicted from earlier ones.
        for (auto& p : decoder.decode(payload(f))) decoded.push_back(std::move(p));
    }
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.front().width, int(w));
    EXPECT_EQ(decoded.front().height, int(h));
    const double first = testing::psnr(decoded.front().nv12, picture);
    // The same picture is encoded five times, so the last decoded one shows whether errors build
    // up over predicted frames. With the usual peak of 255, 35 dB means a mean squared error of
    // about 20.6.
    const double last = testing::psnr(decoded.back().nv12, picture);
    EXPECT_GE(first, 35.0);
    EXPECT_GE(last, 35.0);
}

// At the highest rate a first frame of noise on the largest screen stays well within the largest
// sample (it came within 13 KB of it): the rate control's buffer bounds it to half.
TEST_F(X264Test, AKeyFrameOfNoiseStaysWithinTheLargestSample) {
    const std::uint32_t w = 3840, h = 3840;
    H264Encoder e = make(w, h, 100'000'000);
    Bytes picture(std::size_t{w} * h * 3 / 2);
    // A linear congruential generator with a fixed seed gives the same noise on each run. Unsigned
    // overflow wraps by definition, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    std::uint32_t state = 12345;
    for (auto& b : picture) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    auto frames = e.encode_nv12(picture, 1'000'000);
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_LE(payload(frames->front()).size(), kMaxEncodedSample / 2);
}

TEST_F(X264Test, ForcedKeyframeArrives) {
    H264Encoder e = make(320, 240);
    testing::H264Decoder decoder;
    std::vector<bool> keys;
    for (int i = 0; i < 8; ++i) {
        // The request comes before the encode call of the same round, so the keyframe must be
        // frame 5 itself and not the one after it.
        if (i == 5) e.request_keyframe();
        const Bytes picture = nv12_of(testing::screen_picture(320, 240, i), 320, 240);
        auto frames = e.encode_nv12(picture, i * 33'333);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 1u);
        keys.push_back(video::FrameHeader::read(frames->front())->keyframe());
        const auto types = testing::nal_types(payload(frames->front()));
        // The header flag alone could be wrong, so the stream itself must also contain an IDR
        // slice, NAL unit type 5.
        if (i == 5) {
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
        }
        EXPECT_EQ(decoder.decode(payload(frames->front())).size(), 1u);
    }
    // Frames 6 and 7 are not keyframes: one request yields one keyframe and is then used up.
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, false, true, false, false}));
}

TEST_F(X264Test, ReconfigurationStartsANewStreamWithAKeyframe) {
    H264Encoder e = make(320, 240);
    ASSERT_TRUE(e.encode_nv12(nv12_of(testing::screen_picture(320, 240), 320, 240), 0));
    ASSERT_TRUE(e.encode_nv12(nv12_of(testing::screen_picture(320, 240, 1), 320, 240), 1));
    const std::uint64_t first = e.stream_id();
    // These are the size and rate that make() already set, so the stream and its id must survive
    // the call.
    ASSERT_TRUE(e.reconfigure(320, 240, 30));
    EXPECT_EQ(e.stream_id(), first);  // nothing changed

    ASSERT_TRUE(e.reconfigure(640, 360, 30));
    EXPECT_GT(e.stream_id(), first);
    // The remembered picture has the old size and could not be repeated in the new stream, so it
    // must be gone.
    EXPECT_FALSE(e.has_previous_input());
    // A picture of the old size has 115,200 bytes where 640 x 360 needs 345,600. The refused call
    // must not use up the pending keyframe, which the next accepted picture still has to deliver.
    EXPECT_EQ(e.encode_nv12(Bytes(320 * 240 * 3 / 2), 2).error().message(), "NV12 picture size mismatch");
    auto frames = e.encode_nv12(nv12_of(testing::screen_picture(640, 360), 640, 360), 3);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    const auto header = video::FrameHeader::read(frames->front());
    EXPECT_TRUE(header->keyframe());
    EXPECT_EQ(header->width, 640);
    EXPECT_EQ(header->stream_id, e.stream_id());
    // This decoder has seen nothing of the earlier stream, so it can only succeed if the new
    // keyframe brings its own parameter sets.
    testing::H264Decoder decoder;
    const auto pictures = decoder.decode(payload(frames->front()));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 640);

    const std::uint64_t second = e.stream_id();
    // The size stays the same here; a new frame rate alone is enough to start another stream.
    ASSERT_TRUE(e.reconfigure(640, 360, 60));
    EXPECT_GT(e.stream_id(), second);
}

TEST_F(X264Test, ABitrateChangeShowsInTheOutputSize) {
    const std::uint32_t w = 640, h = 360;
    H264Encoder e = make(w, h, 4'000'000);
    // Encodes 30 frames, one second's worth, and returns their total size with headers included.
    // The index sets both the glyph pattern and the sample time, so the runs from 0, 30, 60 and 90
    // bring new content and times that keep rising.
    auto encode_run = [&](int from) {
        std::size_t bytes = 0;
        for (int i = from; i < from + 30; ++i) {
            auto frames = e.encode_nv12(nv12_of(testing::screen_picture(w, h, i), w, h), i * 33'333);
            EXPECT_TRUE(frames);
            for (const Bytes& f : *frames) bytes += f.size();
        }
        return bytes;
    };
    encode_run(0);  // past the first keyframe
    const std::size_t high = encode_run(30);
    EXPECT_TRUE(e.set_bitrate(400'000));
    EXPECT_EQ(e.bitrate(), 400'000u);
    encode_run(60);  // let the rate control settle
    const std::size_t low = encode_run(90);
    // The rate falls to a tenth, but the output only has to shrink to less than a third, which
    // leaves room for the rate control to miss its target.
    EXPECT_LT(low * 3, high) << "high " << high << " low " << low;
}

TEST_F(X264Test, RepeatAndResubmitThePreviousPicture) {
    H264Encoder e = make(320, 240);
    EXPECT_EQ(e.repeat_frame(0, 20).error().message(), "No previous frame to repeat");
    const Bytes picture = nv12_of(testing::screen_picture(320, 240), 320, 240);
    ASSERT_TRUE(e.encode_nv12(picture, 0));
    // This decoder is given only the second repeat. It can show a picture only because that frame
    // is a keyframe, and a match with the original proves that the remembered input was encoded
    // again.
    testing::H264Decoder decoder;
    auto repeated = e.repeat_frame(33'333, 20);
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->size(), 1u);
    e.request_keyframe();
    auto again = e.repeat_frame(66'666, 20);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_TRUE(video::FrameHeader::read(again->front())->keyframe());
    const auto pictures = decoder.decode(payload(again->front()));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_GE(testing::psnr(pictures[0].nv12, picture), 35.0);
}

TEST_F(X264Test, BadSizes) {
    // The rows cover an odd width, a zero height, sides above 3840 and rates of 0 and 121. The
    // first row names std::tuple so that the braced rows after it can take its type.
    for (auto [w, h, fps] : {std::tuple{321u, 240u, 30u}, {320u, 0u, 30u}, {3842u, 240u, 30u}, {320u, 3841u, 30u},
                             {320u, 240u, 0u}, {320u, 240u, 121u}}) {
        EncoderConfig config;
        config.width = w, config.height = h, config.frame_rate = fps;
        EXPECT_EQ(H264Encoder::create(session, config).error().message(), "Invalid encoder size");
    }
    H264Encoder e = make(320, 240);
    EXPECT_EQ(e.reconfigure(3840, 3842, 30).error().message(), "Invalid encoder size");
    EXPECT_EQ(e.encode_nv12(Bytes(10), 0).error().message(), "NV12 picture size mismatch");
}

// One thread for small screens, a few sliced threads for large ones, never one per core.
TEST(X264Threads, Rule) {
    struct Case {
        std::uint32_t w, h, processors;
        X264Threads want;
    };
    // A size below 600,000 pixels gets one thread even with 16 processors. From there the count
    // follows the processors up to four: 1920 x 1080 gets two threads on two processors, and four
    // on eight.
    for (const Case& c : {Case{1024, 584, 16, {1, false}},   // 598,016 pixels
                          Case{1000, 600, 16, {4, true}},    // exactly 600,000
                          Case{1920, 1080, 1, {1, false}},   // one processor
                          Case{1920, 1080, 2, {2, true}},    //
                          Case{1920, 1080, 8, {4, true}},    //
                          Case{3840, 2160, 128, {4, true}}}) {
        EXPECT_EQ(x264_threads(c.w, c.h, c.processors), c.want) << c.w << " x " << c.h << " on " << c.processors;
    }
}

}  // namespace
}  // namespace velmora::encoder
