#pragma once
// The links of the colleagues who watch a Host session, and the links that
// may hear the PC's sound. Packets, frames and sound are fanned out to them
// by offering each link's bounded queue its item (a frame is copied once and
// shared by all watchers' items, as it may be large): nothing here ever waits,
// so a slow link loses items instead of delaying the capture, the encoder or
// the other links.
//
// Each list sits behind its own lock, taken for one operation and never while
// another of these locks is held; on a poisoned lock an operation does nothing
// and answers its neutral value.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/rate/rate_controller.hpp"
#include "engine/session/link_id.hpp"
#include "engine/core/channel.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/signal.hpp"

namespace velmora::session {

struct VideoItem {
    std::shared_ptr<const std::vector<std::uint8_t>> frame{};  // one encoded frame, never null
    rate::Instant captured_at{};
};

struct SoundItem {
    std::vector<std::uint8_t> packet{};  // one sound packet
    rate::Instant captured_at{};
};

struct WatcherLink {
    LinkId id{};
    async::Sender<VideoItem> video{};
    async::Sender<Packet> messages{};     // Host messages for this watcher
    std::shared_ptr<void> handle{};     // the session engine's own, dropped with the link
    bool waiting_for_keyframe = false;  // a frame was lost: only a start point may follow
    std::optional<rate::Instant> last_keyframe_request{};
};

class Watchers {
public:
    // Appends the link; on a poisoned list the link is dropped, closing its queues.
    void add(WatcherLink link);
    std::size_t count();
    bool is_empty();

    // Offers a copy of the packet to every watcher but `except`. A full queue
    // loses the copy; a closed one removes its link (the excepted link is left
    // as it is).
    void broadcast(std::span<const std::uint8_t> packet, std::optional<LinkId> except = std::nullopt);

    // Offers an encoded frame to every watcher's video queue. A link that lost
    // a frame gets nothing until a start point; true when a key frame should
    // be made for such a link (asked at most once a second per link, and only
    // while its queue is at least half free).
    bool send_video_frame(std::span<const std::uint8_t> frame, rate::Instant captured_at, rate::Instant now);

    Guarded<std::vector<WatcherLink>>& guarded() noexcept { return links_; }

private:
    Guarded<std::vector<WatcherLink>> links_;
};

struct AudioListener {
    LinkId id{};
    std::optional<async::Sender<SoundItem>> sound{};   // absent while the link takes no sound
    std::shared_ptr<const Signal<bool>> sound_on{};  // this technician has sound switched on
};

class AudioListeners {
public:
    // On a poisoned list the listener is dropped.
    void add(AudioListener listener);
    void remove(LinkId id);
    // Offers a copy of the packet to every listener with a sound queue and
    // its sound on; a full or closed queue loses the copy.
    void send(std::span<const std::uint8_t> packet, rate::Instant captured_at);

    Guarded<std::vector<AudioListener>>& guarded() noexcept { return listeners_; }

private:
    Guarded<std::vector<AudioListener>> listeners_;
};

// Whether the PC's sound must be captured, and what decides it.
struct AudioDemand {
    std::shared_ptr<Signal<bool>> primary_sound_on = std::make_shared<Signal<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> listeners_on = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<Signal<bool>> capture = std::make_shared<Signal<bool>>(false);  // the sound capture waits on it
};

// Recomputes the demand (the primary viewer's sound on, or any other listener
// with sound on) and publishes it, also when it did not change, so that
// everything waiting on it wakes.
void update_audio_demand(const AudioDemand& demand);

}  // namespace velmora::session
