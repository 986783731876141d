#pragma once
// The organisation's administration: clients and their access policies, the emergency stop and
// resume, removing a client, sign-in screen access, sign in with Microsoft, the AI assistant and
// PCs out of contact. A client's policy lives in one place, the signed policy of each of its Hosts
// that the heartbeat carries: a change signs a new revision for every Host of the client (and
// wakes it), so the Host enforces what the console shows. The console's rules hold: X-Tarnis: 1
// and a sign-in, no query, strict bodies, administrators only; policy changes, the stop, resume,
// removal and the sign-in screen flag also take a step-up grant.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {

class PolicyRoutes : public std::enable_shared_from_this<PolicyRoutes> {
public:
    // `origin`: the server's own, which the Microsoft redirect address names.
    PolicyRoutes(Accounts& accounts, RemoteApi& remote, WebsiteRoutes& website, std::string origin, Actor actor = {})
        : accounts_(accounts), remote_(remote), website_(website), origin_(std::move(origin)), actor_(std::move(actor)) {}

    //   POST   /v1/clients {name, mode}                         -> the client
    //   PUT    /v1/clients/{client}/capabilities {mode, permissions, relayOnly, passwordOff, restart,
    //          signinScreen?, commands?}                         -> the client; ends the client's sessions
    //   PUT    /v1/clients/{client}/commands {allowed?, notice?, shellHistory?, expected?}   -> the client;
    //          409 {error: "command_settings_changed"} when `expected` is not what is kept
    //   POST   /v1/clients/{client}/resume {}                   -> the client
    //   DELETE /v1/clients/{client}                             -> {revokedHosts}
    //   POST   /v1/remote/stop {clientId or null}               -> {stopped}
    //   GET, PUT /v1/remote/signin-screen-settings {enabled}    {enabled, eligibleClients}
    //   POST   /v1/remote/signin-screen-settings/enable-elevate-clients {}   -> {count}
    //   GET, PUT /v1/identity/microsoft {enabled, directoryId, clientId, clientSecret}
    //   GET, PUT /v1/remote/ai, POST /v1/remote/ai/test {enabled, provider, model, endpoint, includeChat, apiKey}
    //   GET, PUT /v1/remote/host-cleanup {enabled, days, unattendedAlertDays?, alertDays?}
    // The routes hold this object, so it lives as long as the router.
    void add_routes(Router& router);

    // The console's client list as the policies have it: each listed client with its policy, the
    // clients made here added and the removed ones left out.
    void amend_clients(json::Array& clients);

    // Whether the AI assistant is on.
    bool ai_enabled();

    // The client's name when its policy turns commands off; nothing when it allows them or is not known.
    std::optional<std::string> commands_off(const std::string& client_id);

    struct Client {
        std::string name;
        std::string mode = "Unattended";
        std::uint32_t permissions = 127;
        bool relay_only = false, password_off = false, restart_off = false;
        bool commands_allowed = true;
        std::string command_notice = "auto";
        bool shell_history = false;
        bool stopped = false;
        std::uint64_t policy_version = 1;
    };

private:
    struct Microsoft {
        bool enabled = false;
        bool saved = false;
        std::string directory_id, client_id, secret;
        std::uint64_t updated_at = 0;  // unix ms
    };
    struct Ai {
        bool enabled = false;
        std::string provider = "anthropic", model, endpoint, key;
        bool include_chat = false;
        std::uint64_t updated_at = 0;
    };
    struct Cleanup {
        bool enabled = false;
        std::uint64_t days = 30, unattended_alert_days = 0, alert_days = 0;
    };
    struct State {
        std::map<std::string, Client, std::less<>> clients;  // each client touched or made here, by id
        std::set<std::string, std::less<>> made, removed;
        bool signin_screen = true;
        Microsoft microsoft;
        Ai ai;
        Cleanup cleanup;
    };

    // The signed-in administrator of the request: 400, 401 or 403 otherwise; `step_up` also asks
    // for a step-up grant.
    std::expected<std::string, Response> administrator(const Request& request, bool with_body, bool step_up);
    // The client's record, taken from the defaults the first time; nothing for one not known.
    Client* find_client(State& state, const std::string& id);
    json::Object client_value(const std::string& id, const Client& c) const;
    // The tenant's Host ids whose policy names the client.
    std::vector<std::string> client_hosts(const std::string& id);
    // Signs the client's policy afresh for each of its Hosts; `end` also ends their live sessions.
    void publish(const std::string& id, Client& c, bool end);

    asio::awaitable<Response> create(const Request& request);
    asio::awaitable<Response> capabilities(const Request& request, const RouteParams& params);
    asio::awaitable<Response> commands(const Request& request, const RouteParams& params);
    asio::awaitable<Response> resume(const Request& request, const RouteParams& params);
    asio::awaitable<Response> remove(const Request& request, const RouteParams& params);
    asio::awaitable<Response> stop(const Request& request);
    asio::awaitable<Response> signin_screen(const Request& request);
    asio::awaitable<Response> enable_elevate(const Request& request);
    asio::awaitable<Response> microsoft(const Request& request);
    asio::awaitable<Response> ai(const Request& request, bool test);
    asio::awaitable<Response> cleanup(const Request& request);

    Accounts& accounts_;
    RemoteApi& remote_;
    WebsiteRoutes& website_;
    std::string origin_;
    Actor actor_;
    Guarded<State> state_;
};

}  // namespace velmora::devserver
