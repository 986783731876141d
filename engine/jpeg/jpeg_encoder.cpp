/*
 * Encodes BGRA pictures to JPEG, lowering the quality until the result fits a byte limit. Each
 * attempt goes to the imaging codec while there is one, and otherwise to a software path that
 * converts to RGB first. A codec failure is answered within the same call by the software path,
 * which then serves all later frames. The buffers and the software compressor are members reused
 * from frame to frame, so one encoder must not run two encodes at once.
 */
#include "engine/jpeg/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::jpeg {
namespace {

// libjpeg-turbo with the sampling set explicitly: 4:2:0 from BGRX.
class TurboImagingCodec final : public ImagingCodec {
public:
    // Takes ownership of the handle, which the destructor releases.
    explicit TurboImagingCodec(tjhandle h) : handle_(h) {}
    ~TurboImagingCodec() override { tjDestroy(handle_); }
    std::string name() const override { return "JPEG (libjpeg-turbo)"; }
    // The library's worst case for 4:2:0. encode relies on it, because with TJFLAG_NOREALLOC the
    // library cannot enlarge the buffer.
    std::size_t stream_size(std::uint32_t width, std::uint32_t height) const override {
        return tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    }
    Result<std::size_t> encode(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                               float quality, std::span<std::uint8_t> stream) override {
        if (stream.size() < stream_size(width, height)) return fail("JPEG stream too small");
        unsigned char* out = stream.data();
        unsigned long size = stream.size();
        // Undoes the division by 100 in encode_with_codec: 80 arrives as 0.8 and becomes 80 again.
        // Rounding matters because a float product just under a whole number would lose one if cut
        // off.
        const int q = static_cast<int>(std::lround(quality * 100));
        if (tjCompress2(handle_, bgrx.data(), static_cast<int>(width), static_cast<int>(width) * 4,
                        static_cast<int>(height), TJPF_BGRX, &out, &size, TJSAMP_420, q,
                        TJFLAG_NOREALLOC) != 0)
            return fail(tjGetErrorStr2(handle_));
        return static_cast<std::size_t>(size);
    }

private:
    tjhandle handle_;
};

// Both the lower clamp and the point where encode gives up.
constexpr int kLowestQuality = 20;

}  // namespace

// Null is a valid outcome: a JpegEncoder built with it uses the software path from its first
// frame.
std::unique_ptr<ImagingCodec> platform_imaging_codec() {
    tjhandle h = tjInitCompress();
    if (!h) return nullptr;
    return std::make_unique<TurboImagingCodec>(h);
}

JpegEncoder::JpegEncoder() : JpegEncoder(platform_imaging_codec()) {}
JpegEncoder::JpegEncoder(std::unique_ptr<ImagingCodec> codec) : codec_(std::move(codec)) {}
// Only the software handle needs releasing here; the codec frees its own.
JpegEncoder::~JpegEncoder() {
    if (software_) tjDestroy(static_cast<tjhandle>(software_));
}
// The exchange leaves null behind, so the handle is destroyed by just one of the two objects.
JpegEncoder::JpegEncoder(JpegEncoder&& o) noexcept
    : codec_(std::move(o.codec_)), stream_(std::move(o.stream_)), rgb_(std::move(o.rgb_)), out_(std::move(o.out_)),
      software_(std::exchange(o.software_, nullptr)) {}
JpegEncoder& JpegEncoder::operator=(JpegEncoder&& o) noexcept {
    // Without this test a self-move would destroy the handle and then keep using it.
    if (this != &o) {
        if (software_) tjDestroy(static_cast<tjhandle>(software_));
        codec_ = std::move(o.codec_);
        stream_ = std::move(o.stream_);
        rgb_ = std::move(o.rgb_);
        out_ = std::move(o.out_);
        software_ = std::exchange(o.software_, nullptr);
    }
    return *this;
}

// The answer can change after an encode, since a failing codec is dropped there.
std::string JpegEncoder::name() const { return codec_ ? codec_->name() : kSoftwareName; }

Result<std::vector<std::uint8_t>> JpegEncoder::encode(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                      std::uint32_t height, int quality, std::size_t limit) {
    // The sides are bounded so that the library's int arithmetic cannot overflow.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 ||
        bgra.size() != std::size_t{width} * height * 4)
        return fail("Invalid JPEG input");
    int q = std::clamp(quality, kLowestQuality, 95);
    // Starting at 90 the tries are 90, 75, 60, 45, 30 and 20; the last step is cut short to land
    // on the floor. From any start there are at most six passes. The size is tested before the
    // floor, so a result at 20 that fits is still returned.
    while (true) {
        auto jpeg = encode_once(bgra, width, height, q);
        // An error ends the loop at once; only an oversized picture is worth another try at lower
        // quality.
        if (!jpeg || jpeg->size() <= limit) return jpeg;
        if (q == kLowestQuality) return fail("JPEG frame too large");
        // Detail such as noise: the size falls steeply with the quality, so big steps.
        q = std::max(kLowestQuality, q - 15);
    }
}

// A codec result that is merely too large counts as success here, so it does not cost the encoder
// its codec.
Result<std::vector<std::uint8_t>> JpegEncoder::encode_once(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                           std::uint32_t height, int q) {
    if (codec_) {
        if (auto jpeg = encode_with_codec(bgra, width, height, q)) return jpeg;
        codec_.reset();  // for good; the failure itself is not reported
    }
    return encode_software(bgra, width, height, q);
}

Result<std::vector<std::uint8_t>> JpegEncoder::encode_with_codec(std::span<const std::uint8_t> bgra,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 int quality) {
    // The larger of raw RGB size plus 64 KiB and the codec's own minimum: 100 × 100 pixels give at
    // least 95,536 bytes. The buffer never shrinks, so a smaller picture reuses it and only the
    // returned length tells which bytes belong to the frame.
    const std::size_t want = std::max(std::size_t{width} * height * 3 + 65'536, codec_->stream_size(width, height));
    if (stream_.size() < want) stream_.resize(want, 0);
    auto length = codec_->encode(bgra, width, height, static_cast<float>(quality) / 100.0f, stream_);
    if (!length) return std::unexpected(length.error());
    // The upper bound keeps the copy below inside the buffer.
    if (*length < 5 || *length > stream_.size()) return fail("Invalid JPEG stream length");
    // FF D8 is the marker that opens every JPEG file.
    if (stream_[0] != 0xFF || stream_[1] != 0xD8) return fail("WIC did not produce JPEG");
    return std::vector<std::uint8_t>(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(*length));
}

Result<std::vector<std::uint8_t>> JpegEncoder::encode_software(std::span<const std::uint8_t> bgra,
                                                               std::uint32_t width, std::uint32_t height,
                                                               int quality) {
    // Created once and kept; a failed start leaves it null, so the next call tries again.
    if (!software_) {
        software_ = tjInitCompress();
        if (!software_) return fail("The JPEG library could not start");
    }
    const std::size_t pixels = std::size_t{width} * height;
    rgb_.resize(pixels * 3);
    // Swaps blue and red and drops the fourth byte: the bytes 10, 20, 30, 255 become 30, 20, 10.
    for (std::size_t i = 0; i < pixels; ++i) {
        rgb_[i * 3] = bgra[i * 4 + 2];
        rgb_[i * 3 + 1] = bgra[i * 4 + 1];
        rgb_[i * 3 + 2] = bgra[i * 4];
    }
    // Worst case for 4:4:4, which the library must not exceed since reallocation is off here too.
    const std::size_t need = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444);
    if (out_.size() < need) out_.resize(need);
    unsigned char* out = out_.data();
    unsigned long size = out_.size();
    auto handle = static_cast<tjhandle>(software_);
    // Baseline, 8-bit RGB, no chroma subsampling: set here rather than left to the library.
    if (tjCompress2(handle, rgb_.data(), static_cast<int>(width), static_cast<int>(width) * 3,
                    static_cast<int>(height), TJPF_RGB, &out, &size, TJSAMP_444, quality, TJFLAG_NOREALLOC) != 0)
        return fail(tjGetErrorStr2(handle));
    // The compressor has replaced size with the JPEG's real length. The bytes are copied out so
    // that out_ can serve the next frame.
    return std::vector<std::uint8_t>(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace velmora::jpeg
