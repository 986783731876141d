#pragma once
// The frame queue between a Viewer session's task and the window that pulls its frames: a few
// frames at most, stale deltas dropped, deltas refused after a loss until a key frame comes, and
// the newest layout frame remembered for a window that takes the stream over. Shared by the
// session record, the session task and every waiting pull; its lock is taken alone or under the
// sessions lock, never the other way round.
//
// (Also called the session's video queue or `ViewerVideo`.)

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "desktop/session/wake_list.hpp"

namespace velmora::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;

struct QueuedFrame {
    std::vector<std::uint8_t> bytes;  // as the Host sent it, header included
    SteadyTime arrival{};
    std::uint64_t frame_number = 0;
    bool is_screen_frame = false;
    std::uint8_t screen = 0;
};

inline constexpr std::size_t kLayoutFrameSize = 39;

struct LayoutCopy {
    std::array<std::uint8_t, kLayoutFrameSize> bytes{};
    std::uint64_t frame_number = 0;
    bool is_screen_frame = false;
    std::uint8_t screen = 0;
};

struct FrameQueueState {
    std::deque<QueuedFrame> pending;  // oldest first
    std::optional<LayoutCopy> layout_copy;
    std::optional<SteadyTime> last_key_frame_request;  // the session task's
    std::optional<SteadyTime> last_feedback;           // the session task's
    std::uint64_t last_number = 0;
    std::optional<SteadyTime> last_arrival;
    std::uint64_t prev_number = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t generation = 0;
    std::uint32_t frames_received = 0;  // saturates
    std::uint32_t frames_dropped = 0;   // wraps
    // The page's own figures, from its feedback.
    std::uint32_t rendered = 0;
    std::uint32_t dropped = 0;
    std::uint32_t decode_queue = 0;
    bool awaiting_key_frame = false;
    bool key_frame_wanted = false;
};

class FrameQueue {
public:
    // Runs `f` on the state under the queue's lock; wakes no one.
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }
    WakeList& waiters() { return waiters_; }

private:
    std::mutex mutex_;
    FrameQueueState state_;
    WakeList waiters_;
};

enum class FrameClass : std::uint8_t { plain, short_frame, layout, invalid, key, delta };

namespace video {

// Which class a frame falls in, tested in this order: no "KZ4H" header; a header of at most 26
// bytes; a layout marker; a header with a bad version, flags or size; key; delta.
FrameClass classify_frame(std::span<const std::uint8_t> frame);

// Adds one received frame. `continuity` absent: the queue finds gaps from the frame numbers
// (the session's own stream); present: true when frames were lost before this one.
void queue_frame(FrameQueue& queue, QueuedFrame frame, std::optional<bool> continuity);

// Under the lock: drops every queued frame with the binary header that is not a layout frame,
// counts them as dropped, and asks for a key frame.
void prune_video_queue(FrameQueueState& state);

// Under the lock: keeps only the layout frames, in order; answers how many went.
std::size_t keep_layout_frames(FrameQueueState& state);

// For a new window: a new generation, the deltas pruned, the remembered layout frame first when
// none is queued, and every waiting pull woken.
void reset_for_window(FrameQueue& queue, SteadyTime now = std::chrono::steady_clock::now());

}  // namespace video

}  // namespace velmora::desktop
