#pragma once
// Screen capture by plain copies: the display's rectangle goes into one of
// two alternating buffers, and a row comparison with the previous picture
// says whether and where it changed.

#include <cstdint>
#include <memory>

#include "engine/capture/request.hpp"
#include "engine/capture/screen_reader.hpp"
#include "engine/core/error.hpp"
#include "engine/video/convert.hpp"

namespace velmora::capture {

inline constexpr const char* kInvalidDisplaySize = "Invalid display size";
inline constexpr const char* kCannotAllocateBitmap = "Cannot allocate capture bitmap";
inline constexpr const char* kNoGdiImage = "No GDI image";

// What one copy found.
struct GdiCopy {
    bool changed = false;
    std::uint64_t first = 0;  // the changed rows [first, end) when changed
    std::uint64_t end = 0;
};

class GdiState {
public:
    // Two buffers for the target: "Invalid display size" outside 1..16384 a side,
    // "Cannot allocate capture bitmap" when the memory is not there.
    static Result<GdiState> make(const DisplayTarget& target);

    // The state was made for this target (position, size and name).
    bool fits(const DisplayTarget& target) const { return target == target_; }

    // Copies the screen into the buffer that does not hold the newest picture and
    // compares; on failure the newest picture stays as it was.
    Result<GdiCopy> copy(ScreenReader& reader);

    bool has_picture() const noexcept { return has_picture_; }
    std::uint64_t width() const noexcept { return width_; }
    std::uint64_t height() const noexcept { return height_; }
    const std::uint8_t* pixels() const noexcept { return buffers_[current_].get(); }

private:
    GdiState() = default;
    DisplayTarget target_;
    std::uint64_t width_ = 0, height_ = 0;
    std::unique_ptr<std::uint8_t[]> buffers_[2];
    int current_ = 0;
    bool has_picture_ = false;
};

// The newest picture: "No GDI image" before any copy.
Result<video::BgraFrame> gdi_picture(const GdiState& state);

}  // namespace velmora::capture
