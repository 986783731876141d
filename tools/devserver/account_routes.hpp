#pragma once
// The website's account routes: a technician changes their own password, administrators issue
// and revoke API tokens for integrations, and invite, enable, disable, promote and recover
// technician accounts. The signed-in technician is the server's one actor; invited technicians
// are kept here with their setup links, which the server stores only as digests, like the API
// tokens. Changing a technician's access signs them out on every device. The console's rules
// hold: X-Tarnis: 1 and a sign-in, no query, strict bodies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {

// A website password's length, in characters.
inline constexpr std::size_t kMinPassword = 16;
inline constexpr std::size_t kMaxPassword = 256;
// How long a technician's setup link works.
inline constexpr std::uint64_t kSetupLinkSeconds = 72 * 3600;
// The permission bits an API token may let enrolled Hosts have; View (1) is always among them.
inline constexpr std::uint64_t kAllHostPermissions = 127;

class AccountRoutes {
public:
    AccountRoutes(Accounts& accounts, RemoteApi& remote, WebsiteRoutes& website, Actor actor = {})
        : accounts_(accounts), remote_(remote), website_(website), actor_(std::move(actor)) {}

    //   POST /auth/change-password {oldPassword, newPassword, code}   the website sign-in's own
    //        password, with a fresh authenticator code; every sign-in of the technician ends
    //   GET  /v1/tokens                     [{id, name, scopes, clientIds, permissions, expires, lastUsed,
    //                                         createdByName, legacy, creatorValid}]
    //   POST /v1/tokens {name, scopes, clientIds, permissions, days} -> {id, token, expires}
    //   POST /v1/tokens/{token}/revoke {}
    //   GET  /v1/identity/technicians        [{id, name, username, isAdmin, enabled, mfaConfirmed, lastSignin}]
    //   POST /v1/identity/technicians/invite {username, name, isAdmin} -> {id, username, token, expires}
    //   PUT  /v1/identity/technicians/{technician} {isAdmin, enabled}
    //   POST /v1/identity/technicians/{technician}/recovery {} -> {id, username, token, expires}
    //   POST /v1/identity/technicians/{technician}/signout {}
    // All but the password change are for administrators; nobody changes their own access here.
    void add_routes(Router& router);

private:
    struct ApiToken {
        std::string id;
        std::string name;
        std::vector<std::string> scopes;
        std::vector<std::string> client_ids;
        std::uint64_t permissions = 0;
        std::uint64_t expires_at = 0;  // Unix seconds
        std::string created_by;        // technician id
        std::string created_by_name;
        std::string digest;  // SHA-256 of the token, hex
    };
    struct Technician {
        std::string id;
        std::string name;
        std::string username;
        bool is_admin = false;
        bool enabled = true;
        bool mfa_confirmed = false;
        std::optional<std::uint64_t> last_signin_ms;
        std::string setup_digest;  // SHA-256 of the open setup link's token, hex; empty for none
        std::uint64_t setup_expires = 0;
    };
    struct Directory {
        std::vector<ApiToken> tokens;           // oldest first
        std::vector<Technician> technicians;  // invited here, oldest first; the actor is not among them
    };

    // The technician of the request when an administrator: 400, 401 or 403 otherwise.
    std::expected<std::string, Response> administrator(const Request& request, bool with_body = false);
    // Whether the technician `id` is an enabled administrator (the actor is one when it is an administrator).
    bool valid_administrator(const Directory& directory, std::string_view id) const;
    // A new setup link for `t` (the one before no longer counts): {id, username, token, expires}.
    std::optional<json::Object> setup_link_answer(Technician& t);

    asio::awaitable<Response> change_password(const Request& request);
    asio::awaitable<Response> tokens(const Request& request);
    asio::awaitable<Response> create_token(const Request& request);
    asio::awaitable<Response> revoke_token(const Request& request, const RouteParams& params);
    asio::awaitable<Response> technicians(const Request& request);
    asio::awaitable<Response> invite(const Request& request);
    asio::awaitable<Response> change_access(const Request& request, const RouteParams& params);
    asio::awaitable<Response> recover(const Request& request, const RouteParams& params);
    asio::awaitable<Response> sign_out(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    WebsiteRoutes& website_;
    Actor actor_;
    Guarded<Directory> directory_;
};

}  // namespace velmora::devserver
