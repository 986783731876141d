#pragma once
// What the Host tells a Viewer about the picture beside the video frames: the
// screen list and which screens are shown, the cursor's position and shape,
// a statistics summary of each stream about once a second, and whether the
// PC's desktop can be captured at all.
//
// Each notice is a JSON value (members sorted by name when written) that the
// media pump queues and sends in packet form (`json_packet`). The rules that
// decide whether a notice is due read and update the per-session video state
// they report from; the pump holds the video-state lock around each call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/cursor/shape.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/json/value.hpp"
#include "engine/session/desktop_availability.hpp"
#include "engine/session/video_state.hpp"

namespace velmora::session {

// ---- screens

// {type "screens", screens, selected} and, when given, `layout`: the form
// watchers get, and (with the layout) the form after a selection.
json::Value screens_notice(std::span<const desktop::Screen> screens, std::uint64_t selected,
                           std::optional<std::uint32_t> layout = std::nullopt);

// {type "screens", screens, selected, viewing, layout}: several-screen viewing.
json::Value multi_screens_notice(std::span<const desktop::Screen> screens, std::uint64_t selected,
                                 std::span<const std::size_t> viewing, std::uint32_t layout);

// After a `selectScreen` of an existing screen while several-screen viewing is
// off: the notice with the requested index and the layout number the selection
// produced (`changed`), or the current one when it changed nothing; none
// unless the Viewer acknowledges layouts.
std::optional<json::Value> send_screens_message(const VideoState& state, std::uint64_t selected,
                                                std::optional<std::uint32_t> changed);

// The media pump's notice once the session's screen list was renewed (the
// pump has replaced `state.screens` and dropped the streams of screens that
// are gone). Several-screen viewing: the first viewed screen (0 when none),
// the viewed screens in stream order and the layout number. Otherwise the primary stream falls back to screen 0 when its screen
// is gone, and its rate controller takes the screen's size (each side at
// least 2).
json::Value renewed_screens_notice(VideoState& state);

// ---- cursor

inline constexpr std::size_t kSentCursorShapeLimit = 64;

// Whether a cursor picture as the capture reports it may be sent: each side 1
// to 96, the hot spot inside, and exactly width × height × 4 bytes of RGBA.
bool is_sendable_cursor(const cursor::Shape& shape) noexcept;

// {type "cursorShape", id, width, height, hotspotX, hotspotY, rgba (base64)}
json::Value cursor_shape_notice(std::string_view id, const cursor::Shape& shape);

// The shape notice when this picture is sendable and its key was not sent in
// this session yet; the key is then entered in `state.sent_cursor_shapes`,
// which is emptied first once it holds 64 keys.
std::optional<json::Value> due_cursor_shape_notice(VideoState& state, const cursor::Shape& shape);

// {type "cursor", x, y, visible, shape} and `screen` when given.
json::Value cursor_notice(const SentCursor& cursor, std::optional<std::size_t> screen = std::nullopt);

// The cursor notice for stream `stream` when what the capture reported differs
// from the stream's last cursor (or none was sent); the report becomes the
// last cursor. Carries the stream's screen while several-screen viewing is on.
std::optional<json::Value> due_cursor_notice(VideoState& state, std::size_t stream, const SentCursor& reported);

// ---- statistics

// One statistics interval of a stream and what its controller and encoder say.
struct VideoStatsSample {
    std::chrono::nanoseconds interval{};
    std::uint32_t frames = 0;
    std::uint64_t bytes = 0;
    double target_bitrate = 0;                // bits per second
    std::uint32_t max_fps = 0;                // of the controller's current step
    std::uint32_t scale = 0;                  // percent, of the controller's current step
    std::optional<double> round_trip_ms{};    // the controller's smoothed feedback delay
    bool h264 = false;
    const EncoderInfo* encoder = nullptr;     // none yet
    std::optional<std::size_t> screen{};      // while several-screen viewing is on
};

// {type "videoStats", fps, kbps, targetKbps, maxFps, scale, rttMs, codec,
// encoder, hardware, gpu, width, height} and `screen` when given. `fps` and
// `kbps` are rounded and written as floats ("30.0"), null when not finite;
// `rttMs` is null without a valid estimate.
json::Value video_stats_notice(const VideoStatsSample& sample);

// The statistics notice of stream `stream` once its interval has lasted at
// least a second by `now`; the interval then restarts at `now` with no frames
// and no bytes.
std::optional<json::Value> due_video_stats_notice(VideoState& state, std::size_t stream, Instant now);

// ---- desktop availability

// {type "desktopUnavailable", reason, message}
json::Value desktop_unavailable_notice(const DesktopUnavailableReason& reason);
// {type "desktopAvailable"}
json::Value desktop_available_notice();

// The media pump's memory of what it told about the desktop: each change is
// told once.
class DesktopAvailability {
public:
    // Capture failed because the desktop cannot be captured: the notice with
    // the reason the sessions give, unless it was told already.
    std::optional<json::Value> capture_unavailable(SessionObserver& sessions);
    // Capture works: "desktopAvailable" once after an unavailable notice.
    std::optional<json::Value> capture_works();

    bool unavailable() const noexcept { return told_unavailable_; }

private:
    bool told_unavailable_ = false;
};

}  // namespace velmora::session
