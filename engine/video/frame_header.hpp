#pragma once
// The binary header in front of every H.264 video frame, the layout marker
// frame, and the one rule by which every reader tells a valid header from a
// JPEG frame or a damaged one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"

namespace velmora::video {

inline constexpr std::size_t kFrameHeaderSize = 26;
inline constexpr std::size_t kMaxFrameSize = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxFramePayload = kMaxFrameSize - kFrameHeaderSize;  // 16,777,190
inline constexpr std::size_t kLayoutMarkerFrameSize = 39;
inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::uint8_t kFlagKeyframe = 0x1;
inline constexpr std::uint8_t kFlagHardware = 0x2;
inline constexpr std::uint16_t kMinFrameSide = 2;
inline constexpr std::uint16_t kMaxFrameSide = 3840;

// 26 bytes, little-endian: "KZ4H", version, flags, width, height, stream id, sample time (µs).
struct FrameHeader {
    std::uint8_t version = kFrameVersion;
    std::uint8_t flags = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t sample_time_us = 0;

    bool keyframe() const noexcept { return (flags & kFlagKeyframe) != 0; }
    bool hardware() const noexcept { return (flags & kFlagHardware) != 0; }

    // Writes the 26 header bytes.
    void write_to(std::span<std::uint8_t, kFrameHeaderSize> out) const noexcept;

    // The header of `frame` when the frame carries a valid one: the magic, a
    // frame longer than the header, version 1, flags at most 3 and both sides
    // in 2..3840. Nothing otherwise (a JPEG frame, or a damaged header).
    static std::optional<FrameHeader> read(std::span<const std::uint8_t> frame) noexcept;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// True when the frame starts with "KZ4H" (it then claims a header, valid or not).
bool has_frame_magic(std::span<const std::uint8_t> frame) noexcept;

enum class FrameKind {
    jpeg,           // no magic: a complete JPEG file standing alone
    h264,           // a valid header in front of an access unit
    layout_marker,  // the 39-byte layout marker
    invalid,        // the magic with a header that fails the check
};
FrameKind classify_frame(std::span<const std::uint8_t> frame) noexcept;

// True for a JPEG frame and for a valid header with the keyframe bit; a
// frame with an invalid header is never a keyframe.
bool is_keyframe(std::span<const std::uint8_t> frame) noexcept;

// The layout number of a layout marker frame; nothing for any other frame.
std::optional<std::uint32_t> layout_marker_number(std::span<const std::uint8_t> frame) noexcept;

// The 39-byte layout marker frame for a layout number.
std::vector<std::uint8_t> layout_marker_frame(std::uint32_t layout);

// One contiguous frame of 26 + prefix + data bytes, allocated at its final
// size. "Invalid video frame" when the payload exceeds the 16 MiB frame or a
// side lies outside 1..3840.
Result<std::vector<std::uint8_t>> build_frame(const FrameHeader& header, std::span<const std::uint8_t> prefix,
                                              std::span<const std::uint8_t> data);

// build_frame, then the payload must begin with an Annex B start code
// (00 00 00 01 or 00 00 01): "Encoder did not produce Annex B H.264".
Result<std::vector<std::uint8_t>> build_h264_frame(const FrameHeader& header, std::span<const std::uint8_t> prefix,
                                                   std::span<const std::uint8_t> data);

// True when the bytes begin with an Annex B start code.
bool starts_with_start_code(std::span<const std::uint8_t> payload) noexcept;

// Stream ids: wall-clock nanoseconds since 1970, never 0; a reconfigured
// encoder's id is the larger of the clock and the previous id plus one, so
// the ids of one encoder strictly increase.
std::uint64_t first_stream_id(const Clock& clock);
std::uint64_t next_stream_id(const Clock& clock, std::uint64_t previous);

}  // namespace velmora::video
