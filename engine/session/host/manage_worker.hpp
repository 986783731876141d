#pragma once
// The management worker: the technicians' "manage" requests, which the
// receive loops queue on ManageQueue, run up to four at a time instead of one
// after the other, so that a slow listing or command run holds up neither the
// others nor the rest of the session. Each is gated like the other requests
// (pause, control), checked, recorded, carried out by the PC side and
// answered with one "manageResult".

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <string_view>

#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr std::size_t kManageJobLimit = 4;
inline constexpr std::string_view kManageNotAvailable = "Manage is not available in this session";
inline constexpr std::string_view kNoScriptKey = "This Host cannot check library scripts";

// Branch 4: runs for the whole session; ends only with the error of a reply
// that cannot be built or sent. Jobs still running when it is cancelled are
// dropped at their current wait and get no reply.
asio::awaitable<Status> serve_manage_requests(HostSession& s);

}  // namespace velmora::session::host
