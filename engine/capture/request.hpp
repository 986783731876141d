#pragma once
// The records of one capture: the request with its bounds, the display a
// capturer serves, the result with its frames and pointer update, the
// encoder report, and the rule that turns a picture size into the size of
// the frames sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/cursor/shape.hpp"
#include "engine/desktop/display.hpp"

namespace velmora::capture {

enum class Codec : std::uint8_t { jpeg = 0, h264 = 1 };

struct CaptureRequest {
    Codec codec = Codec::h264;
    std::uint32_t fps = 30;                  // 1..60
    std::uint32_t bitrate = 8'000'000;       // 100,000..100,000,000
    std::uint32_t scale = 100;               // 25..100 percent
    std::optional<std::uint32_t> max_width;  // 320..3840 when present
    std::uint8_t quality = 75;               // 20..95
    bool keyframe = false;  // the next H.264 frame is a keyframe; a frame is produced even without change
    bool refresh = false;   // a frame is produced even without change
    std::uint32_t wait_ms = 0;  // 0..1000
    bool cursor = false;
    bool refine = false;

    friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

inline constexpr const char* kInvalidCaptureRequest = "Invalid capture request";

// Every field within its bounds (inclusive), or "Invalid capture request".
Status check_request(const CaptureRequest& request);

struct DisplayTarget {
    std::string name;
    std::int32_t x = 0;  // desktop coordinates of the top-left corner
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    static DisplayTarget of(const desktop::Display& d) { return {d.name, d.left, d.top, d.width, d.height}; }
    friend bool operator==(const DisplayTarget&, const DisplayTarget&) = default;
};

struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The size of the frames for a picture of width × height: scaled (scale
// clamped to 25..100), no wider than max_width (or 3840) and no taller than
// 3840 with the aspect kept, both sides even and at least 2.
OutputSize output_size(std::uint64_t width, std::uint64_t height, std::uint32_t scale,
                       std::optional<std::uint32_t> max_width);

struct CaptureInfo {
    std::string encoder;
    std::uint32_t width = 0;  // of the last produced frame
    std::uint32_t height = 0;
    std::uint32_t busy_us = 0;
    std::uint32_t copy_us = 0;
    bool hardware = false;
    bool gpu = false;

    friend bool operator==(const CaptureInfo&, const CaptureInfo&) = default;
};

// Where the pointer is, normalised to 0..65535 across the display.
struct Position {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    std::string shape;  // the shape key; empty while no shape is known

    friend bool operator==(const Position&, const Position&) = default;
};

struct PointerUpdate {
    Position position;
    std::optional<cursor::Shape> shape;  // only the first time this shape goes out

    friend bool operator==(const PointerUpdate&, const PointerUpdate&) = default;
};

using Frame = std::vector<std::uint8_t>;

struct CaptureMeta {
    std::vector<Frame> frames;  // H.264 frames behind their header, or exactly one JPEG file
    std::optional<PointerUpdate> cursor;
    std::optional<std::vector<desktop::Display>> screens;  // filled by the capture thread, never here
    std::optional<CaptureInfo> info;                       // present when a frame was produced
};

}  // namespace velmora::capture
