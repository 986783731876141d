// Hostile video frames through every reader of the frame header: the check
// never reads past the frame, agrees with itself, and a valid header written
// back gives the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/video/frame_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::video;
    const std::span<const std::uint8_t> frame(data, size);
    const auto header = FrameHeader::read(frame);
    const FrameKind kind = classify_frame(frame);
    const auto layout = layout_marker_number(frame);
    const bool key = is_keyframe(frame);

    if (!has_frame_magic(frame) && (kind != FrameKind::jpeg || !key || header)) std::abort();
    if (has_frame_magic(frame) && !header && (kind != FrameKind::invalid || key || layout)) std::abort();
    if (layout && (kind != FrameKind::layout_marker || size != kLayoutMarkerFrameSize)) std::abort();
    if (header) {
        std::uint8_t again[kFrameHeaderSize];
        header->write_to(again);
        if (std::memcmp(again, data, kFrameHeaderSize) != 0) std::abort();
        if (key != header->keyframe()) std::abort();
        // A marker is recognised by its stream field and payload; the rest of its header may vary.
        if (layout) {
            const auto marker = layout_marker_frame(*layout);
            if (std::memcmp(marker.data() + 10, data + 10, 8) != 0 || std::memcmp(marker.data() + 26, data + 26, 13) != 0)
                std::abort();
        }
        // Building a frame from the same header and payload gives the same bytes.
        auto built = build_frame(*header, {}, frame.subspan(kFrameHeaderSize));
        if (!built || *built != std::vector<std::uint8_t>(data, data + size)) std::abort();
        auto h264 = build_h264_frame(*header, {}, frame.subspan(kFrameHeaderSize));
        if (h264.has_value() != starts_with_start_code(frame.subspan(kFrameHeaderSize))) std::abort();
    }
    return 0;
}
