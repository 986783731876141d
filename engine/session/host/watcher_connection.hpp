#pragma once
// A watcher's own connection to the session: a relay WebSocket and Noise
// channel of its own, its ready message, its queues and three tasks: the
// receive loop, the writer and the reply forwarder. The watcher shares the
// session's video state, participants, controller and request handling; a
// slow watcher loses frames, sound and notices instead of holding up the Host.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/direct/path.hpp"
#include "engine/session/host/session_record.hpp"
#include "engine/session/host/watcher_admission.hpp"
#include "engine/session/signal.hpp"

namespace velmora::session::host {

inline constexpr std::string_view kWatcherDisconnected = "Watcher disconnected";
inline constexpr std::size_t kWatcherVideoQueue = 8, kWatcherMessageQueue = 32, kWatcherReplyQueue = 64,
                             kWatcherSoundQueue = 8;
inline constexpr auto kWatcherSoundAge = std::chrono::milliseconds(300);
inline constexpr auto kWatcherKeyframePause = std::chrono::seconds(1);

// What the admission lends a watcher's connection.
struct WatcherSetup {
    WatcherRole role;
    std::string relay_session;  // the watcher grant's sessionId
    std::string viewer_key;     // the static key its Noise handshake must present
    LinkId link{};
    std::shared_ptr<std::atomic<bool>> controlling;
    HeldInputRecord held;
    std::shared_ptr<Signal<bool>> sound;
    AuditSink audit;  // the watcher's own, its name put in front of each detail
};

// The watcher's outgoing queues.
struct WatcherQueues {
    WatcherQueues();
    async::Sender<session::VideoItem> video;
    async::Receiver<session::VideoItem> video_receiver;
    async::Sender<Packet> messages;
    async::Receiver<Packet> messages_receiver;
    async::Sender<SoundItem> sound;
    async::Receiver<SoundItem> sound_receiver;
    async::Sender<Packet> replies;
    async::Receiver<Packet> replies_receiver;
};

// Puts a packet into the watcher's message queue, waiting for room;
// "Watcher disconnected" once the writer has gone.
asio::awaitable<Status> put_message(WatcherQueues& queues, Packet packet);

// Writes the queued sound, messages and video to the watcher, sound first
// and messages and video packets in turn; success once the message queue has
// no sender left.
asio::awaitable<Status> write_to_watcher(WatcherQueues& queues, direct::RelayPort& socket,
                                         transport::NoiseChannel& cipher, HostSession& s, LinkId link,
                                         const Signal<bool>& sound_on);

// The receive loop: success on "end" or the end of the stream.
asio::awaitable<Status> watcher_loop(direct::RelayPort& socket, transport::NoiseChannel& cipher,
                                     const WatcherSetup& setup, WatcherQueues& queues, RequestContext& context,
                                     HostSession& s);

// The whole connection; the result of the first of its tasks to end, or of a failed set-up step.
asio::awaitable<Status> run_watcher_connection(const WatcherSetup& setup, HostSession& s);

// The watcher's first message.
json::Value watcher_ready(const WatcherRole& role, std::span<const desktop::Screen> screens, const HostDesktop& desktop);

}  // namespace velmora::session::host
