#pragma once
// Sound packets: a 12-byte little-endian header and the 4-bit IMA ADPCM codes
// of mono 16-bit samples at 24000 Hz. Each packet carries the decoder state
// at its start, so every packet decodes by itself, even after a lost one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::audio {

inline constexpr std::uint8_t kPacketKind = 5;      // also the session packet kind of sound
inline constexpr std::uint8_t kFormatImaAdpcm = 1;  // 4 bits a sample, mono, 24000 Hz
inline constexpr std::uint32_t kSampleRate = 24000;
inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kBlockSamples = 960;  // what the Host writes: 40 ms
inline constexpr std::size_t kMaxSamples = 4800;
inline constexpr std::size_t kMaxPacketBytes = kHeaderBytes + kMaxSamples / 2;
inline constexpr std::uint8_t kMaxStepIndex = 88;

inline constexpr const char* kInvalidPacketText = "Invalid audio packet";
inline constexpr const char* kUnsupportedFormatText = "Unsupported audio format";

// The published IMA ADPCM step sizes and index adjustments (by a code's three magnitude bits).
extern const std::array<std::int16_t, 89> kStepTable;
extern const std::array<std::int8_t, 8> kIndexAdjust;

struct AdpcmState {
    std::int16_t predictor = 0;
    std::uint8_t step_index = 0;  // 0 to 88

    // Encodes one sample (code 0 to 15) and moves the state on by it.
    std::uint8_t encode(std::int16_t sample) noexcept;

    friend bool operator==(const AdpcmState&, const AdpcmState&) = default;
};

// ceil(n / 2) bytes, the code of sample 2k in the low half of byte k; empty for no samples.
std::vector<std::uint8_t> encode_adpcm(AdpcmState& state, std::span<const std::int16_t> samples);

// One complete packet of `samples` (at most kMaxSamples): the header takes `state`
// as it is before the first sample, which the codes then advance.
std::vector<std::uint8_t> write_packet(AdpcmState& state, std::uint32_t sequence, bool discontinuity,
                                       std::span<const std::int16_t> samples);

// An accepted packet; `codes` borrows the packet's bytes.
struct PacketView {
    std::span<const std::uint8_t> codes;
    std::uint16_t samples = 0;
    std::uint32_t sequence = 0;
    std::int16_t predictor = 0;
    std::uint8_t step_index = 0;
    std::uint8_t discontinuity = 0;  // as stored: any value passes
};

// The only check a received packet passes; refuses with kInvalidPacketText or kUnsupportedFormatText.
Result<PacketView> parse_packet(std::span<const std::uint8_t> bytes);

}  // namespace velmora::audio
