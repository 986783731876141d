#pragma once
// A decoder of sound packets for tests, written from the packet layout and
// the IMA ADPCM reconstruction rule on its own (its own tables too), so that
// a fault of the encoder cannot hide in a decoder built from it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace velmora::test {

// The published IMA ADPCM tables: step sizes, and index changes by a code's magnitude bits.
inline constexpr int kImaSteps[89] = {
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
    107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
    876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
    5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
    27086, 29794, 32767};
inline constexpr int kImaIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

struct DecodedPacket {
    std::uint32_t sequence = 0;
    std::int16_t predictor = 0;
    std::uint8_t step_index = 0;
    std::uint8_t discontinuity = 0;
    std::vector<std::int16_t> samples;
};

// Nothing unless `bytes` is a well-formed packet (kind 5, format 1, a length that matches its count).
inline std::optional<DecodedPacket> decode_sound_packet(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || bytes[0] != 5 || bytes[1] != 1) return std::nullopt;
    DecodedPacket p;
    p.sequence = std::uint32_t{bytes[2]} | std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]} << 16 |
                 std::uint32_t{bytes[5]} << 24;
    p.predictor = static_cast<std::int16_t>(bytes[6] | bytes[7] << 8);
    p.step_index = bytes[8];
    p.discontinuity = bytes[9];
    const std::size_t count = std::size_t{bytes[10]} | std::size_t{bytes[11]} << 8;
    if (p.step_index > 88 || bytes.size() != 12 + (count + 1) / 2) return std::nullopt;
    int predictor = p.predictor;
    int index = p.step_index;
    for (std::size_t k = 0; k < count; ++k) {
        const int code = (bytes[12 + k / 2] >> (k % 2 == 0 ? 0 : 4)) & 0xF;
        const int step = kImaSteps[index];
        int delta = step >> 3;
        if (code & 4) delta += step;
        if (code & 2) delta += step >> 1;
        if (code & 1) delta += step >> 2;
        predictor = std::clamp(code & 8 ? predictor - delta : predictor + delta, -32768, 32767);
        index = std::clamp(index + kImaIndexAdjust[code & 7], 0, 88);
        p.samples.push_back(static_cast<std::int16_t>(predictor));
    }
    return p;
}

// The strength of `frequency` in `samples` (taken at `rate`), as the amplitude of a sine.
inline double tone_amplitude(std::span<const std::int16_t> samples, double frequency, double rate) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        re += samples[n] * std::cos(phase);
        im += samples[n] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

// The frequency of a steady tone from its rising zero crossings, interpolated between samples.
inline double tone_frequency(std::span<const std::int16_t> samples, double rate) {
    std::optional<double> first;
    double last = 0;
    int cycles = -1;
    for (std::size_t n = 1; n < samples.size(); ++n) {
        if (samples[n - 1] < 0 && samples[n] >= 0) {
            const double at = static_cast<double>(n - 1) +
                              static_cast<double>(-samples[n - 1]) / static_cast<double>(samples[n] - samples[n - 1]);
            if (!first) first = at;
            last = at;
            ++cycles;
        }
    }
    if (!first || cycles < 1) return 0;
    return cycles * rate / (last - *first);
}

}  // namespace velmora::test
