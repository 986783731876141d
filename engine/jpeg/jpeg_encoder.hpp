#pragma once
// JPEG frames: each picture becomes one complete JPEG file. The first path
// is the platform's imaging codec (4:2:0 from BGRX, straight into a
// preallocated stream); at its first failure the encoder drops it for good
// and encodes in software from RGB with full chroma (4:4:4).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/video/frame_header.hpp"

namespace velmora::jpeg {

// The first path's codec: encodes a packed BGRX picture into `stream` at a
// quality of 0..1 with 4:2:0 sampling and returns the bytes written.
class ImagingCodec {
public:
    virtual ~ImagingCodec() = default;
    virtual std::string name() const = 0;  // shown as the encoder while the codec serves
    virtual Result<std::size_t> encode(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                       std::uint32_t height, float quality, std::span<std::uint8_t> stream) = 0;
    // The stream size the codec needs at least for a picture of this size.
    virtual std::size_t stream_size(std::uint32_t width, std::uint32_t height) const = 0;
};

// libjpeg-turbo as the imaging codec; none when it cannot be set up.
std::unique_ptr<ImagingCodec> platform_imaging_codec();

inline constexpr const char* kSoftwareName = "JPEG (software)";

class JpegEncoder {
public:
    JpegEncoder();  // with the platform's imaging codec, when it can be had
    explicit JpegEncoder(std::unique_ptr<ImagingCodec> codec);
    ~JpegEncoder();
    JpegEncoder(JpegEncoder&&) noexcept;
    JpegEncoder& operator=(JpegEncoder&&) noexcept;

    // `bgra` is packed (stride width × 4); quality is clamped to 20..95. A picture larger than
    // `limit` bytes is encoded again at lower qualities until it fits; "JPEG frame too large"
    // when it does not fit even at the lowest.
    Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                             std::uint32_t height, int quality,
                                             std::size_t limit = video::kMaxFramePayload);

    std::string name() const;
    bool has_imaging_codec() const noexcept { return codec_ != nullptr; }

private:
    Result<std::vector<std::uint8_t>> encode_once(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                  std::uint32_t height, int quality);
    Result<std::vector<std::uint8_t>> encode_with_codec(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                        std::uint32_t height, int quality);
    Result<std::vector<std::uint8_t>> encode_software(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                      std::uint32_t height, int quality);

    std::unique_ptr<ImagingCodec> codec_;
    std::vector<std::uint8_t> stream_;  // the first path's output buffer
    std::vector<std::uint8_t> rgb_;     // the software path's input
    std::vector<std::uint8_t> out_;     // the software path's output buffer
    void* software_ = nullptr;          // the library's compressor, made on first use
};

}  // namespace velmora::jpeg
