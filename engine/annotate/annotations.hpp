#pragma once
// The technician's annotations on the PC's screens: pen strokes that stay for
// 8 seconds after the last pen input and fade over the ninth, and a laser dot
// with a short trail. The state here is changed by commands and aged by time;
// `render` turns one layer of one screen into a small translucent picture
// (premultiplied B, G, R, A bytes) cut to what is drawn.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/json/writer.hpp"
#include "engine/session/command.hpp"

namespace velmora::annotate {

using Instant = std::chrono::steady_clock::time_point;
using session::AnnotationMode;

inline constexpr std::size_t kMaxStrokes = 64, kMaxStrokePoints = 2048, kMaxTrail = 64;
inline constexpr std::uint8_t kPenLayer = 0, kLaserLayer = 1;

// x in the low half, y in the high half; 0..65535 across the screen.
constexpr std::uint32_t pack(session::command::AnnotationPoint p) noexcept {
    return static_cast<std::uint32_t>(p.x) | static_cast<std::uint32_t>(p.y) << 16;
}
std::vector<std::uint32_t> pack(std::span<const session::command::AnnotationPoint> points);

struct Stroke {
    std::vector<std::uint32_t> points;
    std::uint32_t id = 0;
    std::uint8_t screen = 0;
};

struct TrailPoint {
    std::uint32_t point = 0;
    Instant time;
};

struct Segment {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float core = 0, outer = 0, alpha = 0;
};

struct Drawing {
    std::vector<std::uint32_t> pixels;  // A << 24 | R << 16 | G << 8 | B, premultiplied
    std::int32_t left = 0, top = 0, width = 0, height = 0;
};

class Annotations {
public:
    void apply(AnnotationMode mode, std::uint8_t screen, std::uint32_t stroke, std::span<const std::uint32_t> points,
               Instant now);
    void expire(Instant now);
    std::vector<std::uint8_t> screens(std::uint8_t layer) const;
    std::optional<Drawing> render(std::uint8_t layer, std::uint8_t screen, std::uint32_t width, std::uint32_t height,
                                  Instant now) const;

    // Whether the layer looks different as time passes even without a change.
    bool fading(std::uint8_t layer, Instant now) const;

    const std::vector<Stroke>& strokes() const noexcept { return strokes_; }
    const std::optional<std::deque<TrailPoint>>& trail() const noexcept { return trail_; }
    std::optional<Instant> pen_time() const noexcept { return pen_time_; }
    Instant laser_time() const noexcept { return laser_time_; }
    std::uint8_t laser_screen() const noexcept { return laser_screen_; }
    std::uint64_t version(std::uint8_t layer) const noexcept { return layer == kPenLayer ? pen_version_ : laser_version_; }

private:
    std::vector<Stroke> strokes_;
    std::optional<std::deque<TrailPoint>> trail_;
    Instant laser_time_{};
    std::uint8_t laser_screen_ = 0;
    std::optional<Instant> pen_time_;
    std::uint64_t pen_version_ = 0, laser_version_ = 0;
};

// Draws capsule segments in one colour with a white rim; nothing when no pixel shows.
std::optional<Drawing> rasterise(std::span<const Segment> segments, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t red, std::uint8_t green, std::uint8_t blue, float fade);

// The member "points" ([[x,y],...]) and "screen" of the object being written.
void write_points_field(json::Writer& writer, std::span<const session::command::AnnotationPoint> points);
void write_screen_field(json::Writer& writer, std::uint8_t screen);

// The JSON session packet that tells the Viewer an annotation request failed.
std::vector<std::uint8_t> error_message(std::string_view text);

}  // namespace velmora::annotate
