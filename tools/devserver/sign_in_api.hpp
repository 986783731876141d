#pragma once
// The development server's sign-in road for the desktop program: the server
// configuration, pending desktop logins and their polls, the signed-in actor,
// sign-out, and the two browser pages a person uses to finish a login (the
// approval page and the stand-in for Microsoft sign-in). A finished login mints
// a Viewer token of 64 characters into the server's one set of accounts, so the
// session routes and the relay accept it like any other.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/core/guarded.hpp"
#include "engine/core/secret.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

// Who signs in through the development server.
struct Actor {
    std::string id = "technician";
    std::string name = "Development Technician";
    std::string tenant_id = "tenant-1";
    bool is_admin = true;
};

inline constexpr std::chrono::minutes kLoginLife{10};

// Helpers of the server's pages and small routes.
inline constexpr std::string_view kProductHeaderMissing = "Missing product header";
// Whether the request carries the product's header, as every call of the program and the website does.
inline bool product_call(const Request& request) { return request["x-tarnis"] == "1"; }
std::string random_hex(std::size_t bytes);
std::string html_escape(std::string_view text);
// A whole page for a person's browser.
std::string html_page(std::string_view title, std::string_view body);
// One query parameter of a browser request, decoded; nothing when it is absent or repeated.
std::optional<std::string> query_parameter(const Request& request, std::string_view name);
// A refusal unless the body is an empty JSON object, as sign-out and the test hooks take.
std::optional<Response> refuse_unless_empty(const Request& request);

class SignInApi {
public:
    // `origin`: the server's own origin, which the sign-in link names.
    // `approve_at_once`: every approval-code login is approved when it begins.
    SignInApi(Accounts& accounts, std::string origin, Actor actor = {}, bool approve_at_once = false)
        : accounts_(accounts), origin_(std::move(origin)), actor_(std::move(actor)), approve_at_once_(approve_at_once) {}

    //   GET  /auth/config                      {"localAuth": true, "microsoft": true}
    //   POST /v1/desktop/login                 {deviceName, clientVersion[, sso: true]} -> {id, secret, approvalCode, expires}
    //   POST /v1/desktop/login/{id}/poll       {secret[, handoff]} -> pending {"status"} or {token, actor}
    //   GET  /v1/me                            the actor of the bearer token
    //   POST /v1/identity/logout               {} with the bearer token, which is revoked
    //   GET  /?approve={id}                    the approval page; its button posts
    //   POST /auth/approve/{id}
    //   GET  /auth/microsoft/viewer?login={id}[&port={p}]   hands a one-time code back to the Viewer
    void add_routes(Router& router);
    // Only for a server with test hooks:
    //   POST /v1/test/logins/{id}/approve, /v1/test/logins/{id}/deny     {}
    //   POST /v1/test/logins/{id}/approve {"technician"}   signs the Viewer in as that colleague
    //   POST /v1/test/tokens/revoke                                      {"token"}
    void add_test_routes(Router& router);

    // The name of another technician of the server, whom a test may sign a Viewer in as;
    // nothing for one the server does not know.
    using ColleagueNames = std::function<std::optional<std::string>(const std::string& id)>;
    void set_colleague_names(ColleagueNames names) { colleague_names_ = std::move(names); }

    // Adds members to what GET /auth/config answers (the server's other switches).
    void set_config_members(std::function<void(json::Object&)> add) { config_members_ = std::move(add); }

    enum class Outcome { approved, denied };
    // False for an unknown or finished login. An approval for `technician` (a colleague's id)
    // signs the Viewer in as them rather than as the actor.
    bool decide(const std::string& id, Outcome outcome, const std::string& technician = {});

    // The approval-code logins still waiting, as the website's approvals list shows them.
    json::Array waiting_approvals();
    // The waiting approval-code login whose code this is (and whose id, when one is given).
    std::optional<std::string> claim(std::string_view code, std::optional<std::string_view> id);
    // Approves the waiting approval-code login when `code` is its code; false otherwise.
    bool approve_with_code(const std::string& id, std::string_view code);
    // What GET / answers without ?approve= (the website's front page, when the server has one).
    void set_front_page(Handler page) { front_page_ = std::move(page); }
    // The actor as /v1/me answers it.
    json::Value actor_value() const { return actor_value(actor_); }

private:
    struct Login {
        SecretBytes secret;
        std::string approval_code;
        std::string device_name;
        bool sso = false;
        bool approved = false;
        bool denied = false;
        SecretBytes handoff;  // the one-time code of a Microsoft sign-in, once the browser got it
        std::chrono::steady_clock::time_point expires;
        std::string expires_text;
        std::string client_version;
        std::string created_text;
        std::string technician;  // a colleague the login is approved for; empty: the actor
    };

    static json::Value actor_value(const Actor& actor);
    // Who the Viewer user `user` is: the actor, a colleague, or the actor's record under that id.
    Actor actor_of(const std::string& user) const;

    asio::awaitable<Response> begin(const Request& request);
    asio::awaitable<Response> poll(const Request& request, const RouteParams& params);
    asio::awaitable<Response> approval_page(const Request& request);
    asio::awaitable<Response> microsoft_page(const Request& request);

    Accounts& accounts_;
    std::string origin_;
    Actor actor_;
    bool approve_at_once_;
    std::function<void(json::Object&)> config_members_;
    ColleagueNames colleague_names_;
    Handler front_page_;
    Guarded<std::map<std::string, Login, std::less<>>> logins_;
};

}  // namespace velmora::devserver
