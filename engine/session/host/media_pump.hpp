#pragma once
// The producer of everything visual a Host session sends: for each streamed
// screen it decides when the next capture is due, asks the PC side for an
// encoded capture built to the stream's rate controller, and turns each
// result into frames for the primary Viewer's writer, frames for the
// watchers and the media notices. It never ends successfully; its error
// ends the session.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/core/clock.hpp"
#include "engine/session/desktop_availability.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr auto kFormatWait = std::chrono::milliseconds(400);
inline constexpr auto kFormatPoll = std::chrono::milliseconds(10);
inline constexpr auto kIdlePoll = std::chrono::milliseconds(100);
inline constexpr auto kUnavailableHoldOff = std::chrono::milliseconds(100);
inline constexpr auto kPassInterval = std::chrono::milliseconds(50);
inline constexpr auto kEmptyCaptureRetry = std::chrono::milliseconds(10);
inline constexpr auto kPeriodicKeyframe = std::chrono::seconds(10);

// How the pump waits for its next pass: until a monotonic instant of the
// session's clock.
class PumpTimer {
public:
    virtual ~PumpTimer() = default;
    virtual asio::awaitable<void> wait_until(Instant deadline) = 0;
};

// The machine's timers, the instant read on `clock`.
std::unique_ptr<PumpTimer> steady_pump_timer(const asio::any_io_executor& ex, const Clock& clock);

struct MediaPumpInputs {
    std::shared_ptr<HostDesktop> desktop;
    const SessionAccess* access = nullptr;
    const Clock* clock = nullptr;
    Guarded<VideoState>* video = nullptr;
    async::Sender<Packet> viewer_queue;
    async::Sender<VideoItem> video_queue;
    Watchers* watchers = nullptr;
    PumpTimer* timer = nullptr;
    SessionObserver* sessions = nullptr;  // names why the desktop is unavailable; "unknown" without
};

// Runs until an error: "Session inactive", "Permission denied", "Video state
// poisoned", a closed queue, or a capture error other than an unavailable desktop.
asio::awaitable<Status> media_pump(MediaPumpInputs in);

// Branch 2 of the main loop, on the session's record and the machine's timers.
asio::awaitable<Status> run_media_pump(HostSession& s);

}  // namespace velmora::session::host
