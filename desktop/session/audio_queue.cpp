#include "desktop/session/audio_queue.hpp"

namespace velmora::desktop::audio {

void queue_sound(AudioQueue& queue, QueuedSound sound) {
    queue.with_entries([&](std::deque<QueuedSound>& entries) {
        if (entries.size() >= kQueuedSoundLimit) entries.pop_front();
        entries.push_back(std::move(sound));
    });
    queue.waiters().wake_one();
}

}  // namespace velmora::desktop::audio
