#include "engine/audio/packet.hpp"

#include <algorithm>
#include <cstdlib>

#include "engine/core/little_endian.hpp"

namespace velmora::audio {

const std::array<std::int16_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const std::array<std::int8_t, 8> kIndexAdjust = {-1, -1, -1, -1, 2, 4, 6, 8};

namespace {

inline std::uint8_t encode_sample(AdpcmState& state, std::int16_t sample) noexcept {
    const std::int32_t step = kStepTable[state.step_index];
    std::int32_t diff = std::int32_t{sample} - state.predictor;  // fits 32 bits whatever the values
    std::uint8_t code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    std::int32_t delta = step >> 3;
    if (diff >= step) {
        code |= 4;
        diff -= step;
        delta += step;
    }
    if (diff >= step >> 1) {
        code |= 2;
        diff -= step >> 1;
        delta += step >> 1;
    }
    if (diff >= step >> 2) {
        code |= 1;
        delta += step >> 2;
    }
    const std::int32_t p = (code & 8) ? state.predictor - delta : state.predictor + delta;
    state.predictor = static_cast<std::int16_t>(std::clamp(p, -32768, 32767));
    state.step_index = static_cast<std::uint8_t>(std::clamp(state.step_index + kIndexAdjust[code & 7], 0, int{kMaxStepIndex}));
    return code;
}

}  // namespace

std::uint8_t AdpcmState::encode(std::int16_t sample) noexcept { return encode_sample(*this, sample); }

namespace {

void encode_into(AdpcmState& state, std::span<const std::int16_t> samples, std::uint8_t* out) {
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const std::uint8_t low = encode_sample(state, samples[i]);
        const std::uint8_t high = encode_sample(state, samples[i + 1]);
        *out++ = static_cast<std::uint8_t>(low | (high << 4));
    }
    if (samples.size() % 2 != 0) *out = encode_sample(state, samples.back());
}

std::size_t code_bytes(std::size_t samples) { return samples / 2 + samples % 2; }

}  // namespace

std::vector<std::uint8_t> encode_adpcm(AdpcmState& state, std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(code_bytes(samples.size()));
    encode_into(state, samples, out.data());
    return out;
}

std::vector<std::uint8_t> write_packet(AdpcmState& state, std::uint32_t sequence, bool discontinuity,
                                       std::span<const std::int16_t> samples) {
    // Header and codes in one buffer: one allocation a packet.
    std::vector<std::uint8_t> packet(kHeaderBytes + code_bytes(samples.size()));
    packet[0] = kPacketKind;
    packet[1] = kFormatImaAdpcm;
    put_le(packet.data() + 2, sequence);
    put_le(packet.data() + 6, static_cast<std::uint16_t>(state.predictor));
    packet[8] = state.step_index;
    packet[9] = discontinuity ? 1 : 0;
    put_le(packet.data() + 10, static_cast<std::uint16_t>(samples.size()));
    encode_into(state, samples, packet.data() + kHeaderBytes);
    return packet;
}

Result<PacketView> parse_packet(std::span<const std::uint8_t> bytes) {
    const std::size_t length = bytes.size();
    if (length < kHeaderBytes || length > kMaxPacketBytes || bytes[0] != kPacketKind) return fail(kInvalidPacketText);
    if (bytes[1] != kFormatImaAdpcm) return fail(kUnsupportedFormatText);
    PacketView view;
    view.sequence = get_le<std::uint32_t>(bytes.data() + 2);
    view.predictor = static_cast<std::int16_t>(get_le<std::uint16_t>(bytes.data() + 6));
    view.step_index = bytes[8];
    view.discontinuity = bytes[9];
    view.samples = get_le<std::uint16_t>(bytes.data() + 10);
    if (view.step_index > kMaxStepIndex || view.samples < 1 || view.samples > kMaxSamples ||
        length != kHeaderBytes + code_bytes(view.samples))
        return fail(kInvalidPacketText);
    view.codes = bytes.subspan(kHeaderBytes);
    return view;
}

}  // namespace velmora::audio
