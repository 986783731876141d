#pragma once
// Where session windows and the session box go: sizes, positions and the box's saved corner,
// worked out from the monitors the shell reports. Nothing here touches a window; the shell
// only applies what these functions answer. Positions and monitor rectangles are physical
// pixels; sizes requested by the page are logical pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/session/viewer_session.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// One monitor: its whole extent, the part left free by panels, and its scale factor.
struct MonitorInfo {
    ScreenRect geometry;
    ScreenRect work_area;
    double scale = 1;
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct Position {
    int x = 0, y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

namespace popout {

// A window placement the page remembered.
struct Saved {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool maximized = false;
};

// The size the page asks for a new window (logical pixels), and where it last was.
struct Placement {
    double width = 0, height = 0;
    std::optional<Saved> saved;
};

// Reads the `placement` argument (object, or an array of two or three values); a fault gives
// the JSON reader's own message.
Result<Placement> read_placement(const json::Value& value);
// Reads the `details` argument ({name, reason?, hostId?}) as given.
Result<Details> read_details(const json::Value& value);
// The details a pop-out keeps: control characters dropped, cut to their limits and trimmed; an
// empty name becomes "Live session".
Details clean_details(const Details& details);

inline constexpr double kMinWidth = 560, kMinHeight = 400;

struct LogicalSize {
    double width = 0, height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// The inner size of a new window: the request (1280 × 800 for a size that is no positive
// number) shrunk, keeping its shape, into 0.9 of the main window's monitor (1152 × 720 when
// that is unknown), then grown to the smallest size.
LogicalSize inner_size(double width, double height, const std::optional<MonitorInfo>& main_monitor);

// Whether a saved placement is restored: its size is plausible and it sits on one of the
// monitors well enough to be grabbed there.
bool restores_saved(const Saved& saved, const std::vector<MonitorInfo>& monitors);

// The position that centres a window of this outer size on the monitor.
Position centred(const ScreenRect& monitor, int outer_width, int outer_height);

// Drops control characters, keeps the first `limit` characters, trims white space.
std::string clean_text(std::string_view text, std::size_t limit);

// "<name> – Velmora".
std::string popout_title(const Details& details);
// "<name> – Screen <n+1> – Velmora", the name as given.
std::string screen_title(const Details& details, std::uint8_t screen);

}  // namespace popout

namespace session_box {

// The box's two forms (logical pixels).
inline constexpr int kCompactWidth = 336, kCompactHeight = 44;
inline constexpr int kExpandedMinWidth = 360, kExpandedMinHeight = 440;
inline constexpr int kExpandedWidth = 400, kExpandedHeight = 600;

// The box's corner that stays put: the right edge's x when `right`, else the left edge's; the
// bottom edge's y when `bottom`, else the top edge's. Physical pixels.
struct Anchor {
    bool right = false, bottom = false;
    std::int32_t x = 0, y = 0;
    friend bool operator==(const Anchor&, const Anchor&) = default;
};

// Where a box of w × h goes for the anchor: the first work area that holds the anchor point,
// the box kept inside it (at its left or top edge when it is larger).
std::optional<Position> position_in_monitors(const Anchor& anchor, int w, int h,
                                             const std::vector<ScreenRect>& work_areas);

// The anchor of a box at (px, py) of w × h: the corner nearest the work area's edges.
Anchor anchor_of(const ScreenRect& work_area, Position p, int w, int h);

// 16 logical pixels in from the work area's top-right corner.
Anchor default_anchor(const ScreenRect& work_area, double scale);

// (x, y) moved so that a w × h box lies inside the work area.
Position clamp_into(const ScreenRect& work_area, Position p, int w, int h);

// Whether a box whose inner size is w × h logical pixels has drifted from its form's size.
bool needs_refit(bool compact, double w, double h);

// The title filter: control, zero-width and direction characters dropped, 120 characters kept.
std::string clean_title(std::string_view text);

// "session-box.json": compact, with "right", "bottom", "x", "y" in this order.
std::string placement_to_json(const Anchor& anchor);
// The file's text read leniently; none for anything the format does not allow.
std::optional<Anchor> read_placement_file(std::string_view text);

}  // namespace session_box

}  // namespace velmora::desktop
