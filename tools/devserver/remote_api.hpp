#pragma once
// The development server's Host and session API: the Host's long poll, its
// session events, heartbeats and inventory uploads (authenticated by the Host's
// tenant, the Host id of the path and its secret), and a Viewer ending a
// session (by its sign-in bearer). Each route checks its method, path, headers
// and body shape and refuses anything else with a 4xx and {"message": text}.
// What the routes receive is kept in memory for tests to read.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/relay_hub.hpp"
#include "tools/devserver/request_signer.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

inline constexpr std::size_t kMaxId = 256;

// A Host id or session id as one path segment: 1 to kMaxId bytes, no control characters.
bool valid_id(std::string_view id);

// A Host is named by its tenant and its id, which is unique only within the tenant.
using HostKey = std::pair<std::string, std::string>;

// The Host a request stands for: the Host id of its path, with the tenant and secret of its
// headers; else the refusal (400 for a bad id, 401 for missing or unknown credentials).
std::expected<HostKey, Response> host_of(const Request& request, const RouteParams& params, Accounts& accounts);

struct HostEvent {
    std::string session;
    std::string kind;
    std::string detail;
    std::optional<double> dropped_seconds_ago;
};

// What one Host has sent, in arrival order; heartbeats and inventories as the JSON values received.
struct HostRecords {
    std::vector<HostEvent> events;
    std::vector<json::Value> heartbeats;
    std::vector<json::Value> inventories;
};

struct EndedSession {
    std::string session;
    std::string user;  // the Viewer user who ended it
};

class RemoteApi {
public:
    // `hold`: how long a long poll is held while nothing changes (below the Host's 40-second limit).
    RemoteApi(Accounts& accounts, const RequestSigner& signer, RelayHub& hub, std::chrono::milliseconds hold)
        : accounts_(accounts), signer_(signer), hub_(hub), hold_(hold) {}

    void add_routes(Router& router);
    // The test hooks over HTTP (only for a server with test hooks):
    //   POST /v1/test/hosts/wake {"tenantId","hostId"}      moves the wait version on: {"version"}
    //   POST /v1/test/hosts/records {"tenantId","hostId"}   {"events","heartbeats","inventories"}
    //   GET /v1/test/ended-sessions                         {"sessions":[{"session","user"}]}
    void add_test_routes(Router& router);

    // On the server's thread only: a Host's wait version (0 until first moved), and moving it on,
    // which answers every poll held for that Host.
    std::int64_t version(const HostKey& host) const;
    std::int64_t bump(const HostKey& host);
    // How many of the Host's polls are being held.
    std::size_t held(const HostKey& host) const;

    // From any thread.
    HostRecords records(const HostKey& host) const;
    std::vector<EndedSession> ended_sessions() const;
    // The policy the heartbeat answer carries, signed by the server's issuer; without one the
    // answer's "policy" is null.
    void set_policy(const HostKey& host, security::Policy policy);

private:
    struct Waits {
        std::int64_t version = 0;
        std::list<asio::steady_timer*> held;
    };
    struct Kept {
        std::map<HostKey, HostRecords> hosts;
        std::map<HostKey, security::Policy> policies;
        std::vector<EndedSession> ended;
    };

    asio::awaitable<Response> wait(const Request& request, const RouteParams& params);
    asio::awaitable<Response> event(const Request& request, const RouteParams& params);
    asio::awaitable<Response> heartbeat(const Request& request, const RouteParams& params);
    asio::awaitable<Response> inventory(const Request& request, const RouteParams& params);
    asio::awaitable<Response> end_session(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    const RequestSigner& signer_;
    RelayHub& hub_;
    std::chrono::milliseconds hold_;
    std::map<HostKey, Waits> waits_;  // the server's thread only
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
