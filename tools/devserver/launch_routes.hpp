#pragma once
// Launch links on the development server: a session prepared for the technician
// under a one-time reference, which a Viewer redeems without any sign-in. The
// session is made and bound like any other (the Host's records, the relay) and
// gets a token of its own that stands for the technician in that session only.

#include <map>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

class LaunchRoutes {
public:
    explicit LaunchRoutes(RemoteApi& remote, Actor actor = {}) : remote_(remote), actor_(std::move(actor)) {}

    //   POST /v1/remote/launches/redeem   {tenantId, reference, viewerKey}, X-Tarnis: 1 and no
    //        Authorization -> {session: {id, grant, hostId, reason, permissions}, token, issuerKey,
    //        ticket, hostName, actor: {name}}; a reference is redeemed once.
    void add_routes(Router& router);
    // Only for a server with test hooks:
    //   POST /v1/test/launches   {tenantId, hostId} -> {tenantId, reference}
    void add_test_routes(Router& router);

    // Files a launch of the Host for the technician; its reference (64 hex digits).
    Result<std::string> file_launch(std::string tenant_id, std::string host_id);

private:
    asio::awaitable<Response> redeem(const Request& request);

    RemoteApi& remote_;
    Actor actor_;
    Guarded<std::map<std::string, HostKey, std::less<>>> launches_;  // reference -> Host
};

}  // namespace velmora::devserver
