#include "desktop/session/frame_queue.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmora::desktop::video {

namespace {

constexpr std::size_t kShortFrameLimit = 26;
constexpr std::size_t kMaxQueuedDeltas = 8;
constexpr std::size_t kKeptLayouts = 7;

bool has_magic(std::span<const std::uint8_t> f) { return f.size() >= 4 && std::memcmp(f.data(), "KZ4H", 4) == 0; }

std::uint16_t u16_at(std::span<const std::uint8_t> f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

bool header_valid(std::span<const std::uint8_t> f) {
    const std::uint16_t w = u16_at(f, 6), h = u16_at(f, 8);
    return f[4] == 1 && f[5] <= 3 && w >= 2 && w <= 3840 && h >= 2 && h <= 3840;
}

bool is_layout(std::span<const std::uint8_t> f) {
    return f.size() == kLayoutFrameSize && has_magic(f) && header_valid(f) &&
           std::memcmp(f.data() + 10, "KZ4LAYOU", 8) == 0 && std::memcmp(f.data() + 26, "KZ4LAYOUT", 9) == 0;
}

bool is_layout(const QueuedFrame& f) { return is_layout(std::span<const std::uint8_t>(f.bytes)); }

void count_drops(FrameQueueState& s, std::size_t n) {
    // The dropped count wraps, as the Host's own counters do.
    s.frames_dropped = static_cast<std::uint32_t>(s.frames_dropped + n);
}

}  // namespace

FrameClass classify_frame(std::span<const std::uint8_t> frame) {
    if (!has_magic(frame)) return FrameClass::plain;
    if (frame.size() <= kShortFrameLimit) return FrameClass::short_frame;
    if (is_layout(frame)) return FrameClass::layout;
    if (!header_valid(frame)) return FrameClass::invalid;
    return (frame[5] & 1) != 0 ? FrameClass::key : FrameClass::delta;
}

std::size_t keep_layout_frames(FrameQueueState& state) {
    const std::size_t before = state.pending.size();
    std::erase_if(state.pending, [](const QueuedFrame& f) { return !is_layout(f); });
    return before - state.pending.size();
}

void prune_video_queue(FrameQueueState& state) {
    const std::size_t before = state.pending.size();
    std::erase_if(state.pending, [](const QueuedFrame& f) { return has_magic(f.bytes) && !is_layout(f); });
    count_drops(state, before - state.pending.size());
    state.awaiting_key_frame = true;
    state.key_frame_wanted = true;
}

void queue_frame(FrameQueue& queue, QueuedFrame frame, std::optional<bool> continuity) {
    const bool discarded = queue.with_state([&](FrameQueueState& s) {
        const std::uint64_t previous = s.prev_number;
        s.prev_number = frame.frame_number;
        s.last_number = frame.frame_number;
        s.last_arrival = frame.arrival;
        if (s.frames_received != std::numeric_limits<std::uint32_t>::max()) ++s.frames_received;
        s.bytes_received += frame.bytes.size();

        switch (classify_frame(frame.bytes)) {
            case FrameClass::plain: {
                const std::size_t before = s.pending.size();
                std::erase_if(s.pending, [](const QueuedFrame& f) { return !has_magic(f.bytes); });
                count_drops(s, before - s.pending.size());
                s.pending.push_back(std::move(frame));
                return false;
            }
            case FrameClass::short_frame:
            case FrameClass::invalid:
                count_drops(s, 1);
                return true;
            case FrameClass::layout: {
                count_drops(s, keep_layout_frames(s));
                while (s.pending.size() > kKeptLayouts) s.pending.pop_front();
                s.awaiting_key_frame = true;
                LayoutCopy copy;
                std::copy_n(frame.bytes.begin(), kLayoutFrameSize, copy.bytes.begin());
                copy.frame_number = frame.frame_number;
                copy.is_screen_frame = frame.is_screen_frame;
                copy.screen = frame.screen;
                s.layout_copy = copy;
                s.pending.push_back(std::move(frame));
                return false;
            }
            case FrameClass::key:
            case FrameClass::delta:
                break;
        }
        const bool gap = continuity ? *continuity : previous != 0 && frame.frame_number != previous + 1;
        if (gap) s.awaiting_key_frame = true;
        if (classify_frame(frame.bytes) == FrameClass::key) {
            count_drops(s, keep_layout_frames(s));
            s.awaiting_key_frame = false;
            s.key_frame_wanted = false;
            s.pending.push_back(std::move(frame));
            return false;
        }
        if (s.awaiting_key_frame) {
            count_drops(s, 1);
            s.key_frame_wanted = true;
            return false;
        }
        const auto queued = static_cast<std::size_t>(
            std::count_if(s.pending.begin(), s.pending.end(), [](const QueuedFrame& f) { return !is_layout(f); }));
        if (queued >= kMaxQueuedDeltas) {
            count_drops(s, keep_layout_frames(s) + 1);
            s.awaiting_key_frame = true;
            s.key_frame_wanted = true;
            return false;
        }
        s.pending.push_back(std::move(frame));
        return false;
    });
    // A refused short or invalid frame wakes nobody; every other frame does, kept or not.
    if (!discarded) queue.waiters().wake_one();
}

void reset_for_window(FrameQueue& queue, SteadyTime now) {
    queue.with_state([&](FrameQueueState& s) {
        ++s.generation;
        prune_video_queue(s);
        const bool layout_queued = std::any_of(s.pending.begin(), s.pending.end(),
                                               [](const QueuedFrame& f) { return is_layout(f); });
        if (!layout_queued && s.layout_copy) {
            QueuedFrame copy;
            copy.bytes.assign(s.layout_copy->bytes.begin(), s.layout_copy->bytes.end());
            copy.arrival = now;
            copy.frame_number = s.layout_copy->frame_number;
            copy.is_screen_frame = s.layout_copy->is_screen_frame;
            copy.screen = s.layout_copy->screen;
            s.pending.push_front(std::move(copy));
        }
    });
    queue.waiters().wake_all();
}

}  // namespace velmora::desktop::video
