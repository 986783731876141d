/*
 * Serves the website's sign-in, its approval of Viewer sign-ins, step-up confirmation, renaming
 * and revoking of PCs, and the static pages. Signing in takes two calls: `password` hands out a
 * challenge, and `mfa` trades it with an authenticator code for a session cookie. Later calls turn
 * that cookie into a bearer credential, whose digest keys both `sign_ins_` and `step_ups_`. A
 * step-up goes from a link to its confirmation on the page and then to a grant, which the sign-in
 * must fetch itself. The maps are shared between requests, so each access takes that map's lock.
 */
#include "tools/devserver/website_routes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/core/hex.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "tools/devserver/dev_server.hpp"

namespace velmora::devserver {
namespace {

using session::unix_now;

constexpr std::string_view kStepUpText = "This needs a fresh multi-factor sign-in";

// What the website's pages may do: their own scripts and the server's API, nothing else.
constexpr std::string_view kWebsitePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct PasswordBody {
    std::string username;
    std::string password;
};
constexpr auto json_schema(std::type_identity<PasswordBody>) {
    using namespace json;
    return strict_record<PasswordBody>("struct PasswordBody", field("username", &PasswordBody::username),
                                       field("password", &PasswordBody::password));
}

struct MfaBody {
    std::string challenge;
    std::string code;
};
constexpr auto json_schema(std::type_identity<MfaBody>) {
    using namespace json;
    return strict_record<MfaBody>("struct MfaBody", field("challenge", &MfaBody::challenge), field("code", &MfaBody::code));
}

// `claim` passes the id on as it came, so a missing one reaches the SignInApi as no value.
struct ClaimBody {
    std::optional<std::string> id;
    std::string code;
};
constexpr auto json_schema(std::type_identity<ClaimBody>) {
    using namespace json;
    return strict_record<ClaimBody>("struct ClaimBody", field("id", &ClaimBody::id, kDefault),
                                    field("code", &ClaimBody::code));
}

struct CodeBody {
    std::string code;
};
constexpr auto json_schema(std::type_identity<CodeBody>) {
    using namespace json;
    return strict_record<CodeBody>("struct CodeBody", field("code", &CodeBody::code));
}

// Taken by both `step_up` and `step_up_grant`; the scope may be left out.
struct ScopeBody {
    std::optional<std::string> scope;
};
constexpr auto json_schema(std::type_identity<ScopeBody>) {
    using namespace json;
    return strict_record<ScopeBody>("struct ScopeBody", field("scope", &ScopeBody::scope, kDefault));
}

struct NameBody {
    std::string name;
};
constexpr auto json_schema(std::type_identity<NameBody>) {
    using namespace json;
    return strict_record<NameBody>("struct NameBody", field("name", &NameBody::name));
}

// A computer name as the Host can take it: 1 to 15 letters A to Z, digits and hyphens, not only
// digits, and no hyphen first or last.
bool valid_computer_name(std::string_view name) {
    // The empty check comes first because front() and back() need at least one character.
    if (name.empty() || name.size() > 15 || name.front() == '-' || name.back() == '-') return false;
    bool digits_only = true;
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') return false;
        // One letter or hyphen clears the flag for good: "2024" is refused, while "PC-01" and
        // "1-2" pass.
        digits_only = digits_only && digit;
    }
    return !digits_only;
}

// Endings are compared with their case, so "LOGO.PNG" gets the general type at the end.
std::string_view content_type_of(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"}, {".mp4", "video/mp4"},
        {".woff2", "font/woff2"}}};
    // No ending in the table is the end of another, so the order does not matter: "app.json" does
    // not end with ".js".
    for (const auto& [ending, type] : kTypes)
        if (name.ends_with(ending)) return type;
    return "application/octet-stream";
}

// An empty file gives an empty string, while a missing one, a folder or one that cannot be opened
// gives no value. Callers must test for the value, not for its length.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The form with an error code reports failure as false instead of throwing, so an odd path
    // ends as "not found".
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Walks the pairs of a Cookie header and returns the first with this exact name: in "a=1; b=2" the
// second pair loses its leading space and gives "2" for "b". A missing cookie and one with an
// empty value both give an empty string.
std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto end = header.find(';');
        std::string_view pair = header.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // The length test keeps the index in range, and the "=" right after the name stops "ab=1"
        // from answering for "a".
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

// An Authorization header wins over the cookie. The cookie is given the same "Bearer " form, so
// the account checks and `sign_in_of` see one kind of credential whichever way it came.
std::string request_authorization(const Request& request) {
    if (const auto authorization = request[http::field::authorization]; !authorization.empty())
        return std::string(authorization);
    const std::string cookie = cookie_value(request[http::field::cookie], kSessionCookie);
    return cookie.empty() ? std::string() : "Bearer " + cookie;
}

// The time-based one-time code of authenticator apps: an HMAC-SHA-1 over the number of the
// 30-second step, shortened to six digits. If the HMAC fails, the result is empty.
std::string authenticator_code(std::string_view key, std::uint64_t unix_seconds) {
    std::array<unsigned char, 8> counter{};
    std::uint64_t step = unix_seconds / 30;
    // Writes the step number with its highest byte first, as the algorithm demands: step 258 ends
    // in the bytes 1 and 2.
    for (int i = 7; i >= 0; --i, step >>= 8) counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(step);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(), &size) ==
            nullptr ||
        size < 20)
        return {};
    // The low four bits of the last byte choose where to read: 0x5a gives offset 10, so bytes 10
    // to 13 are used. The offset is at most 15, so the last byte read is at most 18, within the 20
    // bytes checked above.
    const unsigned offset = mac[size - 1] & 0x0f;
    // Clearing the top bit leaves a 31-bit number, the same whether it is read as signed or
    // unsigned.
    const std::uint32_t value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) |
                                mac[offset + 3];
    char text[8];
    // The padding keeps leading zeros, so 1234 becomes "001234"; a shorter text would not equal
    // what the person types.
    std::snprintf(text, sizeof text, "%06u", value % 1000000u);
    secure_wipe(mac.data(), mac.size());
    return text;
}

// The gate for signed-in calls: it gives the user, or the finished refusal for the handler to
// return. A missing product header is answered before the credential is looked at.
std::expected<std::string, Response> WebsiteRoutes::signed_in(const Request& request) {
    if (!product_call(request)) return std::unexpected(json_error(request, http::status::bad_request, kProductHeaderMissing));
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) return std::unexpected(json_error(request, user.error(), "Sign in first"));
    return std::move(*user);
}

std::string WebsiteRoutes::sign_in_of(const Request& request) { return sign_in_of(request_authorization(request)); }

// Hashes the whole credential, "Bearer " included, so whoever stores an entry must pass exactly
// the text that `request_authorization` will build later.
std::string WebsiteRoutes::sign_in_of(std::string_view authorization) {
    // A digest, so the maps keep no credential.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // Throws instead of returning an empty text, which would put different sign-ins under one key.
    if (EVP_Digest(authorization.data(), authorization.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("no SHA-256");
    return hex::encode(std::span<const std::uint8_t>(digest.data(), size));
}

// Returns the step that matched and not just success, because callers remember it to tell a newer
// code from a used one.
std::optional<std::uint64_t> WebsiteRoutes::code_step(std::string_view key, std::string_view code) {
    // With step 100 running, the codes of 99, 100 and 101 are accepted, a window of 90 seconds.
    // Should two steps share a code, the later one is returned.
    const std::uint64_t step = unix_now() / 30;
    std::optional<std::uint64_t> matched;
    // The step before and after count too, for clocks a little apart; every one is compared.
    for (const std::uint64_t at : {step - 1, step, step + 1})
        if (constant_time_equal(authenticator_code(key, at * 30), code)) matched = at;
    return matched;
}

// An entry in the map is not enough: the account must still accept the credential, so a revoked
// Viewer gets nothing even while its entry remains. The result is a copy, usable after the lock is
// gone.
std::optional<WebsiteRoutes::WebsiteSignIn> WebsiteRoutes::website_sign_in(const Request& request) {
    auto sign_ins = sign_ins_.lock();
    const auto it = sign_ins->find(sign_in_of(request));
    if (it == sign_ins->end() || !accounts_.viewer_user(request_authorization(request))) return std::nullopt;
    return it->second;
}

// Takes a code once per user. After step 100 was used, a code of 100 or 99 is refused though still
// in the window, and 101 is accepted.
bool WebsiteRoutes::take_fresh_code(const std::string& username, std::string_view key, std::string_view code) {
    const auto step = code_step(key, code);
    auto steps = code_steps_.lock();
    // A user seen for the first time gets an entry of 0, which the step of any present-day code
    // exceeds.
    std::uint64_t& latest = (*steps)[username];
    if (!step || *step <= latest) return false;
    latest = *step;
    return true;
}

// The sign-in is checked first, so a caller without one is told to sign in and learns nothing
// about roles.
std::expected<std::string, Response> WebsiteRoutes::administrator(const Request& request) {
    auto user = signed_in(request);
    if (user && !actor_.is_admin)
        return std::unexpected(json_error(request, http::status::forbidden, "Only administrators may do this"));
    return user;
}

// Gives the address of the confirmation page and sets `expires` to the end of that link. `fresh`
// forces a new link, which makes the earlier one useless.
std::string WebsiteRoutes::step_up_link(const std::string& sign_in, bool fresh, std::uint64_t& expires) {
    auto step_ups = step_ups_.lock();
    StepUp& s = (*step_ups)[sign_in];
    // A link still good is named again, so the one a person has open keeps working.
    if (fresh || s.code.empty() || unix_now() >= s.link_expires) {
        s.code = random_hex(16);
        s.link_expires = unix_now() + kStepUpLinkSeconds;
        // A new code needs its own confirmation; without the reset, one given for the old link
        // would count for this one. A grant already running is left as it is.
        s.confirmed = false;
    }
    expires = s.link_expires;
    return origin_ + "/step-up?code=" + s.code;
}

// No value means the caller may go on; otherwise it returns the refusal, whose `error` member
// tells the page to start a step-up.
std::optional<Response> WebsiteRoutes::step_up_refusal(const Request& request) {
    if (step_up_granted(sign_in_of(request))) return std::nullopt;
    return json_response(request, http::status::forbidden,
                         json::to_text(json::Object{{"error", "step_up_required"}, {"message", kStepUpText}}));
}

// The id stays the same for as long as one grant lasts and changes with the next, so a caller can
// tell grants apart.
std::optional<std::string> WebsiteRoutes::step_up_grant_id(const Request& request) {
    auto step_ups = step_ups_.lock();
    const auto it = step_ups->find(sign_in_of(request));
    if (it == step_ups->end() || unix_now() >= it->second.granted_until) return std::nullopt;
    return it->second.grant_id;
}

bool WebsiteRoutes::step_up_granted(const std::string& sign_in) {
    auto step_ups = step_ups_.lock();
    const auto it = step_ups->find(sign_in);
    // The grant ends at the very second of `granted_until`. A sign-in without an entry has none.
    return it != step_ups->end() && unix_now() < it->second.granted_until;
}

// First half of the sign-in: the right password earns a challenge and no session yet. The user's
// authenticator key waits with the challenge for `mfa`.
asio::awaitable<Response> WebsiteRoutes::password(const Request& request) {
    if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
    auto body = json_body<PasswordBody>(request);
    if (!body) co_return std::move(body.error());
    auto key = accounts_.technician_key(body->username, body->password);
    // Wiped before the result is looked at, so a wrong password is cleared as well.
    secure_wipe(body->password.data(), body->password.size());
    if (!key) co_return json_error(request, http::status::unauthorized, "Wrong username or password");
    const std::string challenge = random_hex(16);
    // The username is copied, not moved, because the answer below still needs it.
    challenges_.lock()->insert_or_assign(challenge, Challenge{std::move(*key), body->username});
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Object{{"challenge", challenge}, {"username", body->username}}));
}

asio::awaitable<Response> WebsiteRoutes::mfa(const Request& request) {
    if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
    auto body = json_body<MfaBody>(request);
    if (!body) co_return std::move(body.error());
    // Moved out of the map so that the code is checked after the lock is released.
    std::optional<Challenge> challenge;
    {
        // A challenge is tried once, right or wrong.
        auto challenges = challenges_.lock();
        if (auto it = challenges->find(body->challenge); it != challenges->end()) {
            challenge = std::move(it->second);
            challenges->erase(it);
        }
    }
    if (!challenge) co_return json_error(request, http::status::bad_request, "Start signing in again");
    // Signing in again within the same step keeps working; only later uses need a newer code.
    const auto step = code_step(challenge->key.view(), body->code);
    if (!step) co_return json_error(request, http::status::unauthorized, "That code is not right");
    {
        auto steps = code_steps_.lock();
        std::uint64_t& latest = (*steps)[challenge->username];
        // Never lowers the stored step: with 101 on record, a sign-in with the code of 100
        // succeeds and leaves 101, so `take_fresh_code` still refuses everything up to it.
        latest = std::max(latest, *step);
    }
    std::string token = random_hex(32);
    accounts_.add_viewer(actor_.id, SecretBytes(token));
    // The key is the digest of the same text the cookie will later yield, otherwise
    // `website_sign_in` would not find the entry. The time is stored in milliseconds, hence the
    // factor. This and the cookie need the token, so both come before it is wiped.
    sign_ins_.lock()->insert_or_assign(sign_in_of("Bearer " + token), WebsiteSignIn{challenge->username, unix_now() * 1000});
    Response response = json_response(request, http::status::ok, json::to_text(sign_in_.actor_value()));
    response.set(http::field::set_cookie,
                 std::string(kSessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    secure_wipe(token.data(), token.size());
    co_return response;
}

// The credential is revoked at the account and its entry removed; both steps read it from the
// request, not from the cookie being cleared.
asio::awaitable<Response> WebsiteRoutes::logout(const Request& request) {
    auto user = signed_in(request);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    accounts_.revoke_viewer(request_authorization(request));
    sign_ins_.lock()->erase(sign_in_of(request));
    Response response = json_response(request, http::status::ok, "{}");
    // Max-Age=0 makes the browser drop the cookie. It does so only if name and path match those
    // set in `mfa`.
    response.set(http::field::set_cookie, std::string(kSessionCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    co_return response;
}

asio::awaitable<Response> WebsiteRoutes::claim(const Request& request) {
    auto user = signed_in(request);
    if (!user) co_return std::move(user.error());
    auto body = json_body<ClaimBody>(request);
    if (!body) co_return std::move(body.error());
    const auto id = sign_in_.claim(body->code, body->id);
    if (!id) co_return json_error(request, http::status::not_found, "No Viewer sign-in waits with this code");
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"id", *id}}));
}

// Approving takes the id and the matching code together, while `deny` needs the id alone. In both,
// the user is looked up just to refuse callers who are not signed in.
asio::awaitable<Response> WebsiteRoutes::approve(const Request& request, const RouteParams& params) {
    auto user = signed_in(request);
    if (!user) co_return std::move(user.error());
    auto body = json_body<CodeBody>(request);
    if (!body) co_return std::move(body.error());
    if (!sign_in_.approve_with_code(std::string(params["id"]), body->code))
        co_return json_error(request, http::status::forbidden, "The code does not match a Viewer sign-in waiting here");
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> WebsiteRoutes::deny(const Request& request, const RouteParams& params) {
    auto user = signed_in(request);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    if (!sign_in_.decide(std::string(params["id"]), SignInApi::Outcome::denied))
        co_return json_error(request, http::status::not_found, "No such sign-in waiting");
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> WebsiteRoutes::step_up(const Request& request) {
    auto user = signed_in(request);
    if (!user) co_return std::move(user.error());
    auto body = json_body<ScopeBody>(request);
    if (!body) co_return std::move(body.error());
    std::uint64_t expires = 0;
    // Asking here always makes a new link, so a confirmation page opened earlier stops working.
    const std::string url = step_up_link(sign_in_of(request), true, expires);
    co_return json_response(request, http::status::ok, json::to_text(json::Object{{"expiresAt", expires}, {"url", url}}));
}

// Turns a confirmed link into a grant for the sign-in that asks. Until the confirmation is there,
// it answers 403 with the link to open, so the page can simply ask again.
asio::awaitable<Response> WebsiteRoutes::step_up_grant(const Request& request) {
    auto user = signed_in(request);
    if (!user) co_return std::move(user.error());
    auto body = json_body<ScopeBody>(request);
    if (!body) co_return std::move(body.error());
    const std::uint64_t now = unix_now();
    {
        // The lock lives in its own block because `step_up_link` below takes the same one.
        auto step_ups = step_ups_.lock();
        auto it = step_ups->find(sign_in_of(request));
        if (it != step_ups->end() && it->second.confirmed && now < it->second.link_expires) {
            // Uses the confirmation up: with the flag down and the code cleared, one confirmation
            // gives one grant, and the next step-up has to start with a new link.
            it->second.confirmed = false;
            it->second.code.clear();
            it->second.granted_until = now + kStepUpGrantSeconds;
            it->second.grant_id = random_hex(16);
            co_return json_response(request, http::status::ok,
                                    json::to_text(json::Object{{"expiresAt", it->second.granted_until}}));
        }
    }
    std::uint64_t expires = 0;
    // Not fresh, so asking repeatedly names the same link while it lasts and does not spoil the
    // page the person has open.
    const std::string url = step_up_link(sign_in_of(request), false, expires);
    co_return json_response(request, http::status::forbidden,
                            json::to_text(json::Object{{"error", "step_up_required"},
                                                       {"message", "Finish the multi-factor sign-in first"},
                                                       {"signInUrl", url}}));
}

// Needs no sign-in, since the code in the link is what identifies the step-up. Opening the page
// changes nothing; the confirmation is the POST its button sends.
asio::awaitable<Response> WebsiteRoutes::step_up_page(const Request& request) {
    const auto code = query_parameter(request, "code");
    bool waiting = false;
    if (code) {
        auto step_ups = step_ups_.lock();
        // Entries whose code was used up are passed over, since an empty `code` parameter would
        // otherwise equal their cleared one.
        for (const auto& [sign_in, s] : *step_ups)
            waiting = waiting || (!s.code.empty() && constant_time_equal(s.code, *code) && unix_now() < s.link_expires);
    }
    if (!waiting) {
        co_return html_response(request, http::status::not_found,
                                html_page("Velmora", "<p>This confirmation link is not valid any more.</p>"));
    }
    // The code comes from the address, so it is escaped before it goes into the form's action.
    co_return html_response(
        request, http::status::ok,
        html_page("Confirm it is you · Velmora",
                  "<h1>Confirm it is you</h1><p>This development server stands in for the multi-factor sign-in.</p>"
                  "<form method=\"post\" action=\"/auth/step-up/" +
                      html_escape(*code) + "\"><button type=\"submit\">Confirm</button></form>"));
}

// Repeats the checks of the page, as the link may have run out or been replaced since it was
// shown.
asio::awaitable<Response> WebsiteRoutes::step_up_confirm(const Request& request, const RouteParams& params) {
    const std::string_view code = params["code"];
    bool confirmed = false;
    {
        auto step_ups = step_ups_.lock();
        for (auto& [sign_in, s] : *step_ups) {
            if (s.code.empty() || !constant_time_equal(s.code, code) || unix_now() >= s.link_expires) continue;
            // Marks the link as confirmed and grants nothing yet; the grant comes when the sign-in
            // that owns this entry calls `step_up_grant`.
            s.confirmed = true;
            confirmed = true;
        }
    }
    if (!confirmed) {
        co_return html_response(request, http::status::not_found,
                                html_page("Velmora", "<p>This confirmation link is not valid any more.</p>"));
    }
    co_return html_response(request, http::status::ok,
                            html_page("Confirmed · Velmora", "<p>Confirmed. Go back to Velmora and continue.</p>"));
}

// Records the new name as pending on the PC's account entry; an OK answer does not mean the PC
// already carries it.
asio::awaitable<Response> WebsiteRoutes::rename(const Request& request, const RouteParams& params) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    auto body = json_body<NameBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_computer_name(body->name))
        co_return json_error(request, http::status::bad_request, "This is not a computer name the PC can take");
    // Comes after the name check, so nobody is sent through a confirmation for a name that would
    // be refused anyway.
    if (auto refused = step_up_refusal(request)) co_return std::move(*refused);
    if (!accounts_.set_pending_rename(actor_.tenant_id, params["host"], body->name))
        co_return json_error(request, http::status::not_found, "No such PC");
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> WebsiteRoutes::revoke(const Request& request, const RouteParams& params) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    if (!accounts_.remove_host(actor_.tenant_id, params["host"]))
        co_return json_error(request, http::status::not_found, "No such PC");
    co_return json_response(request, http::status::ok, "{}");
}

// Serves one file of the website. The folder is fixed by the route and the name comes from the
// address, so the name is what gets checked; the length 3 is spelled out so that the NUL character
// is among those refused.
asio::awaitable<Response> WebsiteRoutes::page(const Request& request, std::string folder, std::string name) {
    // One name inside the folder: nothing that climbs out or names a hidden file.
    if (!pages_ || name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        co_return json_error(request, http::status::not_found, kNoSuchPath);
    const std::filesystem::path dir = folder.empty() ? *pages_ : *pages_ / folder;
    std::optional<std::string> body = read_file(dir / name);
    std::string shown = name;
    // For "devices" without such a file, "devices.html" is tried and then the front page. Assets
    // are left out: a missing script must give 404 and not HTML under a script's address.
    if (!body && folder != "assets") {
        // The website's own addresses without a file are its front page's views.
        if ((body = read_file(dir / (name + ".html")))) shown = name + ".html";
        else if ((body = read_file(*pages_ / "index.html"))) shown = "index.html";
    }
    if (!body) co_return json_error(request, http::status::not_found, kNoSuchPath);
    // Goes by the file actually served, so "devices" answered from "index.html" is sent as HTML.
    const std::string_view type = content_type_of(shown);
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, type);
    // HTML alone carries the policy and is never stored, so a browser fetches the page anew each
    // time.
    if (type.starts_with("text/html")) {
        response.set("Content-Security-Policy", kWebsitePolicy);
        response.set(http::field::cache_control, "no-store");
    }
    response.body() = std::move(*body);
    response.keep_alive(request.keep_alive());
    // Has to follow the body, because it sets the content length from it.
    response.prepare_payload();
    co_return response;
}

// The handlers keep `this` and work on references to the request, so this object and the request
// must both outlive a running call.
void WebsiteRoutes::add_routes(Router& router) {
    using R = const Request&;
    using P = const RouteParams&;
    router.add(http::verb::post, "/auth/password", [this](R r, P) { return password(r); });
    router.add(http::verb::post, "/auth/mfa", [this](R r, P) { return mfa(r); });
    router.add(http::verb::post, "/auth/logout", [this](R r, P) { return logout(r); });
    // This lambda is itself a coroutine: its captured `this` lives in the lambda object, which
    // must therefore exist until the answer is finished.
    router.add(http::verb::get, "/v1/desktop/approvals", [this](R r, P) -> asio::awaitable<Response> {
        auto user = signed_in(r);
        if (!user) co_return std::move(user.error());
        if (!r.body().empty()) co_return json_error(r, http::status::bad_request, "This request has no body");
        co_return json_response(r, http::status::ok, json::to_text(json::Value(sign_in_.waiting_approvals())));
    });
    router.add(http::verb::post, "/v1/desktop/login/claim", [this](R r, P) { return claim(r); });
    router.add(http::verb::post, "/v1/desktop/login/{id}/approve", [this](R r, P p) { return approve(r, p); });
    router.add(http::verb::post, "/v1/desktop/login/{id}/deny", [this](R r, P p) { return deny(r, p); });
    router.add(http::verb::get, "/v1/identity/devices", [this](R r, P) -> asio::awaitable<Response> {
        auto user = signed_in(r);
        if (!user) co_return std::move(user.error());
        // The development server keeps no list of devices: the one asking is the one shown.
        json::Array devices;
        devices.push_back(json::Object{{"current", true}, {"deviceName", "This browser"}, {"id", "current"},
                                       {"kind", "browser"}, {"lastUsed", unix_now()}, {"technicianId", actor_.id},
                                       {"technicianName", actor_.name}});
        co_return json_response(r, http::status::ok, json::to_text(json::Value(std::move(devices))));
    });
    router.add(http::verb::post, "/v1/remote/step-up", [this](R r, P) { return step_up(r); });
    router.add(http::verb::post, "/v1/remote/step-up/grant", [this](R r, P) { return step_up_grant(r); });
    router.add(http::verb::get, "/step-up", [this](R r, P) { return step_up_page(r); });
    router.add(http::verb::post, "/auth/step-up/{code}", [this](R r, P p) { return step_up_confirm(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/rename", [this](R r, P p) { return rename(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/revoke", [this](R r, P p) { return revoke(r, p); });
    // Without a pages folder the API routes above still work, and no page or front page is
    // registered.
    if (!pages_) return;
    sign_in_.set_front_page([this](R r, P) { return page(r, "", "index.html"); });
    router.add(http::verb::get, "/{page}", [this](R r, P p) { return page(r, "", std::string(p["page"])); });
    // The loop variable points to a string literal, so capturing the pointer by value stays valid
    // after the loop ends.
    for (const char* folder : {"assets", "support"}) {
        router.add(http::verb::get, std::string("/") + folder + "/{page}",
                   [this, folder](R r, P p) { return page(r, folder, std::string(p["page"])); });
    }
}

}  // namespace velmora::devserver
