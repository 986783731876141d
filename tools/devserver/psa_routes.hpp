#pragma once
// The development server's PSA: the organisation's professional services automation as the
// console sees it through the server. It is off until a test sets it up with its organisations
// and their tickets; then clients map to organisations, a technician's session links to one
// ticket of its client's organisation, and summaries queue to it as sends whose progress the
// tests move on (the development server never talks to a real PSA). Every route takes
// X-Tarnis: 1 and a sign-in token, as the console's routes read them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// The longest summary a send carries, in characters.
inline constexpr std::size_t kPsaTextMost = 4000;

class PsaRoutes : public std::enable_shared_from_this<PsaRoutes> {
public:
    PsaRoutes(Accounts& accounts, RemoteApi& remote, ConsoleRoutes& console, Actor actor = {})
        : accounts_(accounts), remote_(remote), console_(console), actor_(std::move(actor)) {}

    //   GET /v1/remote/psa                          {enabled}
    //   GET /v1/remote/psa/clients                  [{clientId, name, psaOrgName}]
    //   GET /v1/remote/psa/organisations?search=T   [{id, name}] whose name holds T (any case)
    //   PUT /v1/remote/psa/clients/{client} {psaOrgId}
    //   GET /v1/remote/sessions/{session}/psa       {mapped, closed, linked, suggestions, psaOrgName, psaOrgId,
    //                                                canCreate, ticketsUnavailable, sends}
    //   PUT /v1/remote/sessions/{session}/psa/ticket {ticketId}; DELETE ...?ticketId=ID
    //   POST /v1/remote/sessions/{session}/psa/sends {action, text, requestKey, ticketId, psaOrgId, source}
    //                                               the send; its request key again is the same send
    //   POST /v1/remote/psa/sends/{send}/resolve {decision, ticketId, acceptDuplicateRisk}   an unconfirmed send
    // All but GET /v1/remote/psa answer 404 while the PSA is off. The routes keep this alive.
    void add_routes(Router& router);
    // Only for a server with test hooks:
    //   POST /v1/test/psa {organisations: [{id, name, tickets: [{id, number, subject, hostId}]}],
    //                      ticketsUnavailable, clients: {clientId: organisation id}}   sets the PSA up
    //                      (an empty list turns it off)
    //   POST /v1/test/psa/sends/{send} {state, message, sendAgain}   what the PSA made of a send
    void add_test_routes(Router& router);

private:
    struct Ticket {
        std::uint64_t id = 0;
        std::string number, subject, host_id;
    };
    struct Organisation {
        std::string id, name;
        std::vector<Ticket> tickets;
    };
    struct Send {
        std::string id, session, action, text, key, state = "pending", message = "Waiting for the PSA";
        std::optional<std::uint64_t> ticket;
        std::string org;
        bool send_again = false;
    };
    struct State {
        std::vector<Organisation> organisations;  // none: the PSA is off
        bool tickets_unavailable = false;
        std::map<std::string, std::string, std::less<>> mapping;   // client id -> organisation id
        std::map<std::string, std::uint64_t, std::less<>> links;   // session id -> ticket id
        std::vector<Send> sends;
        std::uint64_t next_send = 0;
        const Organisation* organisation(std::string_view id) const;
        // The organisation a client is mapped to, if any.
        const Organisation* mapped(std::string_view client) const;
    };

    // The signed-in technician's session and its client, or the refusal.
    struct OwnSession {
        std::string user;
        SessionSummary session;
        std::string client;
    };
    std::expected<OwnSession, Response> own_session(const Request& request, const RouteParams& params,
                                                   std::initializer_list<std::string_view> allowed, bool with_body);
    static json::Value send_value(const Send& s);
    json::Value state_value(const OwnSession& own) const;

    asio::awaitable<Response> enabled(const Request& request);
    asio::awaitable<Response> clients(const Request& request);
    asio::awaitable<Response> organisations(const Request& request);
    asio::awaitable<Response> map_client(const Request& request, const RouteParams& params);
    asio::awaitable<Response> session_state(const Request& request, const RouteParams& params);
    asio::awaitable<Response> link(const Request& request, const RouteParams& params);
    asio::awaitable<Response> queue(const Request& request, const RouteParams& params);
    asio::awaitable<Response> resolve(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    ConsoleRoutes& console_;
    Actor actor_;
    mutable Guarded<State> state_;
};

}  // namespace velmora::devserver
