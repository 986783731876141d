#include "engine/capture/gdi.hpp"

#include <cstring>
#include <new>

namespace velmora::capture {
namespace {

constexpr std::int32_t kMaxSide = 16384;

}  // namespace

Result<GdiState> GdiState::make(const DisplayTarget& target) {
    if (target.width < 1 || target.width > kMaxSide || target.height < 1 || target.height > kMaxSide)
        return fail(kInvalidDisplaySize);
    const std::size_t bytes = static_cast<std::size_t>(target.width) * 4 * static_cast<std::size_t>(target.height);
    GdiState s;
    for (auto& b : s.buffers_) {
        b.reset(new (std::nothrow) std::uint8_t[bytes]);
        if (!b) return fail(kCannotAllocateBitmap);
    }
    s.target_ = target;
    s.width_ = static_cast<std::uint64_t>(target.width);
    s.height_ = static_cast<std::uint64_t>(target.height);
    return s;
}

Result<GdiCopy> GdiState::copy(ScreenReader& reader) {
    const int next = 1 - current_;
    const std::size_t row = width_ * 4;
    std::uint8_t* fresh = buffers_[next].get();
    if (auto s = reader.copy_screen(target_.x, target_.y, static_cast<std::uint32_t>(width_),
                                    static_cast<std::uint32_t>(height_), std::span(fresh, row * height_));
        !s)
        return std::unexpected(s.error());

    GdiCopy c{true, 0, height_};
    if (has_picture_) {
        const std::uint8_t* old = buffers_[current_].get();
        std::uint64_t first = 0;
        while (first < height_ && std::memcmp(fresh + first * row, old + first * row, row) == 0) ++first;
        if (first == height_) {
            c = {false, 0, 0};
        } else {
            std::uint64_t end = height_;
            while (end > first && std::memcmp(fresh + (end - 1) * row, old + (end - 1) * row, row) == 0) --end;
            c = {true, first, end};
        }
    }
    current_ = next;
    has_picture_ = true;
    return c;
}

Result<video::BgraFrame> gdi_picture(const GdiState& state) {
    if (!state.has_picture()) return fail(kNoGdiImage);
    if (state.width() < 1 || state.width() > kMaxSide || state.height() < 1 || state.height() > kMaxSide)
        return fail("Invalid BGRA image");
    const auto w = static_cast<std::uint32_t>(state.width()), h = static_cast<std::uint32_t>(state.height());
    return video::BgraFrame{state.pixels(), std::size_t{w} * 4 * h, w, h, std::size_t{w} * 4};
}

}  // namespace velmora::capture
