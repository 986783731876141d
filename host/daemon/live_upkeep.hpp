#pragma once
// The check of the live session on every heartbeat answer: stopped when
// remote access was paused or switched off or the policy changed (by the
// Host), when the Windows sign-in it serves is gone, or when the server no
// longer lists it; and the colleagues who ask to watch it, each request
// handled once for the life of the session, each watcher the server dropped
// sent to the session to be ended.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kMissingWatcherGrant = "Missing watcher grant";

struct UpkeepSteps {
    // Whether the session's Windows target still holds.
    std::function<Status(const security::WindowsTarget&)> check_target;
    // Starts the admission task of one watcher request with its verification's result.
    std::function<void(Daemon&, std::string watcher_id, Result<security::Grant> verified)> start_watcher;
};

// The first eight participants of a session entry's "participants" list; a missing member or
// one of another type reads as an empty text or false.
std::vector<Participant> read_participants(const json::Value& entry);

// The upkeep of the live session (held in `d.session`) for one answer's "sessions" list.
void keep_live_session(Daemon& d, const json::Value& sessions, const UpkeepSteps& steps);

}  // namespace velmora::daemon
