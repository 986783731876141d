#pragma once
// How a Host without an identity gets one from the development server, onto
// the one Host account record: POST /v1/remote/enroll with an enrolment token
// (of the accounts file or a test's), and POST /v1/remote/installed, which
// registers a Not enrolled Host with a support code. Both answer the issuer
// key, a fresh Host id and 64-hex credential, and a policy signed for the
// Host's ids; the Host's heartbeats then carry that policy, signed afresh.

#include <string>

#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

// The organisation a bare registration joins: the built-in server configuration's tenant and
// client of a development build.
struct RegistrationOrganisation {
    std::string tenant_id = "development";
    std::string client_id = "00000000000000000000000000000000";
};

// How long a registration's support code lasts past its policy's expiry.
inline constexpr std::uint64_t kCodeLifetime = 1800;

class HostEnrollRoutes {
public:
    HostEnrollRoutes(Accounts& accounts, RemoteApi& remote, RegistrationOrganisation organisation)
        : accounts_(accounts), remote_(remote), organisation_(std::move(organisation)) {}
    void add_routes(Router& router);
    // The test hooks over HTTP:
    //   POST /v1/test/enrollment-tokens {"tenantId","clientId","token"}   adds a token
    //   POST /v1/test/hosts/answer {"tenantId","hostId","members":{...}}  the next heartbeat's extra members
    //   POST /v1/test/hosts/registration {"tenantId","hostId"}            what the Host registered with
    void add_test_routes(Router& router);

private:
    asio::awaitable<Response> enroll(const Request& request);
    asio::awaitable<Response> installed(const Request& request);
    // The desktop program's run-once support: POST /v1/remote/pellwin {"name","publicKey"}
    // registers a Host with a nine-digit code, and POST /v1/remote/pellwin/{host}/resume
    // {"sessionId"} gives the same Host a fresh code after the program restarted the PC.
    asio::awaitable<Response> pellwin(const Request& request);
    asio::awaitable<Response> resume(const Request& request, const RouteParams& params);
    // Adds the Host with a fresh id and credential and answers its registration.
    Response register_host(const Request& request, std::string tenant_id, std::string client_id,
                           std::string public_key, Accounts::Registration registration);

    Accounts& accounts_;
    RemoteApi& remote_;
    RegistrationOrganisation organisation_;
};

}  // namespace velmora::devserver
