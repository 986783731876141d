#pragma once
// A colleague brought into a live session: a technician asks to join a session another runs, the
// one who runs it invites a colleague to watch it or to take it over, and the invited colleague
// accepts with their Viewer's key and is granted a session of their own to the same Host (a
// watcher's, view only, or a hand-over). Besides, the state of the backup server, which this
// server has none of until a test says so. The technicians are the server's actor and those a
// test adds, each signing in with a Viewer token of their own. The console's rules hold:
// X-Tarnis: 1 and a sign-in, no query, strict bodies. Each step is recorded in the ledger, under
// the session it is about.

#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// How long a request to join and an invitation stand.
inline constexpr std::uint64_t kInvitationSeconds = 600;

class ColleagueRoutes : public std::enable_shared_from_this<ColleagueRoutes> {
public:
    ColleagueRoutes(Accounts& accounts, RemoteApi& remote, ConsoleRoutes& console, Actor actor = {})
        : accounts_(accounts), remote_(remote), console_(console), actor_(std::move(actor)) {}

    //   GET  /v1/identity/colleagues                  [{id, name}] every technician but the one asking
    //   POST /v1/remote/sessions/{session}/join-request {}   -> {id, expires}; a live session another runs
    //   GET  /v1/remote/join-requests                 [{id, sessionId, fromId, fromName, created, expires}]
    //                                                 to the sessions the technician runs, not dismissed
    //   POST /v1/remote/join-requests/{request}/dismiss {}
    //   POST /v1/remote/sessions/{session}/invite {technicianId, kind: watch|handoff} -> {id, expires}
    //   GET  /v1/remote/invites                       [{id, sessionId, hostId, hostName, reason, kind, fromId,
    //                                                 fromName, permissions, created, expires}] to the technician
    //   POST /v1/remote/invites/{invite}/accept {viewerKey}   what a Viewer is told of a new session:
    //                                                 a watcher's of the invited session, or its hand-over
    //   GET  /v1/remote/standby/status                {state, behindMinutes, lastStreamingAt, checkedAt}
    void add_routes(Router& router);
    // Only for a server with test hooks:
    //   POST /v1/test/colleagues {id, name, token}    a technician who signs in with the token
    //   POST /v1/test/standby {state, behindMinutes, lastStreamingAt, checkedAt}   the backup server's state
    //   POST /v1/test/database-unavailable {seconds}   for that long every console request answers 503,
    //                                       as while the server reconnects to its database (0 ends it)
    void add_test_routes(Router& router);

    // A technician's name: the actor's, a colleague's, or the Viewer user itself.
    std::string name_of(const std::string& user) const;
    // The name of a colleague a test added; nothing for anyone else.
    std::optional<std::string> colleague_name(const std::string& id) const;

private:
    struct JoinRequest {
        std::string id, session, from;
        std::uint64_t created = 0;  // Unix milliseconds
        bool dismissed = false;
    };
    struct Invitation {
        std::string id, session, from, to, kind;
        std::uint64_t created = 0;  // Unix milliseconds
        bool accepted = false;
    };
    struct Kept {
        std::map<std::string, std::string, std::less<>> names;  // colleague id -> name
        std::vector<JoinRequest> requests;                      // oldest first
        std::vector<Invitation> invitations;                    // oldest first
        json::Value standby = json::Object{{"state", "unknown"}, {"checkedAt", nullptr}};
    };

    // A live session of this organisation, as the server keeps it.
    std::optional<SessionSummary> live_session(const std::string& id) const;

    asio::awaitable<Response> colleagues(const Request& request);
    asio::awaitable<Response> ask_to_join(const Request& request, const RouteParams& params);
    asio::awaitable<Response> join_requests(const Request& request);
    asio::awaitable<Response> dismiss(const Request& request, const RouteParams& params);
    asio::awaitable<Response> invite(const Request& request, const RouteParams& params);
    asio::awaitable<Response> invitations(const Request& request);
    asio::awaitable<Response> accept(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    ConsoleRoutes& console_;
    Actor actor_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
