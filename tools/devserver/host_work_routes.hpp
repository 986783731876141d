#pragma once
// The development server's routes for the work a Host reports on after its
// heartbeat answer brought it: the answer to an enrolment offer (POST
// .../hosts/{host}/enrollment/{offer}) and a script job's start and result
// (POST .../jobs/{id}/start and /result), and a scheduled power job's accept and
// reports (POST .../power-jobs/{id}/accept and /report), and a power request's
// accept and completion (POST .../power/{id}/accept and /complete). Each checks its body's shape and keeps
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

// One report of a Host on a piece of work: its kind ("jobs", "power-jobs", "power"), its id, its
// step ("start", "result", "accept", "report", "complete") and the body as received.
struct WorkReport {
    std::string kind;
    std::string id;
    std::string step;
    json::Value body;
};

class HostWorkRoutes {
public:
    explicit HostWorkRoutes(Accounts& accounts) : accounts_(accounts) {}

    void add_routes(Router& router);

    // From any thread. A power request the server signed for the Host, which its accept echoes.
    void offer_power_request(const HostKey& host, std::string id, std::string envelope);
    std::vector<EnrollmentAnswer> enrollment_answers(const HostKey& host) const;
    std::vector<WorkReport> work_reports(const HostKey& host) const;

private:
    asio::awaitable<Response> enrollment(const Request& request, const RouteParams& params);
    asio::awaitable<Response> job(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> power_job(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> power_request(const Request& request, const RouteParams& params, std::string step);

    struct Kept {
        std::map<HostKey, std::vector<EnrollmentAnswer>> enrollment;
        std::map<HostKey, std::vector<WorkReport>> work;
        std::map<std::pair<HostKey, std::string>, std::string> power_offers;  // by Host and request id
    };
    Accounts& accounts_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
