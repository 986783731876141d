#pragma once
// The console's power routes on the development server: a technician's power
// request to one PC of the tenant and its state, scheduled power jobs and their
// targets' states, and a client's work hours. The Host learns of a request, and
// of a job once its time has come, in its next heartbeat answer, as an envelope
// signed by the server's issuer; the states follow what the Host reports on the
// work routes.
//
//   POST /v1/remote/hosts/{host}/power {kind, windowsTarget, pcPassword, requestKey}
//        -> {id, state, userName, detail}
//   GET  /v1/remote/hosts/{host}/power/{id} -> the same
//   GET  /v1/remote/power-jobs -> [{id, kind, rule, targets: [{hostId, state, runAt, localRunAt,
//        detail, installed, failed}]}], newest first
//   POST /v1/remote/power-jobs {kind, hostIds, when, onlyIfNeeded} -> {job}
//   POST /v1/remote/power-jobs/{job}/cancel?hostId=ID -> the job
//   PUT  /v1/clients/{client}/work-hours {days, start, end} -> the client
// Every route takes X-Tarnis: 1 and a sign-in token.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/host_work_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// How long a Host has to take a power request, and a job offered at its time.
inline constexpr std::uint64_t kPowerRequestSeconds = 90;
inline constexpr std::uint64_t kPowerJobOfferSeconds = 150;

class PowerRoutes {
public:
    PowerRoutes(Accounts& accounts, RemoteApi& remote, HostWorkRoutes& work, Actor actor = {});

    void add_routes(Router& router);
    // A client's work hours as they were saved, or none (the default applies).
    std::optional<json::Value> work_hours(const std::string& client_id) const;

private:
    struct PowerRequest {
        std::string id, kind;
        std::optional<std::string> user_name;
        json::Value windows_target;  // {id, epoch} or null
        std::optional<std::string> password_seal, request_key;
        std::uint64_t expires_at = 0;
        bool delivered = false;  // handed to the Host in a heartbeat answer
    };
    struct Target {
        std::string host_id;
        std::uint64_t run_at = 0;  // Unix seconds
        std::optional<std::string> local_run_at;
        bool offered = false, cancelled = false;
        std::uint64_t offered_at = 0;
    };
    struct Job {
        std::string id, kind, rule;
        bool only_if_needed = false;
        std::vector<Target> targets;
    };
    struct Kept {
        std::map<std::pair<HostKey, std::string>, PowerRequest> requests;
        std::vector<Job> jobs;  // oldest first
        std::map<std::string, json::Value> work_hours;  // by client
    };

    std::expected<std::string, Response> technician(const Request& request);
    // The heartbeat answer's members of what has come due for the Host.
    json::Object due(const HostKey& host);
    json::Value request_value(const HostKey& host, const PowerRequest& r) const;
    json::Value job_value(const Job& job) const;

    asio::awaitable<Response> send(const Request& request, const RouteParams& params);
    asio::awaitable<Response> state(const Request& request, const RouteParams& params);
    asio::awaitable<Response> list(const Request& request);
    asio::awaitable<Response> schedule(const Request& request);
    asio::awaitable<Response> cancel(const Request& request, const RouteParams& params);
    asio::awaitable<Response> save_work_hours(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    HostWorkRoutes& work_;
    Actor actor_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
