#pragma once
// H.264 from a staged desktop picture: map the CPU-readable copy, turn it
// for a rotated display, convert it to NV12 on the CPU and hand it to the
// encoder through one of its pooled input buffers.

#include <cstdint>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/encoder/h264_encoder.hpp"
#include "engine/gpu/converter.hpp"
#include "engine/video/convert.hpp"

namespace velmora::dxgi {

// The CPU-readable copy of the newest desktop picture.
class StagedSurface {
public:
    virtual ~StagedSurface() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual Result<gpu::MappedSurface> map() = 0;
    virtual void unmap() = 0;
};

struct StagedEncode {
    std::uint8_t rotation = 0;  // quarter turns clockwise
    video::Nv12Buffer& nv12;
    std::uint32_t width = 0;  // output size
    std::uint32_t height = 0;
    std::uint32_t threads = 1;
    video::ChangedRows changed;
    encoder::H264Encoder& encoder;
    std::uint64_t time_us = 0;
    std::vector<std::uint8_t>& rotation_buffer;
};

// The frames of the encoder's submit, possibly none.
Result<encoder::Frames> encode_staged(StagedSurface* staged, const StagedEncode& args);

// A mapped picture of w × h as a frame: "Invalid mapped surface" or "Invalid BGRA image"
// when it does not hold up.
Result<video::BgraFrame> mapped_frame(const gpu::MappedSurface& mapped, std::uint32_t w, std::uint32_t h);

}  // namespace velmora::dxgi
