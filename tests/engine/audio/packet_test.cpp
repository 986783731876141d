/*
 * Checks the ADPCM coder and the packet format around it. Encoding turns each 16-bit sample into a
 * 4-bit code while updating a predictor and step index. A packet puts a 12-byte header with the
 * starting state before the codes, so a decoder can begin from that packet alone. The tests go
 * from single codes to packed bytes, whole packets and finally the parser's refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/audio/packet.hpp"
#include "support/sound_packets.hpp"

namespace velmora::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Adpcm, EncodesTheKnownVectors) {
    struct Case {
        AdpcmState before;
        std::int16_t sample;
        std::uint8_t code;
        AdpcmState after;
    };
    // At step index 0 the step is 7, so a code with all magnitude bits set moves the predictor by
    // 7 + 3 + 1 + 0 = 11, and the index rises by 8. That takes 32767 to 32756. At index 88 a zero
    // code moves it by 32767 >> 3 = 4095, from -32768 to -28673, and lowers the index to 87.
    const Case cases[] = {
        {{0, 0}, 0, 0, {0, 0}},
        {{32767, 0}, -32768, 15, {32756, 8}},     // sign and all three magnitude bits
        {{0, 88}, -32768, 12, {-32768, 88}},      // the predictor clamps rather than wraps
        {{0, 0}, 32767, 7, {11, 8}},
        {{-32768, 88}, -32768, 0, {-28673, 87}},  // diff 0 still moves by step >> 3
    };
    for (const Case& c : cases) {
        AdpcmState s = c.before;
        EXPECT_EQ(s.encode(c.sample), c.code) << c.before.predictor << "/" << int(c.before.step_index);
        EXPECT_EQ(s, c.after) << s.predictor << "/" << int(s.step_index);
    }
}

TEST(Adpcm, PacksTwoCodesAByteLowHalfFirst) {
    AdpcmState zero;
    // A zero sample on a zero predictor gives code 0 and leaves the state as it was, so the next
    // call still starts from zero.
    EXPECT_EQ(encode_adpcm(zero, std::vector<std::int16_t>(960, 0)), Bytes(480, 0));
    EXPECT_TRUE(encode_adpcm(zero, {}).empty());

    // 32767 gives code 7, then -32768 from 11/8 gives a sign code; an odd count leaves the last high half 0.
    AdpcmState s;
    const Bytes codes = encode_adpcm(s, std::vector<std::int16_t>{32767, -32768, 32767});
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0] & 0x0F, 7);
    // The sign is bit 3 of a code. In the second code, stored in the high half, it lands on bit 7
    // of the byte.
    EXPECT_NE(codes[0] & 0x80, 0);
    EXPECT_EQ(codes[1] & 0xF0, 0);
}

TEST(Adpcm, AnIndependentDecoderFollowsTheEncodersState) {
    std::vector<std::int16_t> tone(4000);
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 440.0 * n / 24000.0)));
    AdpcmState state;
    const Bytes packet = write_packet(state, 7, true, tone);
    const auto decoded = test::decode_sound_packet(packet);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->samples.size(), tone.size());
    // The decoder must land exactly on the encoder's predictor, although the samples themselves
    // are only approximated. Any difference in arithmetic between the two would build up over the
    // 4000 samples and show here.
    EXPECT_EQ(decoded->samples.back(), state.predictor);
    double worst = 0;
    // The step starts at its smallest and needs some samples to grow to the tone's slope, so the
    // first 100 are left out of the error bound.
    for (std::size_t n = 100; n < tone.size(); ++n)
        worst = std::max(worst, std::abs(double(decoded->samples[n]) - tone[n]));
    EXPECT_LT(worst, 600);  // once the step has adapted
}

TEST(SoundPacket, WritesTheHeaderLayout) {
    AdpcmState state{-2, 5};
    const std::vector<std::int16_t> samples(960, -2);
    const Bytes packet = write_packet(state, 0x01020304, true, samples);
    ASSERT_EQ(packet.size(), 492u);
    // Numbers are little-endian: -2 is FE FF and 960 is C0 03. Predictor and step index are those
    // from before encoding, since the decoder starts there; encoding moves the state on while the
    // header keeps -2 and 5.
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 12), (Bytes{5, 1, 4, 3, 2, 1, 0xFE, 0xFF, 5, 1, 0xC0, 0x03}));
    const auto view = parse_packet(packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->sequence, 0x01020304u);
    EXPECT_EQ(view->predictor, -2);
    EXPECT_EQ(view->step_index, 5);
    EXPECT_EQ(view->discontinuity, 1);
    EXPECT_EQ(view->samples, 960);
    EXPECT_EQ(view->codes.data(), packet.data() + 12);  // borrowed, not copied
    EXPECT_EQ(view->codes.size(), 480u);
}

// Builds a packet with zero codes and any length, right or wrong. Fields that do not fit in the
// length are left out, so a packet under 12 bytes carries no sample count.
Bytes packet_of(std::size_t length, std::uint8_t kind, std::uint8_t format, std::uint16_t samples,
                std::uint8_t step_index = 0, std::uint8_t discontinuity = 0) {
    Bytes b(length, 0);
    if (length > 0) b[0] = kind;
    if (length > 1) b[1] = format;
    if (length >= 12) {
        b[8] = step_index;
        b[9] = discontinuity;
        b[10] = static_cast<std::uint8_t>(samples);
        b[11] = static_cast<std::uint8_t>(samples >> 8);
    }
    return b;
}

TEST(SoundPacket, ParseRefusesInTheCheckOrder) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;  // null: accepted
    };
    // A packet must be 12 + (samples + 1) / 2 bytes long, so 3 samples need exactly 14 and 4800
    // need 2412. Length bounds come before the format check, which decides the error text when
    // both are wrong.
    const Case cases[] = {
        {"11 bytes", Bytes(11, 5), kInvalidPacketText},
        {"short and of format 2: length first", packet_of(11, 5, 2, 0), kInvalidPacketText},
        {"kind 4", packet_of(492, 4, 1, 960), kInvalidPacketText},
        {"well-sized of format 2", packet_of(492, 5, 2, 960), kUnsupportedFormatText},
        {"over 2412 bytes of format 2: length first", packet_of(2413, 5, 2, 4801), kInvalidPacketText},
        {"step index 89", packet_of(492, 5, 1, 960, 89), kInvalidPacketText},
        {"step index 88", packet_of(492, 5, 1, 960, 88), nullptr},
        {"0 samples", packet_of(12, 5, 1, 0), kInvalidPacketText},
        {"4801 samples in 2412 bytes", packet_of(2412, 5, 1, 4801), kInvalidPacketText},
        {"4800 samples", packet_of(2412, 5, 1, 4800), nullptr},
        {"3 samples in 13", packet_of(13, 5, 1, 3), kInvalidPacketText},
        {"3 samples in 14", packet_of(14, 5, 1, 3), nullptr},
        {"3 samples in 15", packet_of(15, 5, 1, 3), kInvalidPacketText},
        {"960 samples in 491", packet_of(491, 5, 1, 960), kInvalidPacketText},
        {"any discontinuity byte", packet_of(492, 5, 1, 960, 3, 0xAB), nullptr},
    };
    for (const Case& c : cases) {
        const auto view = parse_packet(c.bytes);
        if (c.error == nullptr) {
            EXPECT_TRUE(view) << c.what << ": " << view.error().message();
        } else {
            ASSERT_FALSE(view) << c.what;
            EXPECT_EQ(view.error().message(), c.error) << c.what;
        }
    }
    const Bytes odd = packet_of(492, 5, 1, 960, 3, 0xAB);
    // The byte is handed on as it came, not reduced to 0 or 1.
    EXPECT_EQ(parse_packet(odd)->discontinuity, 0xAB);
}

}  // namespace
}  // namespace velmora::audio
