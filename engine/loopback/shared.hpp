#pragma once
// What the sound thread and the audio requests of the desktop side share:
// a bounded packet queue, one pending status, the time of the last demand,
// the stop and running flags, and a notifier that wakes a waiting request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/guarded.hpp"

namespace velmora::loopback {

using Packet = std::vector<std::uint8_t>;

// 1.28 s of sound; a slow reader loses the oldest, never the newest.
inline constexpr std::size_t kMaxQueuedPackets = 32;
// The thread ends once nobody asked for sound for this long.
inline constexpr std::chrono::seconds kDemandTimeout{5};

struct SoundStatus {
    bool available = false;
    std::string message;
    friend bool operator==(const SoundStatus&, const SoundStatus&) = default;
};

// Wakes one waiter, keeping one wake-up when nobody waits; once closed, wakes
// every waiter, later ones too, so none can miss the end by coming late.
class Notifier {
public:
    void notify_one();
    void close();
    // Whether a wake-up came within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool permit_ = false;
    bool closed_ = false;
};

class SoundShared {
public:
    // `clock` outlives the record; the last demand starts at its creation time.
    explicit SoundShared(const Clock& clock = system_clock());

    // Thread side.
    // Replaces the pending status (an older one is dropped unread).
    void set_status(bool available, std::string message);
    // Appends the packets, keeping the newest kMaxQueuedPackets.
    void push_packets(std::vector<Packet> packets);
    // The stop flag, a poisoned last-demand lock, or kDemandTimeout without demand.
    bool should_stop();
    // Clears the running flag and wakes every waiter; the thread's last act.
    void finish();

    // Request side.
    void demand();
    std::vector<Packet> take_packets();
    std::optional<SoundStatus> take_status();
    bool wait_for(std::chrono::milliseconds timeout) { return notifier_.wait_for(timeout); }
    void request_stop() noexcept { stop_.store(true); }
    bool running() const noexcept { return running_.load(); }

    const Clock& clock() const noexcept { return *clock_; }

private:
    const Clock* clock_;
    Notifier notifier_;
    Guarded<std::deque<Packet>> queue_;
    Guarded<std::optional<SoundStatus>> status_;
    Guarded<std::chrono::steady_clock::time_point> last_demand_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{true};
};

}  // namespace velmora::loopback
