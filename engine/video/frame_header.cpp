#include "engine/video/frame_header.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "engine/core/little_endian.hpp"

namespace velmora::video {
namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'Z', '4', 'H'};
constexpr std::uint8_t kLayoutStreamField[8] = {'K', 'Z', '4', 'L', 'A', 'Y', 'O', 'U'};
constexpr std::uint8_t kLayoutMarker[9] = {'K', 'Z', '4', 'L', 'A', 'Y', 'O', 'U', 'T'};

// Nanoseconds since 1970, or nothing while the clock reads earlier.
std::optional<std::uint64_t> unix_nanoseconds(const Clock& clock) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count();
    if (ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
}

}  // namespace

void FrameHeader::write_to(std::span<std::uint8_t, kFrameHeaderSize> out) const noexcept {
    std::memcpy(out.data(), kMagic, 4);
    out[4] = version;
    out[5] = flags;
    put_le(out.data() + 6, width);
    put_le(out.data() + 8, height);
    put_le(out.data() + 10, stream_id);
    put_le(out.data() + 18, sample_time_us);
}

bool has_frame_magic(std::span<const std::uint8_t> frame) noexcept {
    return frame.size() >= 4 && std::memcmp(frame.data(), kMagic, 4) == 0;
}

std::optional<FrameHeader> FrameHeader::read(std::span<const std::uint8_t> frame) noexcept {
    if (!has_frame_magic(frame) || frame.size() <= kFrameHeaderSize) return std::nullopt;
    FrameHeader h;
    h.version = frame[4];
    h.flags = frame[5];
    h.width = get_le<std::uint16_t>(frame.data() + 6);
    h.height = get_le<std::uint16_t>(frame.data() + 8);
    h.stream_id = get_le<std::uint64_t>(frame.data() + 10);
    h.sample_time_us = get_le<std::uint64_t>(frame.data() + 18);
    if (h.version != kFrameVersion || h.flags > (kFlagKeyframe | kFlagHardware)) return std::nullopt;
    if (h.width < kMinFrameSide || h.width > kMaxFrameSide || h.height < kMinFrameSide || h.height > kMaxFrameSide)
        return std::nullopt;
    return h;
}

std::optional<std::uint32_t> layout_marker_number(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() != kLayoutMarkerFrameSize || !FrameHeader::read(frame)) return std::nullopt;
    if (std::memcmp(frame.data() + 10, kLayoutStreamField, 8) != 0) return std::nullopt;
    if (std::memcmp(frame.data() + 26, kLayoutMarker, 9) != 0) return std::nullopt;
    return get_le<std::uint32_t>(frame.data() + 35);
}

FrameKind classify_frame(std::span<const std::uint8_t> frame) noexcept {
    if (!has_frame_magic(frame)) return FrameKind::jpeg;
    if (!FrameHeader::read(frame)) return FrameKind::invalid;
    return layout_marker_number(frame) ? FrameKind::layout_marker : FrameKind::h264;
}

bool is_keyframe(std::span<const std::uint8_t> frame) noexcept {
    if (!has_frame_magic(frame)) return true;
    const auto header = FrameHeader::read(frame);
    return header && header->keyframe();
}

bool starts_with_start_code(std::span<const std::uint8_t> p) noexcept {
    if (p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return true;
    return p.size() >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1;
}

Result<std::vector<std::uint8_t>> build_frame(const FrameHeader& header, std::span<const std::uint8_t> prefix,
                                              std::span<const std::uint8_t> data) {
    if (prefix.size() > kMaxFramePayload || data.size() > kMaxFramePayload - prefix.size())
        return fail("Invalid video frame");
    if (header.width < 1 || header.width > kMaxFrameSide || header.height < 1 || header.height > kMaxFrameSide)
        return fail("Invalid video frame");
    std::vector<std::uint8_t> frame(kFrameHeaderSize + prefix.size() + data.size());
    header.write_to(std::span<std::uint8_t, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
    if (!prefix.empty()) std::memcpy(frame.data() + kFrameHeaderSize, prefix.data(), prefix.size());
    if (!data.empty()) std::memcpy(frame.data() + kFrameHeaderSize + prefix.size(), data.data(), data.size());
    return frame;
}

Result<std::vector<std::uint8_t>> build_h264_frame(const FrameHeader& header, std::span<const std::uint8_t> prefix,
                                                   std::span<const std::uint8_t> data) {
    auto frame = build_frame(header, prefix, data);
    if (!frame) return frame;
    if (!starts_with_start_code(std::span(*frame).subspan(kFrameHeaderSize)))
        return fail("Encoder did not produce Annex B H.264");
    return frame;
}

std::vector<std::uint8_t> layout_marker_frame(std::uint32_t layout) {
    std::uint8_t payload[13];
    std::memcpy(payload, kLayoutMarker, 9);
    put_le(payload + 9, layout);
    FrameHeader header;
    header.flags = kFlagKeyframe;
    header.width = 2;
    header.height = 2;
    header.stream_id = get_le<std::uint64_t>(kLayoutStreamField);
    header.sample_time_us = 0;
    // A 13-byte payload always passes the size check.
    return *build_frame(header, {}, payload);
}

std::uint64_t first_stream_id(const Clock& clock) {
    const auto ns = unix_nanoseconds(clock);
    return ns && *ns != 0 ? *ns : 1;
}

std::uint64_t next_stream_id(const Clock& clock, std::uint64_t previous) {
    const std::uint64_t after = previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
    const auto ns = unix_nanoseconds(clock);
    return ns ? std::max(*ns, after) : after;
}

}  // namespace velmora::video
