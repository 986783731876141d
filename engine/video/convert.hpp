#pragma once
// Pixel work on captured pictures in main memory: BGRA to NV12 (BT.601,
// limited range, exact integer formulas), bilinear scaling, rotation, the
// conversion of only the rows that changed, and bands over several threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::video {

inline constexpr std::uint32_t kMaxNv12Side = 3840;
inline constexpr std::uint32_t kMaxBgraSide = 16384;

// The rows that changed since the previous picture; unknown means all.
struct ChangedRows {
    bool known = false;
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // exclusive

    static ChangedRows unknown() { return {}; }
    static ChangedRows range(std::uint64_t first, std::uint64_t end) { return {true, first, end}; }
    static ChangedRows none() { return {true, 0, 0}; }
    // The union with [first, end); unknown stays unknown.
    void add(std::uint64_t first, std::uint64_t end);
    friend bool operator==(const ChangedRows&, const ChangedRows&) = default;
};

// A borrowed 32-bit picture: blue, green, red, alpha (ignored), rows top to bottom at `stride`.
struct BgraFrame {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;

    static BgraFrame packed(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
        return {bytes.data(), bytes.size(), width, height, std::size_t{width} * 4};
    }
    // Sides in 1..16384, a stride of at least width × 4 and bytes covering every row.
    bool valid() const noexcept;

    // Converts into the NV12 bytes `out` of width × height (even sides, 2..3840,
    // no larger than the picture, but 2 for a side of 1 pixel, whose pixel is
    // repeated): "Invalid NV12 output size"; "Invalid BGRA
    // image" when the picture itself does not hold up. `threads` 0 counts as 1.
    Status to_nv12(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height, std::uint32_t threads,
                   ChangedRows changed) const;

    // A packed picture of the new size, reduction or same size only (and a side of 1 pixel
    // made 2, its pixel repeated): "Invalid resize".
    Status resize(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height) const;

    // The picture turned clockwise by quarter_turns × 90 degrees, packed; returns the new size.
    std::pair<std::uint32_t, std::uint32_t> rotate(std::uint8_t quarter_turns, std::vector<std::uint8_t>& out) const;
};

struct ScaleEntry {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint16_t weight = 0;  // of the second, 0..255
    friend bool operator==(const ScaleEntry&, const ScaleEntry&) = default;
};

// One entry per output coordinate: output pixel centres mapped into the source in 1/256 units.
struct ScaleTable {
    std::vector<ScaleEntry> entries;
    static ScaleTable make(std::uint32_t source_size, std::uint32_t output_size);
};

struct Scaler {
    ScaleTable horizontal;
    ScaleTable vertical;
    static Scaler make(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                       std::uint32_t height);
    // Output row y as packed BGRA with alpha 255; `row` is resized to width × 4.
    void scale_row(const BgraFrame& frame, std::uint32_t y, std::vector<std::uint8_t>& row) const;
};

// Converts the row pairs [pair_begin, pair_end) of a width × height NV12
// picture, from the picture directly or, with a scaler, from scaled rows.
void convert_band(const BgraFrame& frame, const Scaler* scaler, std::uint8_t* nv12, std::uint32_t width,
                  std::uint32_t height, std::uint32_t pair_begin, std::uint32_t pair_end);

// One pair of output rows from two BGRA rows of `width` (even) pixels: two Y rows and one chroma row.
void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width, std::uint8_t* y0,
                      std::uint8_t* y1, std::uint8_t* uv);
// The same with plain integer code; the reference every faster path must equal.
void convert_row_pair_reference(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv);

// A reusable NV12 output that keeps its picture, so that later conversions
// of the same geometry only touch the rows that changed.
class Nv12Buffer {
public:
    struct Key {
        std::uint32_t source_width = 0, source_height = 0, width = 0, height = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    Result<std::span<const std::uint8_t>> convert(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t threads, ChangedRows changed);
    void invalidate() noexcept { valid_ = false; }
    bool valid() const noexcept { return valid_; }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

private:
    bool valid_ = false;
    Key key_;
    std::vector<std::uint8_t> bytes_;
};

// Threads for the H.264 conversions of a capture: 1 below 600,000 output
// pixels, otherwise 1, n / 2 or 4 for 1, 2..7 or 8+ logical processors.
std::uint32_t conversion_threads(std::uint32_t width, std::uint32_t height, std::uint32_t logical_processors);
std::uint32_t conversion_threads(std::uint32_t width, std::uint32_t height);

}  // namespace velmora::video
