#include "engine/capture/request.hpp"

#include <algorithm>

namespace velmora::capture {
namespace {

constexpr std::uint64_t kMaxSide = 3840;

template <class T>
bool within(T v, T low, T high) {
    return v >= low && v <= high;
}

std::uint64_t at_least_two(std::uint64_t v) { return v < 3 ? 2 : v; }

}  // namespace

Status check_request(const CaptureRequest& r) {
    const bool ok = (r.codec == Codec::jpeg || r.codec == Codec::h264) && within(r.fps, 1u, 60u) &&
                    within(r.bitrate, 100'000u, 100'000'000u) && within(r.scale, 25u, 100u) &&
                    (!r.max_width || within(*r.max_width, 320u, 3840u)) &&
                    within<unsigned>(r.quality, 20, 95) && r.wait_ms <= 1000;
    if (!ok) return fail(kInvalidCaptureRequest);
    return {};
}

OutputSize output_size(std::uint64_t width, std::uint64_t height, std::uint32_t scale,
                       std::optional<std::uint32_t> max_width) {
    const std::uint64_t s = std::clamp<std::uint32_t>(scale, 25, 100);
    std::uint64_t w = at_least_two(width * s / 100), h = at_least_two(height * s / 100);
    const std::uint64_t limit = max_width ? std::min<std::uint64_t>(*max_width, kMaxSide) : kMaxSide;
    if (w > limit) {
        h = h * limit / w;
        w = limit;
    }
    if (h > kMaxSide) {
        w = w * kMaxSide / h;
        h = kMaxSide;
    }
    w = at_least_two(w & ~std::uint64_t{1});
    h = at_least_two(h & ~std::uint64_t{1});
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace velmora::capture
