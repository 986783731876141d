#pragma once
// The organisation's website on the development server: its own sign-in (username and password,
// then an authenticator code, giving a session cookie), the approvals of waiting Viewer sign-ins,
// the confirm-it-is-you step-up that renaming a PC needs, renaming and revoking PCs, and the
// built front-end as its pages. The cookie stands for the technician like a Viewer's token, in
// the server's one set of accounts, so the console routes take either.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

// The website's sign-in cookie.
inline constexpr std::string_view kSessionCookie = "velmora-session";
// How long a confirmed step-up lets sensitive actions run, and how long its link is good for.
inline constexpr std::uint64_t kStepUpGrantSeconds = 600;
inline constexpr std::uint64_t kStepUpLinkSeconds = 300;

// The credential of a request: its Authorization header, or else its website sign-in cookie as
// "Bearer <value>", for Accounts::viewer_user.
std::string request_authorization(const Request& request);

// The authenticator's code of `key` for the 30-second step that `unix_seconds` falls in.
std::string authenticator_code(std::string_view key, std::uint64_t unix_seconds);

class WebsiteRoutes {
public:
    // `origin`: the server's own, which step-up links name. `pages`: the built front-end
    // (desktop/web/dist), served at the website's paths; without it the server has no pages.
    WebsiteRoutes(Accounts& accounts, SignInApi& sign_in, std::string origin,
                  std::optional<std::filesystem::path> pages, Actor actor = {})
        : accounts_(accounts), sign_in_(sign_in), origin_(std::move(origin)), pages_(std::move(pages)),
          actor_(std::move(actor)) {}

    //   POST /auth/password {username, password} -> {challenge, username}
    //   POST /auth/mfa {challenge, code} -> the actor, and the sign-in cookie
    //   POST /auth/logout {}                         the cookie's sign-in ends
    //   GET  /v1/desktop/approvals                   [{id, deviceName, technicianId, technicianName,
    //                                                  requestedFrom, createdAt, clientVersion, expires}]
    //   POST /v1/desktop/login/claim {code} or {id, code} -> {id}
    //   POST /v1/desktop/login/{id}/approve {code}, POST /v1/desktop/login/{id}/deny {}
    //   GET  /v1/identity/devices                    [{id, deviceName, kind, current, technicianId, ...}]
    //   POST /v1/remote/step-up {} or {scope} -> {url, expiresAt}; GET /step-up?code= (the page a
    //        person confirms on) and POST /auth/step-up/{code}
    //   POST /v1/remote/step-up/grant {} or {scope} -> {expiresAt}, or 403 {error: "step_up_required",
    //        message, signInUrl} until the step-up was confirmed
    //   POST /v1/remote/hosts/{host}/rename {name}   (an administrator with a step-up grant)
    //   POST /v1/remote/hosts/{host}/revoke {}       (an administrator)
    //   GET  /, /{page}, /assets/{file}, /support/{page}   the website's pages
    // Every route but the pages and the Confirm button's POST takes X-Tarnis: 1, and all after the
    // sign-in a token or the cookie.
    void add_routes(Router& router);

    // The 403 {error: "step_up_required", message} of a sensitive action whose sign-in has no
    // step-up grant now, or nothing when it has one.
    std::optional<Response> step_up_refusal(const Request& request);
    // The id of the step-up grant the request's sign-in holds now, which signed work names.
    std::optional<std::string> step_up_grant_id(const Request& request);

    // Who a website sign-in is: the username it signed in with and when (unix ms); nothing for
    // a request that is not one of this website's sign-ins (a Viewer's token, say).
    struct WebsiteSignIn {
        std::string username;
        std::uint64_t at_ms = 0;
    };
    std::optional<WebsiteSignIn> website_sign_in(const Request& request);
    // Whether `code` is the authenticator's code of `key` near now and of a later step than any
    // the username used before, so one code read off the authenticator counts once; a code that
    // is taken counts as used.
    bool take_fresh_code(const std::string& username, std::string_view key, std::string_view code);

private:
    struct StepUp {
        std::string code;  // of the latest link
        std::uint64_t link_expires = 0;
        bool confirmed = false;
        std::uint64_t granted_until = 0;
        std::string grant_id;  // of the latest grant
    };

    // The signed-in technician of a request: 400 without X-Tarnis, 401 without a sign-in.
    std::expected<std::string, Response> signed_in(const Request& request);
    std::expected<std::string, Response> administrator(const Request& request);
    // What a step-up belongs to: the request's sign-in (a fresh sign-in counts for its own session only).
    static std::string sign_in_of(const Request& request);
    static std::string sign_in_of(std::string_view authorization);
    // The step (unix seconds / 30) whose code of `key` `code` is, near now; nothing when none is.
    static std::optional<std::uint64_t> code_step(std::string_view key, std::string_view code);
    // The sign-in's step-up link: a new one when `fresh` or when there is none still good.
    std::string step_up_link(const std::string& sign_in, bool fresh, std::uint64_t& expires);
    bool step_up_granted(const std::string& sign_in);

    asio::awaitable<Response> password(const Request& request);
    asio::awaitable<Response> mfa(const Request& request);
    asio::awaitable<Response> logout(const Request& request);
    asio::awaitable<Response> claim(const Request& request);
    asio::awaitable<Response> approve(const Request& request, const RouteParams& params);
    asio::awaitable<Response> deny(const Request& request, const RouteParams& params);
    asio::awaitable<Response> step_up(const Request& request);
    asio::awaitable<Response> step_up_grant(const Request& request);
    asio::awaitable<Response> step_up_page(const Request& request);
    asio::awaitable<Response> step_up_confirm(const Request& request, const RouteParams& params);
    asio::awaitable<Response> rename(const Request& request, const RouteParams& params);
    asio::awaitable<Response> revoke(const Request& request, const RouteParams& params);
    asio::awaitable<Response> page(const Request& request, std::string folder, std::string name);

    Accounts& accounts_;
    SignInApi& sign_in_;
    std::string origin_;
    std::optional<std::filesystem::path> pages_;
    Actor actor_;
    struct Challenge {
        SecretBytes key;  // the authenticator's
        std::string username;
    };
    Guarded<std::map<std::string, Challenge, std::less<>>> challenges_;
    Guarded<std::map<std::string, WebsiteSignIn, std::less<>>> sign_ins_;  // sign_in_of -> who signed in
    Guarded<std::map<std::string, std::uint64_t, std::less<>>> code_steps_;  // username -> latest step used
    Guarded<std::map<std::string, StepUp, std::less<>>> step_ups_;       // sign_in_of -> its step-up
};

}  // namespace velmora::devserver
