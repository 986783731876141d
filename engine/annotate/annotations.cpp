#include "engine/annotate/annotations.hpp"

#include <algorithm>
#include <cmath>

#include "engine/session/packets.hpp"

namespace velmora::annotate {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::chrono::milliseconds kPenHold = 8s, kPenGone = 9s;
constexpr std::chrono::milliseconds kLaserHold = 5s, kLaserGone = 5400ms, kLaserFade = 400ms, kPointLife = 1s;

float seconds_since(Instant then, Instant now) {
    return now > then ? static_cast<float>(std::chrono::duration_cast<Seconds>(now - then).count()) : 0.0f;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

std::uint8_t plane_value(float coverage, float alpha) {
    return static_cast<std::uint8_t>(std::clamp(coverage * alpha * 255.0f, 0.0f, 255.0f));
}

// Rounds half away from zero, as std::round does.
std::uint32_t channel(float v) { return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

struct Box {
    std::int64_t left, top, right, bottom;
};

Box segment_box(const Segment& s) {
    const float pad = s.outer + 1.0f;
    return {static_cast<std::int64_t>(std::floor(std::min(s.x0, s.x1) - pad)),
            static_cast<std::int64_t>(std::floor(std::min(s.y0, s.y1) - pad)),
            static_cast<std::int64_t>(std::ceil(std::max(s.x0, s.x1) + pad)),
            static_cast<std::int64_t>(std::ceil(std::max(s.y0, s.y1) + pad))};
}

}  // namespace

std::vector<std::uint32_t> pack(std::span<const session::command::AnnotationPoint> points) {
    std::vector<std::uint32_t> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(pack(p));
    return out;
}

void Annotations::apply(AnnotationMode mode, std::uint8_t screen, std::uint32_t stroke,
                        std::span<const std::uint32_t> points, Instant now) {
    switch (mode) {
        case AnnotationMode::Clear:
        case AnnotationMode::Off:
            if (!strokes_.empty()) ++pen_version_;
            if (trail_) ++laser_version_;
            strokes_.clear();
            pen_time_.reset();
            trail_.reset();
            return;
        case AnnotationMode::Pen: {
            if (points.empty()) return;
            if (strokes_.empty() || strokes_.back().id != stroke || strokes_.back().screen != screen) {
                if (strokes_.size() >= kMaxStrokes) strokes_.erase(strokes_.begin());
                strokes_.push_back(Stroke{{}, stroke, screen});
            }
            auto& s = strokes_.back().points;
            for (std::uint32_t p : points) {
                if (s.size() >= kMaxStrokePoints) break;
                s.push_back(p);
            }
            pen_time_ = now;
            ++pen_version_;
            return;
        }
        case AnnotationMode::Laser: {
            if (points.empty()) return;
            if (!trail_ || laser_screen_ != screen) {
                trail_.emplace();
                laser_screen_ = screen;
            }
            laser_time_ = now;
            for (std::uint32_t p : points) {
                if (!trail_->empty() && trail_->back().point == p)
                    trail_->back().time = now;
                else
                    trail_->push_back({p, now});
            }
            while (trail_->size() > kMaxTrail) trail_->pop_front();
            ++laser_version_;
            return;
        }
    }
}

void Annotations::expire(Instant now) {
    if (pen_time_ && now >= *pen_time_ + kPenGone) {
        strokes_.clear();
        pen_time_.reset();
        ++pen_version_;
    }
    if (!trail_) return;
    if (now >= laser_time_ + kLaserGone) {
        trail_.reset();
        ++laser_version_;
        return;
    }
    while (trail_->size() >= 2 && trail_->front().time + kPointLife <= now) {
        trail_->pop_front();
        ++laser_version_;
    }
}

std::vector<std::uint8_t> Annotations::screens(std::uint8_t layer) const {
    std::vector<std::uint8_t> out;
    if (layer == kLaserLayer) {
        if (trail_) out.push_back(laser_screen_);
        return out;
    }
    for (const auto& s : strokes_) out.push_back(s.screen);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool Annotations::fading(std::uint8_t layer, Instant now) const {
    if (layer == kPenLayer) return pen_time_ && now >= *pen_time_ + kPenHold;
    if (!trail_) return false;
    return now >= laser_time_ + kLaserHold || (trail_->size() >= 2 && trail_->front().time + kPointLife > now);
}

std::optional<Drawing> Annotations::render(std::uint8_t layer, std::uint8_t screen, std::uint32_t width,
                                           std::uint32_t height, Instant now) const {
    if (width == 0 || height == 0) return std::nullopt;
    const float s = std::max(static_cast<float>(std::min(width, height)) / 1080.0f, 0.6f);
    const float sx = static_cast<float>(width - 1) / 65535.0f, sy = static_cast<float>(height - 1) / 65535.0f;
    auto px = [&](std::uint32_t p) { return static_cast<float>(p & 0xFFFF) * sx; };
    auto py = [&](std::uint32_t p) { return static_cast<float>(p >> 16) * sy; };
    auto line = [&](std::uint32_t a, std::uint32_t b, float core, float outer, float alpha) {
        return Segment{px(a), py(a), px(b), py(b), core, outer, alpha};
    };

    std::vector<Segment> segments;
    float f = 0;
    if (layer == kPenLayer) {
        if (!pen_time_) return std::nullopt;
        const float e = seconds_since(*pen_time_, now);
        f = e <= 8.0f ? 1.0f : clamp01(1.0f - (e - 8.0f));
        for (const auto& stroke : strokes_) {
            if (stroke.screen != screen) continue;
            for (std::size_t i = 0; i < stroke.points.size(); ++i)
                segments.push_back(line(stroke.points[i == 0 ? 0 : i - 1], stroke.points[i], 4 * s, 6 * s, 1));
        }
        auto d = rasterise(segments, width, height, 228, 24, 40, f);
        return d;
    }
    if (!trail_ || laser_screen_ != screen || trail_->empty()) return std::nullopt;
    const float e = seconds_since(laser_time_, now);
    f = e <= 5.0f ? 1.0f : clamp01(1.0f - (e - 5.0f) / static_cast<float>(Seconds(kLaserFade).count()));
    const auto& t = *trail_;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        const float g = clamp01(1.0f - seconds_since(t[i].time, now));
        if (g > 0) segments.push_back(line(t[i - 1].point, t[i].point, (3.5f * g + 1.5f) * s, (4.5f * g + 2.5f) * s, 0.8f * g));
    }
    segments.push_back(line(t.back().point, t.back().point, 7 * s, 9.5f * s, 1));
    return rasterise(segments, width, height, 255, 48, 32, f);
}

std::optional<Drawing> rasterise(std::span<const Segment> segments, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t red, std::uint8_t green, std::uint8_t blue, float fade) {
    if (fade <= 0 || segments.empty()) return std::nullopt;
    const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
    auto clip = [&](Box b) {
        return Box{std::clamp<std::int64_t>(b.left, 0, w), std::clamp<std::int64_t>(b.top, 0, h),
                   std::clamp<std::int64_t>(b.right, 0, w), std::clamp<std::int64_t>(b.bottom, 0, h)};
    };
    Box canvas = segment_box(segments.front());
    for (const auto& s : segments) {
        const Box b = segment_box(s);
        canvas = {std::min(canvas.left, b.left), std::min(canvas.top, b.top), std::max(canvas.right, b.right),
                  std::max(canvas.bottom, b.bottom)};
    }
    canvas = clip(canvas);
    if (canvas.left >= canvas.right || canvas.top >= canvas.bottom) return std::nullopt;
    const auto cw = static_cast<std::size_t>(canvas.right - canvas.left);
    const auto ch = static_cast<std::size_t>(canvas.bottom - canvas.top);
    std::vector<std::uint8_t> core(cw * ch), outer(cw * ch);

    for (const auto& s : segments) {
        Box b = segment_box(s);
        b = {std::max(b.left, canvas.left), std::max(b.top, canvas.top), std::min(b.right, canvas.right),
             std::min(b.bottom, canvas.bottom)};
        const float dx = s.x1 - s.x0, dy = s.y1 - s.y0, len2 = dx * dx + dy * dy;
        for (std::int64_t row = b.top; row < b.bottom; ++row) {
            for (std::int64_t col = b.left; col < b.right; ++col) {
                const float cx = static_cast<float>(col) + 0.5f, cy = static_cast<float>(row) + 0.5f;
                const float t = len2 == 0 ? 0.0f : std::clamp(((cx - s.x0) * dx + (cy - s.y0) * dy) / len2, 0.0f, 1.0f);
                const float ex = cx - (s.x0 + t * dx), ey = cy - (s.y0 + t * dy);
                const float dist = std::sqrt(ex * ex + ey * ey);
                const auto i = static_cast<std::size_t>(row - canvas.top) * cw + static_cast<std::size_t>(col - canvas.left);
                core[i] = std::max(core[i], plane_value(clamp01(s.core - dist + 0.5f), s.alpha));
                outer[i] = std::max(outer[i], plane_value(clamp01(s.outer - dist + 0.5f), s.alpha));
            }
        }
    }

    Drawing d;
    d.left = static_cast<std::int32_t>(canvas.left);
    d.top = static_cast<std::int32_t>(canvas.top);
    d.width = static_cast<std::int32_t>(cw);
    d.height = static_cast<std::int32_t>(ch);
    d.pixels.assign(cw * ch, 0);
    bool any = false;
    for (std::size_t i = 0; i < d.pixels.size(); ++i) {
        const float k = static_cast<float>(core[i]) / 255.0f, o = static_cast<float>(outer[i]) / 255.0f;
        const float rim = (1.0f - k) * o;
        const float a = (k + rim) * fade;
        if (a <= 0) continue;
        any = true;
        const std::uint32_t A = std::min<std::uint32_t>(channel(a * 255.0f), 255);
        auto c = [&](std::uint8_t v) { return channel((static_cast<float>(v) * k + 255.0f * rim) * fade); };
        d.pixels[i] = A << 24 | c(red) << 16 | c(green) << 8 | c(blue);
    }
    if (!any) return std::nullopt;
    return d;
}

void write_points_field(json::Writer& writer, std::span<const session::command::AnnotationPoint> points) {
    writer.key("points");
    writer.begin_array();
    for (const auto& p : points) {
        writer.begin_array();
        writer.unsigned_integer(p.x);
        writer.unsigned_integer(p.y);
        writer.end_array();
    }
    writer.end_array();
}

void write_screen_field(json::Writer& writer, std::uint8_t screen) {
    writer.key("screen");
    writer.unsigned_integer(screen);
}

std::vector<std::uint8_t> error_message(std::string_view text) {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string(text);
    w.key("on");
    w.boolean(false);
    w.key("type");
    w.string("annotateResult");
    w.end_object();
    std::vector<std::uint8_t> out;
    out.reserve(w.str().size() + 1);
    out.push_back(session::kMessagePacket);
    out.insert(out.end(), w.str().begin(), w.str().end());
    return out;
}

}  // namespace velmora::annotate
