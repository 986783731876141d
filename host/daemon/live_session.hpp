#pragma once
// The per-session record of one running support session, seen from both of
// its sides: the main loop keeps a `LiveSession` and shares its
// `SessionControl` with the session task, the watcher tasks and the status
// pipes. The control's flags and counts are atomics; each list, queue and
// text has its own lock, held only for a copy or an exchange and never across
// a wait, and never two at once.
//
// Beside the control the session has its desktop slot (the running session's
// desktop, filled once its workers are up, emptied before they stop) and its
// input hold, the engine's pause state: true while a local prompt is open, so
// the technician's input does not reach a PC whose person is answering a
// question.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/chat/hub.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/watch.hpp"
#include "engine/security/grant.hpp"
#include "engine/session/host/async.hpp"
#include "engine/session/host/prompt_hold.hpp"
#include "engine/session/host_desktop.hpp"
#include "host/daemon/host_status.hpp"

namespace velmora::daemon {

inline constexpr std::size_t kWatcherQueue = 4;
inline constexpr std::size_t kServerIdQueue = 8;
inline constexpr std::size_t kMaxActivity = 6;
inline constexpr std::size_t kMaxParticipants = 8;

using InputHold = session::host::PauseState;
// The running session's desktop; empty before its workers are up and after its engine returned.
using DesktopSlot = Guarded<std::shared_ptr<session::HostDesktop>>;

// One of the session's participants as the server lists them.
struct Participant {
    std::string id;    // at most 64 characters
    std::string name;  // cleaned, at most 80 characters
    bool primary = false;
    bool controlling = false;
    friend bool operator==(const Participant&, const Participant&) = default;
};

// What the main loop shares with the live session's task and its watcher tasks.
struct SessionControl {
    async::CancellationToken cancel;
    std::atomic<bool> stopped_by_host{false};
    // Empty: no reason was given.
    Guarded<std::string> stop_reason;
    // Set once the person at the PC agreed, or consent was carried over or not needed.
    std::atomic<bool> consented{false};
    // Set once the session's engine has ended: the session runs no more, though its teardown
    // (the last events to the server, the workers) may still take a while. `wake` tells the
    // main loop, which then publishes the end at once.
    std::atomic<bool> over{false};
    std::shared_ptr<async::Notify> wake;
    // Colleagues admitted and not yet reported gone.
    std::atomic<std::uint64_t> watcher_count{0};
    // Local prompts open at this moment; the input hold falls when it returns to 0.
    std::atomic<std::uint64_t> open_prompts{0};
    // Watcher request ids already handled in this session.
    Guarded<std::unordered_set<std::string>> watcher_ids;
    // The engine's watcher-grant queue, and its queue of server ids of watchers to end.
    Guarded<std::optional<async::Sender<security::Grant>>> watcher_queue;
    Guarded<std::optional<async::Sender<std::string>>> server_ids;
    Guarded<std::vector<Participant>> participants;
    std::shared_ptr<ActivityList> activity = std::make_shared<ActivityList>();
    std::shared_ptr<chat::Hub> chat;
};

using session::host::lower_count;

// A copy of a queue's sending end, taken under its lock; none when the queue is not open.
template <class T>
std::optional<async::Sender<T>> copy_sender(Guarded<std::optional<async::Sender<T>>>& queue) {
    return *queue.lock();
}
inline std::shared_ptr<session::HostDesktop> current_desktop(DesktopSlot& slot) { return *slot.lock(); }

// The stop of a session by a person at the PC: the reason replaced, the stopped-by-Host flag set,
// then the session's token cancelled.
void end_session_locally(SessionControl& control, std::string reason);
// The stop of a session whose Windows sign-in is gone: the reason replaced and the token
// cancelled, without the flag (the session may still be resumed or handed over).
void end_session_target_lost(SessionControl& control, std::string reason);

// Before a local prompt during a session: waits at most 15 s to take the hold, raises it and the
// open-prompt count, then has the session's worker let go of every key and button it holds
// down for the technician (at most 3 s). The hold and the count stay raised when the release
// fails; only a time-out of the first wait leaves them as they were.
struct HoldLimits {
    std::chrono::steady_clock::duration take = std::chrono::seconds(15);
    std::chrono::steady_clock::duration release = std::chrono::seconds(3);
};
inline constexpr std::string_view kHoldTimedOut = "The technician's input could not be held in time";
inline constexpr std::string_view kReleaseTimedOut = "The session's worker did not let go of the input in time";
boost::asio::awaitable<Status> release_worker_input(SessionControl& control, InputHold& hold,
                                                    session::HostDesktop& desktop, HoldLimits limits = {});
// After the prompt: one open prompt less; the hold falls once none is open.
boost::asio::awaitable<void> end_input_hold(SessionControl& control, InputHold& hold);

// One prompt's use of the hold: once its release got past the wait for the hold, the hold is
// ended on every path out of the scope, so a refused or failed prompt never leaves the
// technician's input held for the rest of the session.
class InputHoldScope {
public:
    InputHoldScope(boost::asio::any_io_executor ex, std::shared_ptr<SessionControl> control,
                   std::shared_ptr<InputHold> hold)
        : ex_(std::move(ex)), control_(std::move(control)), hold_(std::move(hold)) {}
    InputHoldScope(const InputHoldScope&) = delete;
    InputHoldScope& operator=(const InputHoldScope&) = delete;
    ~InputHoldScope();
    // release_worker_input, remembering whether it raised the hold.
    boost::asio::awaitable<Status> release(session::HostDesktop& desktop, HoldLimits limits = {});
    // Ends a raised hold now (and not again at the end of the scope).
    boost::asio::awaitable<void> end();

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<SessionControl> control_;
    std::shared_ptr<InputHold> hold_;
    bool raised_ = false;
};

}  // namespace velmora::daemon
