#pragma once
// The video state of one Host session: which of the PC's screens are streamed
// to the primary viewer, one stream with its rate controller per streamed
// screen, the Viewer's screen and video choices, the screen layout number and
// its acknowledgements, the cursor shapes already sent, and a short history of
// the frames sent on each link so that feedback reports find their frame.
//
// The session owns one `Guarded<VideoState>`; its receive loops, its watchers'
// connections and its media pump reach the record only through
// `lock_video_state`, each for one short operation. Times are passed in, so
// the operations are pure apart from the record itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/rate/rate_controller.hpp"
#include "engine/session/keyed_hash.hpp"
#include "engine/session/link_id.hpp"

namespace velmora::session {

using Instant = rate::Instant;

inline constexpr std::size_t kSentPacketRing = 256;

// A screen side as a stream's rate controller takes it: fewer than 3 pixels count as 2.
constexpr std::uint32_t controller_side(std::int64_t side) noexcept {
    return side < 3 ? 2u : static_cast<std::uint32_t>(side);
}

// The cursor last sent on a stream.
struct SentCursor {
    std::string shape{};
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool visible = false;
    friend bool operator==(const SentCursor&, const SentCursor&) = default;
};

// The encoder in use on a stream, as "videoStats" reports it.
struct EncoderInfo {
    std::string name{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hardware = false;
    bool gpu = false;
    friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

// The permit of a stream's capture gate: free or taken, never waited on. Not
// the standard semaphore, whose refused try spins and yields the processor
// before it answers: the writer that gives the permit back runs on the
// session's thread too, so that yield only held it up, by whole time slices on
// a busy machine, and the next frame a frame interval late with it.
class SlotPermit {
public:
    bool try_acquire() noexcept { return !taken_.exchange(true, std::memory_order_acquire); }
    void release() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// Handed to the capture side with each capture request of a stream: the one
// permit that keeps a single capture of the stream in flight.
struct CaptureSlot {
    SlotPermit permit;
};

struct StreamState {
    StreamState(std::size_t screen, rate::RateController rate, Instant now);

    std::size_t screen;  // index into VideoState::screens
    rate::RateController rate;
    bool keyframe_needed = true;
    bool frame_now = true;
    std::optional<std::uint32_t> pending_layout;  // still to be announced with a layout marker
    std::optional<SentCursor> last_cursor;
    std::optional<EncoderInfo> encoder_info;
    Instant stats_since;
    Instant next_frame_at;
    Instant rate_check_at;
    std::uint64_t interval_bytes = 0;
    std::uint32_t interval_frames = 0;
    std::shared_ptr<CaptureSlot> capture_slot;
};

// One frame sent on a link. `sequence` is the frame id that the link's writer
// gave it from its own counter; the Viewer quotes it as `frame` in feedback.
struct SentPacket {
    LinkId link{};
    std::uint64_t sequence = 0;
    bool has_screen = false;
    std::uint8_t screen = 0;
    Instant sent_at{};
};

// What `packet_delay` found of a frame.
struct PacketDelay {
    bool has_screen = false;
    std::uint8_t screen = 0;
    // Time since it was sent less the Viewer's holding time; none when the Viewer held it longer.
    std::optional<std::chrono::nanoseconds> delay;
};

class VideoState {
public:
    // One stream, for screen 0, sized by the first screen (320 x 240 without
    // screens); it starts with `frame_now` set and no key frame asked for.
    VideoState(std::vector<desktop::Screen> screens, Instant now);

    std::vector<desktop::Screen> screens;
    std::vector<StreamState> streams;     // the first is the primary stream
    std::deque<SentPacket> sent_packets;  // oldest first, at most 256
    std::uint64_t packets_logged = 0;
    std::uint64_t bytes_logged = 0;
    Instant created_at;
    std::uint32_t layout_generation = 0;
    std::map<std::uint8_t, std::uint32_t> layouts_seen;
    std::uint32_t primary_layout_seen = 0;
    bool layout_acks = false;
    bool screens_chosen = false;
    bool multi_screen = false;
    bool no_screen_viewed = false;
    std::optional<VideoQuality> quality;
    std::uint32_t max_fps = 0;
    bool cursor = false;
    bool paused = false;
    bool h264 = false;
    bool format_chosen = false;
    KeyedSet<std::string> sent_cursor_shapes;

    // Enters one frame sent on `link`; the oldest entry goes once 256 are held.
    void log_packet(LinkId link, std::uint64_t sequence, bool has_screen, std::uint8_t screen, Instant sent_at,
                    std::uint64_t size);

    // The oldest entry of `link` with this sequence, and its delay by `now`;
    // nothing when the ring holds no such frame. Entries of other links never
    // match, although their writers count with the same numbers.
    std::optional<PacketDelay> packet_delay(LinkId link, std::uint64_t sequence, std::uint32_t held_ms,
                                            Instant now) const;

    // A layout change: the next layout number, skipping 0 when it wraps.
    std::uint32_t advance_layout() noexcept;

    // A `layoutSeen`; an acknowledgement of a future number only switches acknowledgements on.
    void note_layout_seen(std::uint32_t layout, std::optional<std::uint8_t> screen);

    // A `viewScreens`: streams for the listed screens (reused when already
    // streamed in multi-screen mode), never none while there was one.
    void view_screens(std::span<const std::uint8_t> indexes, Instant now);

    // A `selectScreen`: moves the primary stream; the new layout number when
    // something changed.
    std::optional<std::uint32_t> select_screen(std::uint64_t index);

    // A `videoConfig`.
    void apply_video_config(VideoQuality quality, std::uint32_t max_fps, bool cursor, bool paused);

    // A `videoFormat` (true: H.264).
    void set_h264(bool on);

    // A new stream of screen `index` with the session's current choices.
    StreamState make_stream(std::size_t index, Instant now) const;
};

// The video state locked for one operation; "Video state poisoned" once a
// holder failed while holding it.
Result<Guarded<VideoState>::Lock> lock_video_state(Guarded<VideoState>& state);

}  // namespace velmora::session
