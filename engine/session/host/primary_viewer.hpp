#pragma once
// The primary Viewer's connection: its receive loop and gate, the writer that
// encrypts the session's packets for it and puts them on the path, and the
// acceptor that may move the path off the relay. When the Viewer goes while
// colleagues watch, the session is handed to them instead of ending, and the
// Viewer's queues are kept drained so that nobody who feeds them stalls.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "engine/session/host/media_pump.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

// A sound packet older than this is dropped rather than sent late.
inline constexpr auto kSoundFreshness = std::chrono::milliseconds(300);
// After a hand-over, how often the drain looks whether anybody is left.
inline constexpr auto kDrainRecheck = std::chrono::milliseconds(500);
inline constexpr std::string_view kSuccessorUnnamed = "a colleague";

// Where a link writer takes its next packet from.
enum class WriterSource : std::uint8_t { sound, pending, video, control };

// Sound always first; after a control message a waiting video packet goes
// next, and after a video packet the next control message, so neither starves
// the other.
std::array<WriterSource, 4> writer_order(bool last_was_control);

// Whether a sound packet captured at `captured_at` may still be sent at `now`.
bool sound_is_fresh(Instant captured_at, Instant now);

// The writer's own state: the packets of the frame being sent, which source
// the last packet came from, and the frame ids given out so far.
struct WriterState {
    std::deque<Packet> pending;
    bool last_was_control = false;
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> timeline_key;  // the frame whose packets are pending, when recorded
};

// Takes up one frame: the next frame id, an entry in the video state's
// packet log (when one is given) and the frame's packets as the pending list
// (kind 4 with the screen byte on a multi-screen session, kind 1 otherwise).
// "Video state poisoned" and "Frame too large" are its errors.
Status take_frame(WriterState& state, std::span<const std::uint8_t> frame, bool multi_screen, std::uint8_t screen,
                  Instant captured_at, Guarded<VideoState>* video, LinkId link);

// Encrypts one packet and writes it to the sink, waiting until it is flushed.
asio::awaitable<Status> send_sealed(transport::NoiseChannel& cipher, direct::PathSink& sink,
                                    std::span<const std::uint8_t> packet);

// What the primary Viewer's writer reads and writes, all borrowed.
struct WriterInputs {
    async::Receiver<Packet>* control = nullptr;  // ViewerQueue
    async::Receiver<VideoItem>* video = nullptr;
    async::Receiver<SoundItem>* sound = nullptr;  // none when the session takes no sound
    std::shared_ptr<const Signal<bool>> sound_on;
    transport::NoiseChannel* cipher = nullptr;
    direct::PathSink* sink = nullptr;
    Guarded<VideoState>* video_state = nullptr;  // none: frames are not logged
    const Clock* clock = nullptr;
    LinkId link = kPrimaryLink;
};

WriterInputs primary_writer_inputs(HostSession& s);

// Sends until ViewerQueue has closed (success) or encryption, the sink, the
// video state or a frame fails (that error). A frame's capture permit goes
// back as soon as the frame is split into packets.
asio::awaitable<Status> primary_writer(WriterInputs in);

// The receive loop, the writer and the direct-path acceptor, then the leaving
// steps: the running phase's result, or success once the colleagues who took
// the session over have all left. The drain's re-check waits on `timer`.
asio::awaitable<Status> run_primary_viewer_on(HostSession& s, PumpTimer& timer);

// The same on the machine's timers: branch 1 of the main loop.
asio::awaitable<Status> run_primary_viewer(HostSession& s);

}  // namespace velmora::session::host
