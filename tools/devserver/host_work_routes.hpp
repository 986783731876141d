#pragma once
// The development server's routes for the work a Host reports on after its
// heartbeat answer brought it: the answer to an enrolment offer (POST
// .../hosts/{host}/enrollment/{offer}), a script job's start and result
// (POST .../jobs/{id}/start and /result), a scheduled power job's accept and
// reports (POST .../power-jobs/{id}/accept and /report), a Host action's accept and completion
// (POST .../actions/{id}/accept and /complete), a power request's
// accept and completion (POST .../power/{id}/accept and /complete), a rename
// order's accept and completion (POST .../renames/{id}/accept and /complete), and a signed
// command's start and result (POST .../commands/{id}/start and /result), with the
// command's output chunks (POST .../output, taken in order, a gap answered 409
// "command_gap") and its control resource (GET .../control: launch, and cancel once
// the technician stopped it). Each checks its body's shape and keeps
// what the Host sent, in arrival order, for the one Host account the request's
// credentials name. Scripted statuses come from the Host API's answer hooks.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// What a signed record for the Host names of it: its key, client and policy revision.
struct HostFacts {
    std::string key, client_id;
    std::uint64_t policy_version = 0;
    std::optional<std::int64_t> offset_minutes;  // the PC's time zone, once reported
};
// Nothing for a Host the accounts do not know.
std::optional<HostFacts> host_facts(Accounts& accounts, const RemoteApi& remote, const HostKey& host);

// A random id in the canonical UUID form (36 lowercase characters, version 4).
std::string random_uuid();

struct EnrollmentAnswer {
    std::string offer_id;
    bool approved = false;
    friend bool operator==(const EnrollmentAnswer&, const EnrollmentAnswer&) = default;
};

// One report of a Host on a piece of work: its kind ("jobs", "power-jobs", "power", "renames", "commands",
// "actions"),
// its id, its step ("start", "result", "accept", "report", "complete") and the body as received.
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
    // A rename order the server signed for the Host, whose accept names the new name.
    void offer_rename_order(const HostKey& host, std::string id, std::string name);
    // A Host action the server signed for the Host, which its accept echoes.
    void offer_host_action(const HostKey& host, std::string id, std::string envelope);
    std::vector<EnrollmentAnswer> enrollment_answers(const HostKey& host) const;
    std::vector<WorkReport> work_reports(const HostKey& host) const;
    // The output a command's chunks joined to, and a technician's stop of the command.
    std::vector<std::uint8_t> command_output(const HostKey& host, const std::string& id) const;
    void cancel_command(const HostKey& host, const std::string& id);

private:
    asio::awaitable<Response> enrollment(const Request& request, const RouteParams& params);
    asio::awaitable<Response> job(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> power_job(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> power_request(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> rename_order(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> host_action(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> command(const Request& request, const RouteParams& params, std::string step);
    asio::awaitable<Response> command_output_chunk(const Request& request, const RouteParams& params);
    asio::awaitable<Response> command_control(const Request& request, const RouteParams& params);

    struct Kept {
        std::map<HostKey, std::vector<EnrollmentAnswer>> enrollment;
        std::map<HostKey, std::vector<WorkReport>> work;
        std::map<std::pair<HostKey, std::string>, std::string> power_offers;  // by Host and request id
        std::map<std::pair<HostKey, std::string>, std::string> rename_names;  // by Host and order id
        std::map<std::pair<HostKey, std::string>, std::string> action_offers;  // by Host and action id
        std::map<std::pair<HostKey, std::string>, std::vector<std::uint8_t>> output;
        std::set<std::pair<HostKey, std::string>> cancelled;
    };
    Accounts& accounts_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
