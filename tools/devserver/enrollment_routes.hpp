#pragma once
// How the technician's console puts Hosts into a client: enrolment tokens for one PC, deployment
// keys for several (Windows PCs or Macs), one-time Mac tokens, how installed PCs are enrolled, and
// the PCs the server set aside. Every token is kept on the accounts' one set of enrolment tokens,
// so a Host enrols with it through POST /v1/remote/enroll like any other. The console's rules hold:
// X-Tarnis: 1 and a sign-in token, no query, strict bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/enrollment_offers.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// How long an enrolment for one PC and a one-time Mac token work.
inline constexpr std::uint64_t kOnePcSeconds = 30 * 60;
inline constexpr std::uint64_t kMacTokenSeconds = 10 * 60;
// The widest deployment key the server makes.
inline constexpr std::uint64_t kMaxKeyDays = 365;
inline constexpr std::uint64_t kMaxKeyUses = 10'000;
// The name of the development server's one organisation.
inline constexpr std::string_view kOrganisationName = "Development organisation";

class EnrollmentRoutes {
public:
    EnrollmentRoutes(Accounts& accounts, RemoteApi& remote, ConsoleRoutes& console, EnrollmentOffers& offers,
                     Actor actor = {})
        : accounts_(accounts), remote_(remote), console_(console), offers_(offers), actor_(std::move(actor)) {}

    //   POST /v1/remote/enrollments {clientId, days, maxUses[, platform: "mac"]}
    //       days and maxUses both null: one PC for 30 minutes; both numbers: a deployment key.
    //       {id, token, expires, reusable, maxUses, clientId, tenantId, issuerKey, pellwin[, platform]}
    //   POST /v1/remote/enrollment-tokens {clientId, platform: "mac"}   {token, expiresAt}
    //   GET /v1/remote/deployment-keys      [{id, platform, clientName, uses, maxUses, expires, createdBy, finished}]
    //   DELETE /v1/remote/deployment-keys/{key}   {} (administrators)
    //   GET and PUT /v1/remote/assignment-settings {withoutCode} (PUT: administrators), answered
    //       {organisation, withoutCode}
    //   GET /v1/remote/hosts/set-aside      [{id, name, registeredAt, lastSeen, setAsideAt}]
    //   POST /v1/remote/hosts/{host}/assign {clientId, code}   {} (administrators) the Host not
    //       enrolled is assigned to the client once it takes the server's signed assignment; the
    //       code is the one it shows, or null where the settings let PCs be enrolled without it
    //   POST /v1/remote/hosts/{host}/reenroll {replaces, code}   {} (administrators) the Host not
    //       enrolled that says it is `replaces` takes its place: assigned to its client under its
    //       name, with the code it shows; the old identity is revoked at once
    void add_routes(Router& router);
    // Only for a server with test hooks:
    //   POST /v1/test/hosts/set-aside {"tenantId","hostId"}   the server sets the Host aside now
    void add_test_routes(Router& router);

private:
    struct Key {
        std::string id;
        bool mac = false;
        std::string client_id;
        std::uint64_t max_uses = 0;
        std::uint64_t expires_at = 0;  // Unix seconds
        std::string created_by;
    };

    asio::awaitable<Response> create(const Request& request);
    asio::awaitable<Response> mac_token(const Request& request);
    asio::awaitable<Response> keys(const Request& request);
    asio::awaitable<Response> revoke(const Request& request, const RouteParams& params);
    asio::awaitable<Response> settings(const Request& request);
    asio::awaitable<Response> set_aside(const Request& request);
    asio::awaitable<Response> assign(const Request& request, const RouteParams& params);
    asio::awaitable<Response> reenroll(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    ConsoleRoutes& console_;
    EnrollmentOffers& offers_;
    Actor actor_;
    Guarded<std::vector<Key>> keys_;  // deployment keys, oldest first
    Guarded<bool> without_code_{false};
};

}  // namespace velmora::devserver
