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
// An enrolment request is refused for a PC already enrolled and for a session that has ended.

#include "tools/devserver/enrollment_offers.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

class SessionRoutes {
public:
    SessionRoutes(RemoteApi& api, EnrollmentOffers& offers) : api_(api), offers_(offers) {}
    void add_routes(Router& router);

private:
    asio::awaitable<Response> reconnect(const Request& request, const RouteParams& params, bool consent);
    asio::awaitable<Response> start_action(const Request& request, const RouteParams& params);
    asio::awaitable<Response> action_state(const Request& request, const RouteParams& params);
    asio::awaitable<Response> enrollment(const Request& request, const RouteParams& params);
    asio::awaitable<Response> events(const Request& request, const RouteParams& params);

    RemoteApi& api_;
    EnrollmentOffers& offers_;
};

}  // namespace velmora::devserver
