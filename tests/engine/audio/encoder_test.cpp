/*
 * Checks the sound path from raw device bytes to finished packets. Samples are converted to
 * floats, mixed to mono, averaged down to 24000 Hz, quantised to 16 bits and gathered into blocks
 * of 960, each of which becomes one packet. The encoder carries its accumulator, pending samples,
 * codec state and sequence number from push to push, so the order of calls within a test matters.
 * Tests of the averaging look at pending samples before a block fills, and the others look at
 * packets through a separate test decoder.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/audio/encoder.hpp"
#include "support/sound_packets.hpp"

namespace velmora::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Packets = std::vector<Bytes>;

// Splits each float's bit pattern into four bytes, lowest first, whatever the byte order of the
// machine running the test. 0.25f is 0x3E800000 and gives 00 00 80 3E.
Bytes float_bytes(std::initializer_list<float> values) {
    Bytes out;
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

TEST(SoundSamples, ConvertEachFormat) {
    struct Case {
        SampleFormat format;
        Bytes bytes;
        std::vector<float> want;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Non-finite floats become 0 while 2.5 passes through, since clamping comes later, at
    // quantising. Integers are little-endian and divided by their full scale: FF FF FF is -1 in 24
    // bits, so -1 / 2^23. The integer rows end with one or two spare bytes, too few for a sample,
    // which must be dropped.
    const Case cases[] = {
        {SampleFormat::Float32, float_bytes({0.25f, -inf, inf, std::numeric_limits<float>::quiet_NaN(), 2.5f}),
         {0.25f, 0, 0, 0, 2.5f}},
        {SampleFormat::Int16, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x01}, {-1.0f, 32767 * 0x1p-15f, 0.5f}},
        {SampleFormat::Int24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x12}, {-1.0f, -0x1p-23f, 0.5f}},
        {SampleFormat::Int32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x01, 0x02}, {-1.0f, 0.5f}},
    };
    for (const Case& c : cases) {
        std::vector<float> out = {9.0f};  // appended to, never replaced
        append_samples(c.format, c.bytes, out);
        std::vector<float> want = {9.0f};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want) << int(c.format);
    }
}

// The quantised samples that `mono` frames at `rate` give, before any block completes.
std::vector<std::int16_t> resampled(std::uint32_t rate, std::size_t channels, const std::vector<float>& samples) {
    // The input must yield fewer than 960 samples. A full block would move them out of pending and
    // into a packet, and the expectation below would fail.
    SoundEncoder e(rate, channels);
    Packets packets;
    e.push(samples, packets);
    EXPECT_TRUE(packets.empty());
    return {e.pending().begin(), e.pending().end()};
}

TEST(SoundEncoder, ResamplesByWeightedAveraging) {
    // 48000 Hz stereo: each sample is the mean of two frames, each the mean of its two channels.
    EXPECT_EQ(resampled(48000, 2, {0.1f, 0.3f, 0.5f, 0.7f}), (std::vector<std::int16_t>{13107}));
    // 44100 Hz: 1.8375 frames a sample; the second frame's remaining 0.1625 starts the next sum.
    EXPECT_EQ(resampled(44100, 1, {0.5f, 0.25f, 1.0f, 0.0f}), (std::vector<std::int16_t>{12650, 18557}));
    // 16000 Hz: frames repeat over one or two samples.
    EXPECT_EQ(resampled(16000, 1, {0.3f, 0.6f, 0.9f}), (std::vector<std::int16_t>{9830, 14745, 19660, 29490}));
    // 24000 Hz stereo: 1.5 and 0.7 average to 1.1, clamped to 32767; a trailing partial frame is dropped.
    EXPECT_EQ(resampled(24000, 2, {1.5f, 0.7f, -3.0f}), (std::vector<std::int16_t>{32767}));
    // Full scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. -0.5 gives -16383.5,
    // which rounds to -16384.
    EXPECT_EQ(resampled(24000, 1, {-1.0f, -0.5f, 0.00001f, -0.00001f}),
              (std::vector<std::int16_t>{-32767, -16384, 0, 0}));
}

TEST(SoundEncoder, AnInfiniteChannelCountsAsZero) {
    std::vector<float> samples;
    append_samples(SampleFormat::Float32, float_bytes({std::numeric_limits<float>::infinity(), 0.5f}), samples);
    EXPECT_EQ(resampled(24000, 2, samples), (std::vector<std::int16_t>{8192}));
}

TEST(SoundEncoder, ADeviceSecondOfStereoFloatMakesWholePackets) {
    SoundEncoder e(48000, 2);
    EXPECT_EQ(e.ratio(), 2.0);
    Packets packets;
    // 1920 stereo frames at a ratio of 2.0 make exactly 960 samples, one whole block with nothing
    // left pending.
    std::vector<float> frames(2 * 1920, 0.25f);
    e.push(frames, packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(e.pending().empty());
    const auto p = test::decode_sound_packet(packets[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->samples.size(), 960u);
    EXPECT_EQ(p->sequence, 0u);
    EXPECT_EQ(p->discontinuity, 1);
    // The coding is lossy, so the last sample is compared with a tolerance, after the step has had
    // the whole block to adapt.
    EXPECT_NEAR(p->samples.back(), 8192, 64);
    e.push(frames, packets);
    ASSERT_EQ(packets.size(), 2u);
    // Only the first packet of an unbroken stream carries the discontinuity mark.
    EXPECT_EQ(test::decode_sound_packet(packets[1])->discontinuity, 0);
    EXPECT_EQ(test::decode_sound_packet(packets[1])->sequence, 1u);
}

// The default position, 960, lies just past the end, so no sample is replaced and the block stays
// uniform.
std::vector<float> block_of(float value, std::size_t loud_at = 960, float loud = 0) {
    std::vector<float> b(960, value);
    if (loud_at < b.size()) b[loud_at] = loud;
    return b;
}

TEST(SoundEncoder, SuppressesSilenceAfterThreeQuietBlocks) {
    SoundEncoder e(24000, 1);
    Packets packets;
    // Magnitudes up to 8 are quiet (8 / 32767 quantises to 8); one 9 makes a block loud.
    e.push(block_of(9.0f / 32767, 0, -9.0f / 32767), packets);
    EXPECT_EQ(e.silent_packets(), 0u);
    e.push(block_of(8.0f / 32767, 5, -8.0f / 32767), packets);
    EXPECT_EQ(e.silent_packets(), 1u);
    e.push(block_of(0), packets);
    e.push(block_of(0), packets);
    EXPECT_EQ(packets.size(), 4u);  // the loud block and the first three quiet ones
    e.push(block_of(0), packets);
    EXPECT_EQ(packets.size(), 4u);
    // Suppressing a block resets the codec state and marks a discontinuity, but uses up no
    // sequence number: the next packet to go out is still number 4.
    EXPECT_EQ(e.state(), AdpcmState{});
    EXPECT_TRUE(e.discontinuity());
    EXPECT_EQ(e.sequence(), 4u);
    e.push(block_of(0), packets);
    EXPECT_EQ(packets.size(), 4u);

    e.push(block_of(0.5f), packets);
    ASSERT_EQ(packets.size(), 5u);
    const auto p = test::decode_sound_packet(packets.back());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->discontinuity, 1);
    EXPECT_EQ(p->predictor, 0);
    EXPECT_EQ(p->step_index, 0);
    EXPECT_EQ(p->sequence, 4u);
    EXPECT_EQ(e.silent_packets(), 0u);
}

TEST(SoundEncoder, MostNegativeSampleIsLoud) {
    SoundEncoder e(24000, 1);
    Packets packets;
    // Three quiet blocks use up the allowance, so a fourth quiet one would be dropped. The fourth
    // packet therefore proves that the single negative peak was measured by its magnitude.
    for (int i = 0; i < 3; ++i) e.push(block_of(0), packets);
    e.push(block_of(0, 100, -1.5f), packets);  // clamps to -32767, far from quiet
    EXPECT_EQ(packets.size(), 4u);
    EXPECT_EQ(e.silent_packets(), 0u);
}

TEST(SoundEncoder, InterruptAndReformatStartTheBlockAfresh) {
    SoundEncoder e(48000, 2);
    Packets packets;
    e.push(std::vector<float>(2 * 1920, 0.3f), packets);
    e.push(std::vector<float>(2 * 100, 0.3f), packets);
    EXPECT_EQ(e.pending().size(), 50u);
    e.interrupt();
    EXPECT_TRUE(e.pending().empty());
    EXPECT_TRUE(e.discontinuity());

    e.push(std::vector<float>(2 * 3, 0.3f), packets);  // leaves half a sample in the accumulator
    // Taken after the interrupt, so the comparison below shows what reformat alone does: it drops
    // pending samples and the partial sum but keeps the codec state and the sequence number.
    const AdpcmState carried = e.state();
    e.reformat(44100, 1);
    EXPECT_TRUE(e.pending().empty());
    EXPECT_DOUBLE_EQ(e.ratio(), 1.8375);
    EXPECT_EQ(e.channels(), 1u);
    EXPECT_EQ(e.state(), carried);
    EXPECT_EQ(e.sequence(), 1u);
    // The accumulator started from zero: two frames make exactly one sample of their weighted mean.
    e.push(std::vector<float>{0.5f, 0.25f}, packets);
    EXPECT_EQ(std::vector<std::int16_t>(e.pending().begin(), e.pending().end()), (std::vector<std::int16_t>{12650}));

    // Zero rate and zero channels are each raised to 1, which keeps the ratio above zero and the
    // channel mean defined.
    SoundEncoder none(0, 0);
    EXPECT_EQ(none.channels(), 1u);
    EXPECT_DOUBLE_EQ(none.ratio(), 1.0 / 24000);
}

}  // namespace
}  // namespace velmora::audio
