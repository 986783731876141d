#include "engine/session/video_state.hpp"

#include <algorithm>
#include <utility>

#include "engine/session/session_errors.hpp"

namespace velmora::session {
namespace {

constexpr std::uint32_t kDefaultWidth = 320;
constexpr std::uint32_t kDefaultHeight = 240;

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};
Size controller_size(const desktop::Screen& s) { return {controller_side(s.width), controller_side(s.height)}; }

}  // namespace

StreamState::StreamState(std::size_t screen_index, rate::RateController controller, Instant now)
    : screen(screen_index),
      rate(std::move(controller)),
      stats_since(now),
      next_frame_at(now),
      rate_check_at(now),
      capture_slot(std::make_shared<CaptureSlot>()) {}

VideoState::VideoState(std::vector<desktop::Screen> screen_list, Instant now)
    : screens(std::move(screen_list)), created_at(now) {
    const Size size = screens.empty() ? Size{kDefaultWidth, kDefaultHeight} : controller_size(screens.front());
    StreamState& first = streams.emplace_back(0, rate::RateController(size.width, size.height, now), now);
    first.keyframe_needed = false;
}

StreamState VideoState::make_stream(std::size_t index, Instant now) const {
    const Size size = index < screens.size() ? controller_size(screens[index]) : Size{kDefaultWidth, kDefaultHeight};
    StreamState stream(index, rate::RateController(size.width, size.height, now), now);
    if (layout_generation != 0 && layout_acks) stream.pending_layout = layout_generation;
    stream.rate.set_fast_frames(h264);
    if (quality) stream.rate.set_video_config(*quality, max_fps);
    return stream;
}

void VideoState::log_packet(LinkId link, std::uint64_t sequence, bool has_screen, std::uint8_t screen, Instant sent_at,
                            std::uint64_t size) {
    if (sent_packets.size() >= kSentPacketRing) sent_packets.pop_front();
    sent_packets.push_back(SentPacket{link, sequence, has_screen, screen, sent_at});
    ++packets_logged;
    bytes_logged += size;
}

std::optional<PacketDelay> VideoState::packet_delay(LinkId link, std::uint64_t sequence, std::uint32_t held_ms,
                                                    Instant now) const {
    const auto it = std::find_if(sent_packets.begin(), sent_packets.end(),
                                 [&](const SentPacket& p) { return p.link == link && p.sequence == sequence; });
    if (it == sent_packets.end()) return std::nullopt;
    PacketDelay found{it->has_screen, it->screen, std::nullopt};
    const std::chrono::nanoseconds elapsed = now > it->sent_at ? now - it->sent_at : std::chrono::nanoseconds(0);
    const std::chrono::nanoseconds held = std::chrono::milliseconds(held_ms);
    if (held <= elapsed) found.delay = elapsed - held;
    return found;
}

std::uint32_t VideoState::advance_layout() noexcept {
    layout_generation = layout_generation == UINT32_MAX ? 1 : layout_generation + 1;
    return layout_generation;
}

void VideoState::note_layout_seen(std::uint32_t layout, std::optional<std::uint8_t> screen) {
    if (layout <= layout_generation) {
        std::uint32_t& seen = screen ? layouts_seen[*screen] : primary_layout_seen;
        seen = std::max(seen, layout);
    }
    layout_acks = true;
}

void VideoState::view_screens(std::span<const std::uint8_t> indexes, Instant now) {
    const bool earlier_choice_empty = no_screen_viewed;
    std::vector<StreamState> old = std::exchange(streams, {});
    const auto streams_screen = [](std::size_t index) {
        return [index](const StreamState& s) { return s.screen == index; };
    };
    for (const std::uint8_t index : indexes) {
        if (index >= screens.size() || std::ranges::any_of(streams, streams_screen(index))) continue;
        const auto reused = multi_screen ? std::ranges::find_if(old, streams_screen(index)) : old.end();
        if (reused == old.end()) {
            streams.push_back(make_stream(index, now));
            continue;
        }
        StreamState& stream = streams.emplace_back(std::move(*reused));
        old.erase(reused);
        if (earlier_choice_empty) {
            stream.keyframe_needed = true;
            if (!stream.pending_layout && layout_generation != 0 && layout_acks)
                stream.pending_layout = layout_generation;
        }
    }
    multi_screen = true;
    screens_chosen = true;
    no_screen_viewed = streams.empty();
    if (streams.empty() && !old.empty()) streams.push_back(std::move(old.front()));
    for (StreamState& stream : streams) stream.rate.set_screen_count(static_cast<std::uint32_t>(streams.size()));
}

std::optional<std::uint32_t> VideoState::select_screen(std::uint64_t index) {
    if (multi_screen || index >= screens.size() || streams.empty() || streams.front().screen == index)
        return std::nullopt;
    const std::uint32_t layout = advance_layout();
    StreamState& primary = streams.front();
    primary.screen = static_cast<std::size_t>(index);
    primary.keyframe_needed = true;
    primary.frame_now = true;
    primary.pending_layout = layout_acks ? std::optional<std::uint32_t>(layout) : std::nullopt;
    const Size size = controller_size(screens[primary.screen]);
    primary.rate.set_frame_size(size.width, size.height);
    return layout;
}

void VideoState::apply_video_config(VideoQuality new_quality, std::uint32_t new_max_fps, bool new_cursor,
                                    bool new_paused) {
    quality = new_quality;
    max_fps = new_max_fps;
    const bool resumed = paused && !new_paused;
    const bool cursor_on = !cursor && new_cursor;
    for (StreamState& stream : streams) {
        stream.rate.set_video_config(new_quality, new_max_fps);
        if (resumed) stream.keyframe_needed = stream.frame_now = true;
        if (cursor_on) stream.last_cursor.reset();
    }
    if (cursor_on) sent_cursor_shapes.clear();
    cursor = new_cursor;
    paused = new_paused;
}

void VideoState::set_h264(bool on) {
    format_chosen = true;
    if (on == h264) return;
    h264 = on;
    for (StreamState& stream : streams) {
        stream.rate.set_fast_frames(on);
        stream.frame_now = true;
    }
}

Result<Guarded<VideoState>::Lock> lock_video_state(Guarded<VideoState>& state) {
    auto lock = state.lock_sound();
    if (!lock) return std::unexpected(video_state_poisoned());
    return std::move(*lock);
}

}  // namespace velmora::session
