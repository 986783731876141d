#pragma once
// Colleagues who join a running session as watchers. The program that runs
// the Host has verified each watcher grant against its policy; the session
// checks it once more against its own grant, keeps at most three watchers at
// a time, runs each one's connection, ends one when the server asks, and
// undoes what a watcher held when it goes: control, held keys, the privacy
// screen, sound and its place among the participants.
//
// A grant that is refused, or that finds the session full, is recorded as
// "session.watcher_refused" and reported to the caller as a host event
// {"type": "watcherRefused", "sessionId", "error"}, so that the caller, which
// only offered the grant, learns that the colleague did not join.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/security/grant.hpp"
#include "engine/session/host/session_record.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {

inline constexpr std::size_t kMaxWatchers = 3;
inline constexpr std::size_t kWatcherAuditQueue = 16;
inline constexpr std::size_t kWatcherNameLimit = 80;
inline constexpr std::string_view kInvalidWatcherGrant = "Invalid watcher grant";
inline constexpr std::string_view kServerEndedWatcher = "The server ended this colleague's session";
inline constexpr std::string_view kSessionFull = "The session cannot take another watcher now";

// What a watcher may do, fixed at its admission.
struct WatcherRole {
    std::string id;    // the watcher grant's sessionId
    std::string name;  // its technicianName, cleaned
    std::uint32_t ceiling = 1;
    bool joined = false;  // the ceiling holds more than View
    HostCapabilities watching;
    HostCapabilities control;
};

// The session's own checks of a watcher grant: it watches this session, asks
// only to view, asks no control the session lacks, names the same tenant,
// Host and Host key, and has not expired. "Invalid watcher grant" otherwise.
Status check_watcher_grant(const security::Grant& watcher, const security::Grant& session, std::uint64_t now);

// Characters below 32 and from 127 to 159 removed, at most 80 characters kept.
std::string watcher_display_name(std::string_view technician_name);

// (the session's current permission bits AND the grant's control) OR View.
std::uint32_t watcher_ceiling(std::uint32_t session_permissions, std::uint32_t control);

// The two capability records of a watcher with this ceiling; `sound` is the
// desktop's sound_available, asked at the admission.
HostCapabilities watcher_control_features(std::uint32_t ceiling, const HostCapabilities& session, bool sound);
HostCapabilities watcher_watching_features(std::uint32_t ceiling, const HostCapabilities& session, bool sound);

// The role a checked grant gives on this session.
WatcherRole watcher_role(const security::Grant& grant, HostSession& s);

// The watcher's audit events go through a queue of their own to the
// session's sink, each detail with the watcher's name in front; runs as a
// task of its own until the queue is closed and empty or the sink is closed.
void start_watcher_audit_forwarder(const asio::any_io_executor& ex, std::string name,
                                   async::Receiver<AuditRequest> queue, AuditSink sink);

// Hands a watcher's request to RequestQueue without waiting. A full queue is
// answered with the command's busy reply on the context's reply link; a
// closed one fails with "The session is closing".
asio::awaitable<Status> forward_watcher_request(Command command, const RequestContext& context, HostSession& s);

// One admitted watcher from its checks to its leaving; `end` is cancelled
// when the server ends it. The result is the reason it ended.
asio::awaitable<Status> run_watcher(security::Grant grant, HostSession& s, CancelToken end, LinkId link);

struct WatcherSetup;
// A watcher's leaving, whatever ended its connection: control released with
// the keys it holds, its held-input record dropped, the privacy screen ended
// if it put it up, its sound switched off, the leave recorded, its place in
// the participants given up (a successor takes over as controller) and the
// new list announced.
asio::awaitable<void> leave_session(const WatcherSetup& setup, HostSession& s);

// Branch 6: takes the watcher grants and ends for the whole session; never
// finishes by itself. When the session drops it, the watchers still running
// are dropped with it, before it returns.
asio::awaitable<Status> admit_watchers(HostSession& s);

}  // namespace velmora::session::host
