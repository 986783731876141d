#pragma once
// What the technician's console reads after sign-in, made from the server's one set of records:
// the devices are the Hosts of the signed-in technician's tenant with what they last sent
// (heartbeat, inventory), the sessions and recent devices are the sessions the server made.
// Favourites are kept per technician; the development server raises no alerts of its own, a test
// hook fills them. Every route takes X-Tarnis: 1 and a sign-in token, and refuses any other query,
// body or method.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// A Host is listed as online while its last heartbeat is this recent.
inline constexpr std::uint64_t kOnlineSeconds = 120;
// The most audit events one page of the ledger holds.
inline constexpr std::uint64_t kAuditPage = 100;
// The longest summary kept on a session, in characters.
inline constexpr std::size_t kSummaryCharacters = 4000;

// Unix milliseconds as an ISO time in UTC with milliseconds, as the console reads times.
std::string iso_time(std::uint64_t ms);
// The clients of a tenant, by id: the development client and each client a Host of it is in.
std::set<std::string> tenant_clients(Accounts& accounts, const RemoteApi& remote, std::string_view tenant_id);
// What the console calls a client of the development server.
std::string client_name(std::string_view client_id);
// A permission mask in the server's text form: the names of its bits, comma-separated.
std::string permission_names(std::uint32_t mask);
// An ISO time in UTC ("YYYY-MM-DDTHH:MM:SSZ", optionally with three digits of milliseconds) as unix ms.
std::optional<std::uint64_t> parse_iso_time(const std::string& text);

// The query's parameters, each once, with a value and among `allowed`; nothing when the query
// breaks that.
std::optional<std::map<std::string, std::string, std::less<>>> query_parameters(
    const Request& request, std::initializer_list<std::string_view> allowed);

// A ledger entry as the audit routes list it.
json::Value audit_value(const AuditEntry& e);

// How many characters a UTF-8 text holds (its lead bytes).
std::size_t utf8_characters(std::string_view utf8);

// As a test asks: until `unix_ms`, every console request is refused with 503 "database_unavailable",
// as while the server reconnects to its database (0 ends it). One setting for the process.
void refuse_console_until(std::uint64_t unix_ms);

struct ConsoleRequest {
    std::string user;
    std::map<std::string, std::string, std::less<>> query;
};
// The technician of a console request and its query: 400 without X-Tarnis, 401 without a
// sign-in, 400 for a body (but of a POST or, `with_body`, a PUT) or a query parameter
// not `allowed` or repeated.
std::expected<ConsoleRequest, Response> console_request(Accounts& accounts, const Request& request,
                                                        std::initializer_list<std::string_view> allowed,
                                                        bool with_body = false);

class ConsoleRoutes {
public:
    ConsoleRoutes(Accounts& accounts, RemoteApi& remote, Actor actor = {})
        : accounts_(accounts), remote_(remote), actor_(std::move(actor)) {}

    //   GET /v1/clients                      [{id, name, mode, workHours once saved}]
    //   GET /v1/remote/hosts[?recent=installed|rebooted|online&window=1h|24h|7d][&sort=uptime|lastBoot&dir=desc|asc]
    //   GET /v1/remote/sessions              [{id, hostId, hostName, clientId, technicianName, reason, created,
    //                                         state, endReason, quality}]
    //   GET /v1/remote/sessions/{session}/report   {session, chain, events, truncated}
    //   GET and PUT /v1/remote/sessions/{session}/notes   {ticketRef, notes, version, editable, hostLabel,
    //                                        summary}; a PUT {ticketRef, notes, version} of another version is 409
    //   PUT /v1/remote/sessions/{session}/summary {summary, previous}   the summary kept on the notes record;
    //                                        409 when `previous` is not the one kept
    //   POST /v1/remote/sessions/{session}/quality {seconds, medianFps, medianRttMs, averageMbps, droppedFrames,
    //                                        encoder}: once per ended session (425 before its end, 409 after once)
    //   GET /v1/remote/audit[?before=SEQUENCE][&limit=1..100]   the ledger, newest first
    //   POST /v1/remote/audit/verify {}      the whole chain's check, itself recorded
    //   GET /v1/remote/maintenance           the announced window {startsAt, endsAt, message, announcedBy, active}
    //                                        or null; POST {startsAt, minutes, message} and DELETE (administrators)
    //   GET /v1/remote/recent                [hostId], newest first
    //   GET /v1/remote/favourites            [hostId]; PUT and DELETE /v1/remote/favourites/{host}
    //   GET /v1/remote/alerts[?clientId=ID]  {alerts, unread, more}; POST /v1/remote/alerts/read-all {}
    //   POST /v1/remote/alerts/{alert}/read, /v1/remote/alerts/{alert}/dismiss   {}
    //   GET /v1/remote/search/users?q=TEXT   [{hostId, rank, match, user, loggedIn}]
    void add_routes(Router& router);
    // A client's saved work hours, listed with the client.
    void set_work_hours(std::function<std::optional<json::Value>(const std::string&)> source) {
        work_hours_ = std::move(source);
    }
    // What the client policies make of the listed clients (their policies, clients made or removed).
    void set_client_records(std::function<void(json::Array&)> amend) { client_records_ = std::move(amend); }
    // Only for a server with test hooks:
    //   POST /v1/test/alerts {alerts: [{id, read, ...}], unread, more}   what the alerts routes answer
    //   POST /v1/test/audit/alter {sequence, detail}   changes a ledger entry behind its hash
    void add_test_routes(Router& router);

    // The technician of a console request and its query, as `console_request` reads them.
    std::expected<ConsoleRequest, Response> read_request(const Request& request,
                                                         std::initializer_list<std::string_view> allowed,
                                                         bool with_body = false);

    // The sessions of `user` in this tenant (and those joined by a support code), oldest first,
    // and one as the console reads it.
    std::vector<SessionSummary> own_sessions(const std::string& user) const;
    std::optional<SessionSummary> own_session(const std::string& user, const std::string& id) const;
    // The report of one of `user`'s sessions, as GET /v1/remote/sessions/{session}/report answers it:
    // its facts, its ledger entries with how each stands, and their chain's check.
    std::optional<json::Value> session_report(const std::string& user, const std::string& id);
    // The figures a Viewer saved for the session, once it did.
    std::optional<json::Value> saved_quality(const std::string& session);
    // The name a Host is shown by: its computer's name as its inventory or its registration
    // gave it, else its id.
    std::string host_name(const HostKey& host) const;

private:
    json::Array hosts_value();

    json::Object session_value(const SessionSummary& s);

    asio::awaitable<Response> hosts(const Request& request);
    asio::awaitable<Response> report(const Request& request, const RouteParams& params);
    asio::awaitable<Response> quality(const Request& request, const RouteParams& params);
    asio::awaitable<Response> notes(const Request& request, const RouteParams& params);
    asio::awaitable<Response> keep_summary(const Request& request, const RouteParams& params);
    asio::awaitable<Response> maintenance(const Request& request);
    asio::awaitable<Response> audit(const Request& request);
    asio::awaitable<Response> verify(const Request& request);
    asio::awaitable<Response> search(const Request& request);
    asio::awaitable<Response> favourite(const Request& request, const RouteParams& params, bool add);
    asio::awaitable<Response> alert(const Request& request, const RouteParams& params, bool dismiss);

    Accounts& accounts_;
    RemoteApi& remote_;
    Actor actor_;
    Guarded<std::map<std::string, std::set<std::string>, std::less<>>> favourites_;  // user -> Host ids
    struct Alerts {
        json::Array alerts;  // each an object with a text `id` and a `read` flag
        std::uint64_t unread = 0, more = 0;
    };
    Guarded<Alerts> alerts_;
    Guarded<std::map<std::string, json::Value, std::less<>>> qualities_;  // session id -> its saved figures
    struct Notes {
        json::Value ticket_ref, notes;  // text or null
        json::Value summary;            // text or null; its saves leave the notes' version alone
        std::uint64_t version = 0;
    };
    Guarded<std::map<std::string, Notes, std::less<>>> notes_;  // session id -> its notes
    Guarded<json::Value> maintenance_;  // the announced window, null for none
    std::function<std::optional<json::Value>(const std::string&)> work_hours_;
    std::function<void(json::Array&)> client_records_;
};

}  // namespace velmora::devserver
