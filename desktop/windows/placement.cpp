#include "desktop/windows/placement.hpp"

#include <algorithm>
#include <cmath>

#include "engine/core/utf8.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop {

namespace popout {

// The argument forms, read by the system's one JSON reader.
constexpr auto json_schema(std::type_identity<Saved>) {
    return json::record<Saved>("struct Saved", json::field("x", &Saved::x), json::field("y", &Saved::y),
                               json::field("width", &Saved::width), json::field("height", &Saved::height),
                               json::field("maximized", &Saved::maximized, json::kDefault));
}
constexpr auto json_schema(std::type_identity<Placement>) {
    return json::record<Placement>("struct Placement", json::field("width", &Placement::width),
                                   json::field("height", &Placement::height),
                                   json::field("saved", &Placement::saved, json::kDefault));
}

namespace {

struct DetailsArg {
    std::string name;
    std::string reason;
    std::optional<std::string> hostId;
};
constexpr auto json_schema(std::type_identity<DetailsArg>) {
    return json::record<DetailsArg>("struct Details", json::field("name", &DetailsArg::name),
                                    json::field("reason", &DetailsArg::reason, json::kDefault),
                                    json::field("hostId", &DetailsArg::hostId, json::kDefault));
}

constexpr std::size_t kNameLimit = 80, kReasonLimit = 500, kHostIdLimit = 64;

// The fill of the main window's monitor, and the area and size used when something is unknown.
constexpr double kMonitorShare = 0.9;
constexpr double kNoMonitorWidth = 1152, kNoMonitorHeight = 720;
constexpr double kDefaultWidth = 1280, kDefaultHeight = 800;
constexpr std::uint32_t kSavedMinWidth = 320, kSavedMinHeight = 240, kSavedMax = 16384;
constexpr long long kGrabWidth = 120, kGrabStrip = 40, kGrabDepth = 20;

long long overlap(long long a0, long long a1, long long b0, long long b1) {
    return std::max(0LL, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

Result<Placement> read_placement(const json::Value& value) { return json::read<Placement>(json::to_text(value)); }

Result<Details> read_details(const json::Value& value) {
    auto arg = json::read<DetailsArg>(json::to_text(value));
    if (!arg) return fail(arg.error());
    return Details{std::move(arg->name), std::move(arg->reason), std::move(arg->hostId)};
}

Details clean_details(const Details& details) {
    Details d;
    d.name = clean_text(details.name, kNameLimit);
    if (d.name.empty()) d.name = "Live session";
    d.reason = clean_text(details.reason, kReasonLimit);
    if (details.host_id) d.host_id = clean_text(*details.host_id, kHostIdLimit);
    return d;
}

LogicalSize inner_size(double width, double height, const std::optional<MonitorInfo>& main_monitor) {
    double area_w = kNoMonitorWidth, area_h = kNoMonitorHeight;
    if (main_monitor && main_monitor->scale > 0) {
        area_w = main_monitor->geometry.width / main_monitor->scale * kMonitorShare;
        area_h = main_monitor->geometry.height / main_monitor->scale * kMonitorShare;
    }
    const double w = std::isfinite(width) && width > 0 ? width : kDefaultWidth;
    const double h = std::isfinite(height) && height > 0 ? height : kDefaultHeight;
    const double factor = std::min({1.0, area_w / w, area_h / h});
    return {std::max(w * factor, kMinWidth), std::max(h * factor, kMinHeight)};
}

bool restores_saved(const Saved& s, const std::vector<MonitorInfo>& monitors) {
    if (s.width < kSavedMinWidth || s.width > kSavedMax || s.height < kSavedMinHeight || s.height > kSavedMax) {
        return false;
    }
    return std::any_of(monitors.begin(), monitors.end(), [&](const MonitorInfo& m) {
        const ScreenRect& g = m.geometry;
        return overlap(s.x, 1LL * s.x + s.width, g.x, 1LL * g.x + g.width) >= kGrabWidth &&
               overlap(s.y, 1LL * s.y + kGrabStrip, g.y, 1LL * g.y + g.height) >= kGrabDepth;
    });
}

Position centred(const ScreenRect& monitor, int outer_width, int outer_height) {
    return {monitor.x + std::max(0, (monitor.width - outer_width) / 2),
            monitor.y + std::max(0, (monitor.height - outer_height) / 2)};
}

std::string clean_text(std::string_view text, std::size_t limit) {
    return std::string(utf8::trim_white_space(utf8::without_controls(text, limit)));
}

std::string popout_title(const Details& details) { return details.name + " \u2013 Velmora"; }

std::string screen_title(const Details& details, std::uint8_t screen) {
    return details.name + " \u2013 Screen " + std::to_string(screen + 1) + " \u2013 Velmora";
}

}  // namespace popout

namespace session_box {

constexpr auto json_schema(std::type_identity<Anchor>) {
    return json::record<Anchor>("struct Anchor", json::field("right", &Anchor::right),
                                json::field("bottom", &Anchor::bottom), json::field("x", &Anchor::x),
                                json::field("y", &Anchor::y));
}

namespace {

constexpr int kDefaultMargin = 16;
constexpr std::size_t kTitleLimit = 120;
constexpr std::size_t kFileLimit = 4096;
// How far a box may drift from its form's size before it is refitted (logical pixels).
constexpr double kSlack = 2;

bool within(long long lo, long long v, long long hi, bool closed_above) {
    return closed_above ? (lo < v && v <= hi) : (lo <= v && v < hi);
}

int clamp_edge(long long v, long long lo, long long span, long long size) {
    return static_cast<int>(std::clamp(v, lo, std::max(lo, lo + span - size)));
}

}  // namespace

std::optional<Position> position_in_monitors(const Anchor& a, int w, int h, const std::vector<ScreenRect>& work_areas) {
    for (const ScreenRect& r : work_areas) {
        if (!within(r.x, a.x, 1LL * r.x + r.width, a.right) || !within(r.y, a.y, 1LL * r.y + r.height, a.bottom)) {
            continue;
        }
        const long long x0 = 1LL * a.x - (a.right ? w : 0), y0 = 1LL * a.y - (a.bottom ? h : 0);
        return Position{clamp_edge(x0, r.x, r.width, w), clamp_edge(y0, r.y, r.height, h)};
    }
    return std::nullopt;
}

Anchor anchor_of(const ScreenRect& r, Position p, int w, int h) {
    Anchor a;
    a.right = 2LL * p.x + w > 2LL * r.x + r.width;
    a.bottom = 2LL * p.y + h > 2LL * r.y + r.height;
    a.x = a.right ? p.x + w : p.x;
    a.y = a.bottom ? p.y + h : p.y;
    return a;
}

Anchor default_anchor(const ScreenRect& r, double scale) {
    const int m = static_cast<int>(scale * kDefaultMargin);
    return Anchor{true, false, r.x + r.width - m, r.y + m};
}

Position clamp_into(const ScreenRect& r, Position p, int w, int h) {
    return {clamp_edge(p.x, r.x, r.width, w), clamp_edge(p.y, r.y, r.height, h)};
}

bool needs_refit(bool compact, double w, double h) {
    // Measured against the size the form was given: a box at its own size is left alone.
    if (compact) return std::abs(w - kCompactWidth) > kSlack || std::abs(h - kCompactHeight) > kSlack;
    return w + kSlack < kExpandedMinWidth || h + kSlack < kExpandedMinHeight;
}

std::string clean_title(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size() && kept < kTitleLimit;) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        const bool dropped = utf8::is_control(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                             (c >= 0x2060 && c <= 0x2069) || c == 0x061C || c == 0xFEFF;
        if (dropped) continue;
        utf8::append(out, text.substr(start, at - start), c);
        ++kept;
    }
    return out;
}

std::string placement_to_json(const Anchor& anchor) { return json::to_text(anchor); }

std::optional<Anchor> read_placement_file(std::string_view text) {
    if (text.size() >= kFileLimit) return std::nullopt;
    auto anchor = json::from_text<Anchor>(text);
    if (!anchor) return std::nullopt;
    return *anchor;
}

}  // namespace session_box

}  // namespace velmora::desktop
