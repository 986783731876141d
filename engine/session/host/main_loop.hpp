#pragma once
// The body of a live session: eleven long-running branches on the session's
// one task, the first to finish ending the session with its result. The
// others are then cancelled in index order and finish nothing they were
// doing: no reply, no audit, no queue send (see async.hpp).

#include <array>
#include <functional>
#include <string_view>

#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr std::size_t kBranches = 11;

enum class BranchIndex : std::size_t {
    stop = 0,
    primary_viewer = 1,
    media_pump = 2,
    requests = 3,
    management = 4,
    local_chat = 5,
    watcher_admission = 6,
    recording_start = 7,
    recording_progress = 8,
    sound_pump = 9,
    clipboard_watch = 10,
};

using Branch = std::function<asio::awaitable<Status>(HostSession&)>;

// The branches by index. An empty entry waits for the end of the session.
struct MainLoopBranches {
    std::array<Branch, kBranches> branches;
    Branch& operator[](BranchIndex i) { return branches[static_cast<std::size_t>(i)]; }
};

// Every branch: the stop signal, the primary Viewer, the media pump, the request and management
// workers, the local chat, the watcher admission, the recording start deadline and watchdog, the
// sound pump and the clipboard watch.
MainLoopBranches default_branches();

// Runs the branches until the first finishes: success when the stop signal
// fired or a branch ended without error, otherwise that branch's error.
asio::awaitable<Status> run_main_loop(HostSession& s, const MainLoopBranches& branches);

// Queues a packet on a requester's reply link: a watcher's is only offered
// (loss is success); the primary Viewer's waits for room ("Viewer
// disconnected" once its writer has gone).
asio::awaitable<Status> send_to_viewer(const RequestContext& context, Packet& packet);

// {type "audioStatus", available, message} as a packet, the message cleaned as an audit text.
Result<Packet> send_audio_status(bool available, std::string_view message);

// Branch 5: texts written at the PC go to the watchers and the primary
// Viewer. A text that breaks the chat rules is dropped, as the person at the
// PC cannot be refused; the session goes on.
asio::awaitable<Status> forward_local_chat(HostSession& s);

// Waits until cancelled.
asio::awaitable<Status> wait_for_end(HostSession& s);

}  // namespace velmora::session::host
