#pragma once
// Branch 9 of the main loop: keeps the PC's sound capture running while
// somebody listens and the session allows it, forwards each valid packet to
// the listening watchers and the primary Viewer's sound queue without ever
// waiting on them, and tells the primary Viewer when sound stops or comes
// back.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/session/host/media_pump.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr std::uint32_t kSoundTakeMs = 200;
inline constexpr auto kSoundRetry = std::chrono::seconds(2);
// The demand is a thread-safe watched value; the pump looks at it this often while it waits.
inline constexpr auto kSoundDemandPoll = std::chrono::milliseconds(10);
inline constexpr std::string_view kSoundCaptureFailed = "The remote PC's sound could not be captured: ";

struct SoundPumpInputs {
    std::shared_ptr<HostDesktop> desktop;
    const SessionAccess* access = nullptr;
    const Clock* clock = nullptr;
    std::shared_ptr<const Signal<bool>> demand;
    AudioListeners* listeners = nullptr;
    async::Sender<SoundItem> sound_queue;
    async::Sender<Packet> viewer_queue;
    PumpTimer* timer = nullptr;
};

// Ends only when a notice cannot be made into a packet.
asio::awaitable<Status> pump_sound(SoundPumpInputs in);

// Branch 9 on the session's record and the machine's timers.
asio::awaitable<Status> run_sound_pump(HostSession& s);

}  // namespace velmora::session::host
