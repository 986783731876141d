/*
 * Builds the JSON notices about screens, cursor, statistics and the desktop, and decides when some
 * of them are due. Plain builders start from `host_message` and fill in members. The deciding
 * functions for cursor, statistics and desktop return nothing when there is nothing new to tell;
 * otherwise they record what they tell (last cursor, sent shape keys, interval start, told flag),
 * and that record keeps the next call quiet. It changes when the notice is built, not when it is
 * delivered, so a caller that drops a returned notice loses it.
 */
#include "engine/session/media_notices.hpp"

#include <cmath>
#include <limits>

#include "engine/core/base64.hpp"
#include "engine/session/host_messages.hpp"

namespace velmora::session {
namespace {

// A rounded rate as a JSON float, null when it is not finite.
json::Value rounded_rate(double rate) {
    const double r = std::round(rate);
    // JSON has no infinity or NaN, so a rate taken over a zero interval ends as null here.
    return std::isfinite(r) ? json::Value(r) : json::Value();
}

// The target in bits per second as whole kilobits: negative counts as 0, past
// u32 as its largest value.
std::uint32_t target_kbps(double bits_per_second) {
    if (!(bits_per_second > 0)) return 0;  // also NaN
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // The clamp precedes the cast because converting a double beyond the integer's range is
    // undefined. The division is on integers and rounds down: 2,500,999 bit/s gives 2500, and the
    // clamped maximum gives 4,294,967.
    return static_cast<std::uint32_t>(bits_per_second >= kMax ? kMax : bits_per_second) / 1000;
}

// Whole seconds times 1000 plus whole milliseconds of the delay taken as a
// duration (to the nearest nanosecond); null when it cannot be one.
json::Value round_trip(std::optional<double> ms) {
    if (!ms) return {};
    const double seconds = *ms / 1000;
    constexpr double kLongest = 18446744073709551616.0;  // 2^64 s
    // 2^64 itself is excluded, since it would not fit the unsigned 64-bit cast further down.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLongest) return {};
    double whole = std::floor(seconds);
    double nanos = std::round((seconds - whole) * 1e9);
    // Rounding can fill up the second: 1999.9999999 ms leaves 999,999,999.9 ns, which rounds to
    // 1e9. The carry keeps `nanos` below one second and so `millis` within 0 to 999.
    if (nanos >= 1e9) {
        whole += 1;
        nanos = 0;
    }
    if (whole >= kLongest) return {};
    const auto secs = static_cast<std::uint64_t>(whole);
    // Part milliseconds are cut, not rounded: 12.9 ms is 12,900,000 ns and gives 12.
    const std::uint64_t millis = static_cast<std::uint64_t>(nanos) / 1'000'000;
    constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();
    // The limit is tested by division first because `secs * 1000 + millis` could wrap; a longer
    // delay yields the largest u64.
    return secs > (kMaxMs - millis) / 1000 ? kMaxMs : secs * 1000 + millis;
}

}  // namespace

// ---- screens

json::Value screens_notice(std::span<const desktop::Screen> screens, std::uint64_t selected,
                           std::optional<std::uint32_t> layout) {
    json::Value v = host_message("screens");
    v["screens"] = screens_value(screens);
    v["selected"] = selected;
    if (layout) v["layout"] = *layout;
    return v;
}

json::Value multi_screens_notice(std::span<const desktop::Screen> screens, std::uint64_t selected,
                                 std::span<const std::size_t> viewing, std::uint32_t layout) {
    json::Value v = screens_notice(screens, selected, layout);
    json::Array viewed;
    viewed.reserve(viewing.size());
    for (std::size_t screen : viewing) viewed.emplace_back(screen);
    v["viewing"] = std::move(viewed);
    return v;
}

std::optional<json::Value> send_screens_message(const VideoState& state, std::uint64_t selected,
                                                std::optional<std::uint32_t> changed) {
    if (!state.layout_acks) return std::nullopt;
    return screens_notice(state.screens, selected, changed.value_or(state.layout_generation));
}

json::Value renewed_screens_notice(VideoState& state) {
    if (state.multi_screen) {
        // A choice of no screen keeps one stream alive, but none is viewed.
        std::vector<std::size_t> viewing;
        if (!state.no_screen_viewed) {
            viewing.reserve(state.streams.size());
            for (const StreamState& stream : state.streams) viewing.push_back(stream.screen);
        }
        // `viewing` is empty when no screen is viewed and also when there are no streams, and
        // `front()` needs an element.
        const std::size_t selected = viewing.empty() ? 0 : viewing.front();
        return multi_screens_notice(state.screens, selected, viewing, state.layout_generation);
    }
    std::size_t selected = 0;
    if (!state.streams.empty()) {
        StreamState& primary = state.streams.front();
        // The fallback is stored in the stream, not just in the notice, so later calls see the
        // screen that was announced. With two screens left, a primary stream on index 2 moves to
        // 0.
        if (primary.screen >= state.screens.size()) primary.screen = 0;
        selected = primary.screen;
        // With an empty screen list even index 0 does not exist; the rate controller then keeps
        // the frame size it had.
        if (selected < state.screens.size()) {
            const desktop::Screen& screen = state.screens[selected];
            primary.rate.set_frame_size(controller_side(screen.width), controller_side(screen.height));
        }
    }
    return screens_notice(state.screens, selected, state.layout_generation);
}

// ---- cursor

bool is_sendable_cursor(const cursor::Shape& image) noexcept {
    const std::uint32_t w = image.width, h = image.height;
    if (w < 1 || w > cursor::kMaxShapeSide || h < 1 || h > cursor::kMaxShapeSide) return false;
    if (image.hotspot_x >= w || image.hotspot_y >= h) return false;
    // Both sides are at most 96 by now, so the product cannot overflow. A 32 × 32 picture needs
    // exactly 4096 bytes.
    return image.rgba.size() == std::size_t{w} * h * 4;
}

// Does not check the picture; `due_cursor_shape_notice` does that beforehand. Base64 turns 3 bytes
// into 4 characters, so the largest picture, 36,864 bytes, becomes 49,152 characters.
json::Value cursor_shape_notice(std::string_view id, const cursor::Shape& image) {
    json::Value v = host_message("cursorShape");
    v["id"] = id;
    v["width"] = image.width;
    v["height"] = image.height;
    v["hotspotX"] = image.hotspot_x;
    v["hotspotY"] = image.hotspot_y;
    v["rgba"] = base64::encode(image.rgba);
    return v;
}

std::optional<json::Value> due_cursor_shape_notice(VideoState& state, const cursor::Shape& image) {
    if (!is_sendable_cursor(image)) return std::nullopt;
    std::string key = cursor::shape_key(image);
    if (state.sent_cursor_shapes.contains(key)) return std::nullopt;
    // Clearing the whole set bounds it without tracking ages; a forgotten shape is sent again when
    // next seen. The 65th distinct shape finds 64 keys, clears them and leaves itself as the
    // single entry.
    if (state.sent_cursor_shapes.size() >= kSentCursorShapeLimit) state.sent_cursor_shapes.clear();
    // Built before the key is moved into the set, as a moved-from string has no dependable
    // contents.
    json::Value notice = cursor_shape_notice(key, image);
    state.sent_cursor_shapes.insert(std::move(key));
    return notice;
}

json::Value cursor_notice(const SentCursor& cursor, std::optional<std::size_t> screen) {
    json::Value v = host_message("cursor");
    v["x"] = static_cast<std::uint16_t>(cursor.x);
    v["y"] = static_cast<std::uint16_t>(cursor.y);
    v["visible"] = cursor.visible;
    v["shape"] = cursor.shape;
    if (screen) v["screen"] = *screen;
    return v;
}

std::optional<json::Value> due_cursor_notice(VideoState& state, std::size_t stream, const SentCursor& reported) {
    if (stream >= state.streams.size()) return std::nullopt;
    StreamState& s = state.streams[stream];
    if (s.last_cursor == reported) return std::nullopt;
    s.last_cursor = reported;
    // The notice names the screen the stream shows, not the stream's position in the list: stream
    // 0 may well show screen 2.
    return cursor_notice(reported, state.multi_screen ? std::optional(s.screen) : std::nullopt);
}

// ---- statistics

json::Value video_stats_notice(const VideoStatsSample& sample) {
    // 45 frames and 750,000 bytes in 1.5 s give 30 fps and 4000 kbps.
    const double seconds = std::chrono::duration<double>(sample.interval).count();
    json::Value v = host_message("videoStats");
    v["fps"] = rounded_rate(sample.frames / seconds);
    v["kbps"] = rounded_rate(static_cast<double>(sample.bytes) * 8 / 1000 / seconds);
    v["targetKbps"] = target_kbps(sample.target_bitrate);
    v["maxFps"] = sample.max_fps;
    v["scale"] = sample.scale;
    v["rttMs"] = round_trip(sample.round_trip_ms);
    v["codec"] = sample.h264 ? "h264" : "jpeg";
    const EncoderInfo none;
    // Without an encoder the members are still written, with the defaults of `EncoderInfo`. `none`
    // is a named local because the reference may bind to it.
    const EncoderInfo& encoder = sample.encoder != nullptr ? *sample.encoder : none;
    v["encoder"] = encoder.name;
    v["hardware"] = encoder.hardware;
    v["gpu"] = encoder.gpu;
    v["width"] = encoder.width;
    v["height"] = encoder.height;
    if (sample.screen) v["screen"] = *sample.screen;
    return v;
}

std::optional<json::Value> due_video_stats_notice(VideoState& state, std::size_t stream, Instant now) {
    if (stream >= state.streams.size()) return std::nullopt;
    StreamState& s = state.streams[stream];
    const auto interval = now - s.stats_since;
    // Too early a call leaves the counters alone, so they keep adding up: a call at 0.6 s does
    // nothing, and one at 1.4 s reports rates over the full 1.4 s.
    if (interval < std::chrono::seconds(1)) return std::nullopt;
    const rate::Step step = s.rate.current_step();
    const VideoStatsSample sample{
        .interval = std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
        .frames = s.interval_frames,
        .bytes = s.interval_bytes,
        .target_bitrate = s.rate.target_bitrate(),
        .max_fps = step.fps,
        .scale = step.scale,
        .round_trip_ms = s.rate.feedback().smoothed_delay_ms(),
        .h264 = state.h264,
        .encoder = s.encoder_info ? &*s.encoder_info : nullptr,
        .screen = state.multi_screen ? std::optional(s.screen) : std::nullopt,
    };
    // The sample borrows a pointer to the stream's encoder info, so it must not outlive this call.
    json::Value notice = video_stats_notice(sample);
    s.interval_frames = 0;
    s.interval_bytes = 0;
    // Restarting at `now`, not at the old start plus one second, keeps a late call from cutting
    // the next interval short.
    s.stats_since = now;
    return notice;
}

// ---- desktop availability

json::Value desktop_unavailable_notice(const DesktopUnavailableReason& reason) {
    json::Value v = host_message("desktopUnavailable");
    v["reason"] = reason.code;
    v["message"] = reason.explanation;
    return v;
}

json::Value desktop_available_notice() { return host_message("desktopAvailable"); }

// The reason is looked up on the first failure alone. If it changes while capture stays down, no
// second notice follows until `capture_works` has cleared the flag.
std::optional<json::Value> DesktopAvailability::capture_unavailable(SessionObserver& sessions) {
    if (told_unavailable_) return std::nullopt;
    told_unavailable_ = true;
    return desktop_unavailable_notice(desktop_unavailable_reason(sessions));
}

// Stays silent if capture worked from the start. Two failures followed by two successes give a
// notice, nothing, a notice, nothing.
std::optional<json::Value> DesktopAvailability::capture_works() {
    if (!told_unavailable_) return std::nullopt;
    told_unavailable_ = false;
    return desktop_available_notice();
}

}  // namespace velmora::session
