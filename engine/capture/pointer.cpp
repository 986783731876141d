#include "engine/capture/pointer.hpp"

#include <algorithm>

namespace velmora::capture {
namespace {

constexpr std::uint32_t kMaxIconSide = 256;

bool acceptable(const cursor::Shape& s) {
    return s.width >= 1 && s.width <= cursor::kMaxShapeSide && s.height >= 1 && s.height <= cursor::kMaxShapeSide &&
           s.hotspot_x < s.width && s.hotspot_y < s.height &&
           s.rgba.size() == std::size_t{s.width} * s.height * 4;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> render_cursor(ScreenReader& reader, std::uint64_t handle,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint8_t background) {
    if (width == 0 || height == 0) return std::nullopt;
    std::vector<std::uint8_t> canvas(std::size_t{width} * height * 4, background);
    if (!reader.draw_cursor(handle, width, height, canvas)) return std::nullopt;
    return canvas;
}

std::uint16_t normalise(std::int64_t x, std::uint32_t size) noexcept {
    const std::int64_t span = std::max<std::int64_t>(std::int64_t{size} - 1, 1);
    return static_cast<std::uint16_t>(std::min<std::int64_t>(x * 65535 / span, 65535));
}

void PointerState::forget() {
    last_.reset();
    shape_.reset();
    key_.clear();
    last_handle_ = 0;
    visibility_ = Visibility::unknown;
    shape_sent_ = false;
}

void PointerState::unsend(Sent before) {
    last_ = std::move(before.last);
    // A shape cached since has not gone out either.
    shape_sent_ = before.shape_sent && before.key == key_;
}

void PointerState::take_shape(cursor::Shape shape) {
    if (shape_ && *shape_ == shape) return;
    key_ = cursor::shape_key(shape);
    shape_ = std::move(shape);
    shape_sent_ = false;
}

void PointerState::read_system_shape(ScreenReader& reader, std::uint64_t handle) {
    const auto icon = reader.icon_info(handle);
    if (!icon) return;
    const std::uint32_t w = std::clamp<std::uint32_t>(icon->mask_width, 1, kMaxIconSide);
    const std::uint32_t h =
        std::clamp<std::uint32_t>(icon->has_color ? icon->mask_height : icon->mask_height / 2, 1, kMaxIconSide);
    const auto over_black = render_cursor(reader, handle, w, h, 0);
    if (!over_black) return;
    const auto over_white = render_cursor(reader, handle, w, h, 255);
    if (!over_white) return;
    if (auto shape = cursor::shape_from_gdi(w, h, icon->hotspot_x, icon->hotspot_y, *over_black, *over_white))
        take_shape(std::move(*shape));
}

std::optional<PointerUpdate> PointerState::update(ScreenReader& reader, const dxgi::PointerReport* report,
                                                  const DisplayTarget& target, std::uint32_t width,
                                                  std::uint32_t height) {
    bool positioned = false;
    if (report != nullptr) {
        if (report->shape && acceptable(*report->shape)) take_shape(*report->shape);
        if (report->position) {
            x_ = report->position->x;
            y_ = report->position->y;
            visibility_ = report->position->visible ? Visibility::shown : Visibility::hidden;
            positioned = true;
        }
    } else if (const auto info = reader.cursor_info()) {
        const bool shown = info->showing && info->handle != 0 && info->handle != kInvalidCursorHandle;
        x_ = static_cast<std::int32_t>(std::int64_t{info->x} - target.x);
        y_ = static_cast<std::int32_t>(std::int64_t{info->y} - target.y);
        visibility_ = shown ? Visibility::shown : Visibility::hidden;
        positioned = true;
        if (info->handle != last_handle_) {
            last_handle_ = info->handle;
            if (info->handle != 0) read_system_shape(reader, info->handle);
        }
    }
    if (!positioned && visibility_ == Visibility::unknown) return std::nullopt;

    std::uint16_t x = 0, y = 0;
    bool visible = false;
    if (width >= 1 && height >= 1 && x_ >= 0 && y_ >= 0 && static_cast<std::uint32_t>(x_) < width &&
        static_cast<std::uint32_t>(y_) < height) {
        x = normalise(x_, width);
        y = normalise(y_, height);
        visible = visibility_ == Visibility::shown && shape_.has_value();
    }

    PointerUpdate out;
    if (shape_ && !shape_sent_) {
        out.shape = *shape_;
    } else if (last_ && last_->x == x && last_->y == y && last_->visible == visible && last_->shape == key_) {
        return std::nullopt;
    }
    shape_sent_ = true;
    out.position = Position{x, y, visible, key_};
    last_ = out.position;
    return out;
}

}  // namespace velmora::capture
