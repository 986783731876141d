#pragma once
// The development server's routes for the work a Host reports on after its
// heartbeat answer brought it: the answer to an enrolment offer (POST
// .../hosts/{host}/enrollment/{offer}). Each checks its body's shape and keeps
// what the Host sent, in arrival order, for the one Host account the request's
// credentials name. Scripted statuses come from the Host API's answer hooks.

#include <map>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

struct EnrollmentAnswer {
    std::string offer_id;
    bool approved = false;
    friend bool operator==(const EnrollmentAnswer&, const EnrollmentAnswer&) = default;
};

class HostWorkRoutes {
public:
    explicit HostWorkRoutes(Accounts& accounts) : accounts_(accounts) {}

    void add_routes(Router& router);

    // From any thread.
    std::vector<EnrollmentAnswer> enrollment_answers(const HostKey& host) const;

private:
    asio::awaitable<Response> enrollment(const Request& request, const RouteParams& params);

    struct Kept {
        std::map<HostKey, std::vector<EnrollmentAnswer>> enrollment;
    };
    Accounts& accounts_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
