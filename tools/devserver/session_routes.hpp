#pragma once
// The development server's routes of a Viewer inside or after a session, on
// the session record of RemoteApi (the one record of Hosts and sessions):
//   POST /v1/remote/sessions/{id}/reconnect {viewerKey, droppedSecondsAgo?}   a new session to the same Host
//   POST /v1/remote/sessions/{id}/reconnect-consent {viewerKey, reason}       the same, asking the person again
//   POST /v1/remote/sessions/{id}/actions {kind: "sas" | "restart"}           {id}
//   GET  /v1/remote/sessions/{id}/actions/{actionId}                          {state, detail}
//   POST /v1/remote/sessions/{id}/enrollment {clientId}                       {} an offer to enrol the PC
//   GET  /v1/remote/sessions/{id}/events      [{sequence, at, kind, detail}]  the ledger's events of the session
// Each is the session's own Viewer's (its bearer and the product header), checks its method,
// path and body shape, and refuses anything else with a 4xx and {"message": text}. A reconnect
// answers as a session's creation does. The bodies accepted are kept for tests under the route's
// name ("reconnect", "reconnect-consent", "actions", "enrollment").
//
// An enrolment offer is made only for a session of a Host not enrolled: the server signs it for
// that Host and session, and the Host's heartbeat answers list it as "pending" until the Host
// answers it or it expires. A Yes makes the Host a member of the client on the server (its one
// account record and signed policy) and the answers then carry the server's signed receipt; a
// No drops the offer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/host_work_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

class SessionRoutes {
public:
    SessionRoutes(RemoteApi& api, Accounts& accounts, const HostWorkRoutes& work);
    void add_routes(Router& router);

private:
    asio::awaitable<Response> reconnect(const Request& request, const RouteParams& params, bool consent);
    asio::awaitable<Response> start_action(const Request& request, const RouteParams& params);
    asio::awaitable<Response> action_state(const Request& request, const RouteParams& params);
    asio::awaitable<Response> enrollment(const Request& request, const RouteParams& params);
    asio::awaitable<Response> events(const Request& request, const RouteParams& params);

    // The heartbeat answer's "enrollment" member for the Host, from its open offer.
    json::Object enrollment_member(const HostKey& host);

    struct Offer {
        std::string id;
        std::string envelope;
        std::string client_id;
        security::Policy policy;  // the Host's policy once it is enrolled
        std::uint64_t expires_at = 0;
        std::optional<std::string> receipt;
    };

    RemoteApi& api_;
    Accounts& accounts_;
    const HostWorkRoutes& work_;
    Guarded<std::map<HostKey, Offer>> offers_;
};

}  // namespace velmora::devserver
