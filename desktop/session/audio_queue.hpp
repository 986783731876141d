#pragma once
// The sound queue between a Viewer session's task and the window that plays its sound: at most
// the 16 newest packets, each with the time it arrived, taken all at once by the pull.
//
// (Also called the session's sound queue or `ViewerAudio`.)

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "desktop/session/wake_list.hpp"

namespace velmora::desktop {

struct QueuedSound {
    std::vector<std::uint8_t> bytes;  // one sound packet as received, header included
    std::chrono::steady_clock::time_point arrival{};
};

inline constexpr std::size_t kQueuedSoundLimit = 16;

class AudioQueue {
public:
    template <class F>
    decltype(auto) with_entries(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(entries_);
    }
    WakeList& waiters() { return waiters_; }

private:
    std::mutex mutex_;
    std::deque<QueuedSound> entries_;  // oldest first
    WakeList waiters_;
};

namespace audio {

// The session task's append: the oldest entry goes first when the queue is full, then one
// waiter is woken.
void queue_sound(AudioQueue& queue, QueuedSound sound);

}  // namespace audio

}  // namespace velmora::desktop
