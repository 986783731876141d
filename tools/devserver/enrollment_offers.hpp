#pragma once
// The server's side of enrolling a Host not enrolled: at most one open offer per Host, either a
// technician's offer made during a session with it or an administrator's assignment from the
// console, each signed by the server for that Host. The Host's heartbeat answers list the open
// offer ("direct" for an assignment) until the Host answers it or it expires. A Yes makes the
// Host a member of the client on the server (its one account record, its grants and its signed
// policy) and the answers then carry the server's signed receipt; a No drops the offer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/host_work_routes.hpp"
#include "tools/devserver/remote_api.hpp"

namespace velmora::devserver {

inline constexpr std::string_view kAlreadyEnrolled = "This PC is already enrolled";

class EnrollmentOffers {
public:
    // Lists the open offers in the Hosts' heartbeat answers from here on.
    EnrollmentOffers(Accounts& accounts, RemoteApi& remote, const HostWorkRoutes& work);

    // A technician's offer during `session`; fails with kAlreadyEnrolled for an enrolled Host.
    Status offer_in_session(const HostKey& host, const std::string& session, const std::string& technician,
                            const std::string& client_id);
    // An administrator's assignment of the Host to the client; with `name`, the Host takes it once
    // it is the client's (a PC that takes the place of one that lost its identity).
    Status assign(const HostKey& host, const std::string& administrator, const std::string& client_id,
                  std::optional<std::string> name = std::nullopt);

private:
    struct Offer {
        std::string id;
        std::string envelope;
        bool direct = false;
        std::string client_id;
        std::optional<std::string> name;
        security::Policy policy;  // the Host's once it is enrolled
        std::uint64_t created_at = 0;
        std::uint64_t expires_at = 0;
        std::optional<std::string> receipt;
    };

    // The Host's policy as the client's, and the members both kinds of offer sign.
    Result<std::pair<Offer, json::Object>> prepare(const HostKey& host, const std::string& client_id,
                                                   std::uint64_t lifetime);
    Status keep(const HostKey& host, Offer offer, json::Object payload);
    // The heartbeat answer's "enrollment" member for the Host.
    json::Object member(const HostKey& host);
    // The Host becomes the client's on the server; the receipt it is given.
    Result<std::string> enroll(const HostKey& host, const Offer& offer, std::uint64_t now);

    Accounts& accounts_;
    RemoteApi& remote_;
    const HostWorkRoutes& work_;
    Guarded<std::map<HostKey, Offer>> offers_;
};

}  // namespace velmora::devserver
