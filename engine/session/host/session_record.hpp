#pragma once
// The shared state of one running Host session, created by the start before
// the main loop runs and dropped when the run returns: its queues, flags,
// lists and locks, and the context each requester's requests travel with.
// Every branch of the main loop borrows the record for the whole session;
// nothing of it outlives the run. Plain locks are held for one short step and
// never across a wait; the pause lock and the annotation lock are the two
// asynchronous ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/core/guarded.hpp"
#include "engine/direct/path.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "engine/session/access.hpp"
#include "engine/session/command.hpp"
#include "engine/session/features.hpp"
#include "engine/session/held_input.hpp"
#include "engine/session/host/async.hpp"
#include "engine/session/host/audit.hpp"
#include "engine/session/host/video_item.hpp"
#include "engine/session/host_desktop.hpp"
#include "engine/session/participants.hpp"
#include "engine/session/video_state.hpp"
#include "engine/session/watchers.hpp"
#include "engine/transport/environment.hpp"
#include "engine/transport/keys.hpp"
#include "engine/transport/noise_channel.hpp"
#include "engine/transport/relay_stream.hpp"

namespace velmora::session::host {

// The capability record of a session or a watcher: the tool mask and the 23 feature flags.
using HostCapabilities = HostFeatures;

inline constexpr std::size_t kRequestQueue = 64, kManageQueue = 8, kViewerQueue = 16, kVideoQueue = 4,
                             kSoundQueue = 8;
inline constexpr std::uint64_t kAccessLifetime = 7200;  // seconds

// The time limits of a session; tests shorten them, programs keep these.
struct HostTimeouts {
    std::chrono::milliseconds handshake{150000};
    std::chrono::milliseconds start_ack{15000};
    std::chrono::milliseconds audit_reply{10000};
    std::chrono::milliseconds annotation_off_audit{3000};
    std::chrono::milliseconds watcher_connect{30000};  // a watcher's relay connection
};

// Where one requester's replies, messages and audit events go.
struct RequestContext {
    std::string id;    // participant id
    std::string name;  // display name
    SessionAccess access;
    AuditSink audit;
    async::Sender<Packet> reply;     // ViewerQueue for the primary Viewer, the reply queue of a watcher
    async::Sender<Packet> messages;  // the requester's message queue; broadcasts skip it
    std::shared_ptr<std::atomic<bool>> controlling;
    bool from_watcher = false;
    LinkId link = kPrimaryLink;  // the requester's watcher link, which broadcasts skip
};

// One Viewer request for the request worker.
struct ViewerRequest {
    Command command;
    RequestContext context;
};

// One management job for the management worker.
struct ManageJob {
    RequestContext context;
    std::string request_id;
    manage::Request request;
};

// The recording bookkeeping: the last progress time, the counters at the
// start, the last reported byte count, whether progress is reported and
// whether a stall was declared.
struct RecordingState {
    std::optional<std::chrono::steady_clock::time_point> last_progress;
    std::uint64_t frames_at_start = 0;
    std::uint64_t bytes_at_start = 0;
    std::uint64_t last_bytes = 0;
    bool reports_progress = false;
    bool stalled = false;
};

// The primary Viewer's pointing and drawing: its rate budget and whether the
// annotation was announced and a failure to show it reported.
struct AnnotationState {
    double tokens = 60.0;
    std::optional<std::chrono::steady_clock::time_point> last_refill;
    bool announced = false;
    bool error_reported = false;
};

// What the main loop's management worker needs besides its queue.
struct ManagementContext {
    std::string tenant_id;
    std::optional<std::string> script_key;
    bool can_manage = false;
};

struct HostSession {
    HostSession(const asio::any_io_executor& ex, std::vector<desktop::Screen> screens, const Clock& clock);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    asio::any_io_executor executor;
    const Clock* clock;
    HostTimeouts timeouts;

    // The PC side and the caller's inputs.
    std::shared_ptr<HostDesktop> desktop;
    std::string server;
    const security::Grant* grant = nullptr;  // borrowed for the run
    transport::Headers relay_headers;        // reused by watcher connections
    transport::Environment relay_env;        // the same, with the session's handshake limit
    std::shared_ptr<const transport::StaticKeyPair> host_key;
    std::shared_ptr<PauseState> pause;
    async::Sender<json::Value> events;
    AuditSink audit;
    std::optional<CancelToken> cancel;
    std::optional<async::Receiver<std::string>> local_chat;
    std::optional<async::Receiver<security::Grant>> watcher_grants;
    std::optional<async::Receiver<std::string>> watcher_ends;

    // Access and recording.
    RecordingGate recording_active = std::make_shared<std::atomic<bool>>(false);
    Guarded<RecordingState> recording;
    SessionAccess access;
    std::uint64_t input_screen = 0;
    bool access_refused = false;  // the primary Viewer's loop ended on an access refusal

    // The primary Viewer's channel and path.
    std::optional<transport::NoiseChannel> cipher;
    std::unique_ptr<direct::PathSink> sink;
    std::unique_ptr<direct::PathStream> stream;
    std::optional<direct::PathSwitch> path_switch;
    std::optional<direct::OneShotSender<std::vector<std::string>>> direct_offer;
    std::optional<direct::OneShotReceiver<std::vector<std::string>>> direct_offer_receiver;

    // What the session offers.
    HostCapabilities capabilities;
    bool clipboard_watch = false;
    std::atomic<bool> viewer_wrote_clipboard{false};

    // Queues.
    async::Sender<Packet> viewer_queue;
    async::Receiver<Packet> viewer_queue_receiver;
    async::Sender<VideoItem> video_queue;
    async::Receiver<VideoItem> video_queue_receiver;
    async::Sender<ViewerRequest> requests;
    async::Receiver<ViewerRequest> requests_receiver;
    async::Sender<ManageJob> manage_jobs;
    async::Receiver<ManageJob> manage_jobs_receiver;
    async::Sender<SoundItem> sound_queue;
    async::Receiver<SoundItem> sound_queue_receiver;

    // The primary Viewer and everyone else.
    std::shared_ptr<std::atomic<bool>> controlling = std::make_shared<std::atomic<bool>>(true);
    std::string primary_name;
    RequestContext primary_context;
    Participants participants;
    HeldInputList held_input;
    HeldInputRecord primary_held;
    Guarded<std::optional<std::string>> privacy_owner;
    AsyncLocked<AnnotationState> annotation;
    Guarded<VideoState> video;
    Watchers watchers;
    AudioListeners listeners;
    std::shared_ptr<Signal<bool>> primary_sound = std::make_shared<Signal<bool>>(false);  // the demand reads it
    AudioDemand audio;
    Guarded<std::optional<std::string>> controller_id;
    ManagementContext management;
};


}  // namespace velmora::session::host
