#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "engine/audio/encoder.hpp"

// The session view decodes sound in the page; its tests read packets made here, by the
// engine's own encoder, from a file kept beside them. This test keeps that file true.

namespace velmora::audio {
namespace {

const char* const kVectorsPath = "/tests/desktop/web/unit/session/sound-packets.json";

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// One packet of `samples` and, as the decoder must reproduce it, the encoder's own
// reconstruction of each sample.
std::string packet_case(const char* name, AdpcmState start, std::uint32_t sequence, bool discontinuity,
                        const std::vector<std::int16_t>& samples) {
    AdpcmState writer = start;
    const auto packet = write_packet(writer, sequence, discontinuity, samples);
    AdpcmState trace = start;
    std::ostringstream out;
    out << "    {\"name\": \"" << name << "\", \"packet\": \"" << hex(packet) << "\", \"decoded\": [";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        trace.encode(samples[i]);
        out << (i ? ", " : "") << trace.predictor;
    }
    out << "]}";
    return out.str();
}

std::vector<std::int16_t> tone(std::size_t n, double hz, double amplitude) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(6.283185307179586 * hz * double(i) / 24000.0)));
    return out;
}

std::string vectors() {
    std::vector<std::int16_t> noise(961);
    std::uint32_t seed = 12345;
    for (auto& s : noise) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<std::int16_t>(seed >> 16);
    }
    std::vector<std::int16_t> square(1000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 12) % 2 ? 32767 : -32768;

    std::ostringstream out;
    out << "{\n  \"packets\": [\n";
    out << packet_case("tone 440 Hz", AdpcmState{}, 0, true, tone(960, 440, 0.5)) << ",\n";
    out << packet_case("full-scale square wave", AdpcmState{}, 7, false, square) << ",\n";
    out << packet_case("noise, odd count, state carried in", AdpcmState{-1200, 40}, 0xFFFFFFFFu, false, noise) << ",\n";
    out << packet_case("one sample", AdpcmState{32767, 88}, 3, false, {-32768}) << ",\n";
    out << packet_case("largest packet", AdpcmState{}, 9, false, tone(kMaxSamples, 1000, 0.9)) << "\n";
    out << "  ],\n";

    // A stream as the Host sends it: 48 kHz stereo through the encoder's whole path.
    SoundEncoder encoder(48000, 2);
    std::vector<float> input;
    for (int i = 0; i < 48000 / 5; ++i) {
        const float v = static_cast<float>(0.4 * std::sin(6.283185307179586 * 660.0 * i / 48000.0));
        input.push_back(v);
        input.push_back(-v);
    }
    std::vector<std::vector<std::uint8_t>> packets;
    encoder.push(input, packets);
    out << "  \"stream\": [";
    for (std::size_t i = 0; i < packets.size(); ++i) out << (i ? ", " : "") << "\"" << hex(packets[i]) << "\"";
    out << "]\n}\n";
    return out.str();
}

TEST(SoundVectors, PageFixtureMatchesTheEncoder) {
    const std::string path = std::string(VELMORA_SOURCE_DIR) + kVectorsPath;
    const std::string want = vectors();
    // Writes the file afresh when the encoder changed on purpose.
    if (std::getenv("VELMORA_WRITE_SOUND_VECTORS")) std::ofstream(path) << want;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream have;
    have << in.rdbuf();
    EXPECT_EQ(have.str(), want) << "regenerate with VELMORA_WRITE_SOUND_VECTORS=1";
}

}  // namespace
}  // namespace velmora::audio
