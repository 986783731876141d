/*
 * Answers the console's account requests: changing one's own password, handling API tokens, and
 * inviting, changing, recovering and signing out technicians. Handlers start with administrator(),
 * except change_password, which needs a website sign-in instead of administrator rights; the
 * request is then checked, and state changes last. Tokens and technicians are shared state in
 * directory_, reached through lock(), while passwords and sign-ins are kept behind accounts_ and
 * website_. Token and setup link secrets leave once, in the answer that creates them, and the
 * directory keeps their SHA-256 digests. A changed password, changed access or a recovery ends
 * with revoke_user, so earlier sign-ins do not outlast it.
 */
#include "tools/devserver/account_routes.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "tools/devserver/console_routes.hpp"

namespace velmora::devserver {
namespace {

using session::unix_now;

// The closed list create_token checks against by exact text. A scope missing here is refused with
// 400.
constexpr std::array<std::string_view, 4> kScopes{"inventory.read", "sessions.read", "audit.read", "enrollments.create"};
constexpr std::array<std::uint64_t, 3> kTokenDays{7, 30, 90};
// Counted in characters by utf8_characters, not in bytes, so an accented letter uses up one of the
// 120.
constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMinUsername = 3;

// Shared by change_access and recover, which refuse the caller's own id. sign_out accepts it.
constexpr std::string_view kOwnAccess = "Ask another administrator to change your own access";

// Both passwords are wiped by change_password when it ends; the code stays text so that leading
// zeros survive.
struct PasswordChange {
    std::string old_password;
    std::string new_password;
    std::string code;
};
// The std::type_identity argument carries just the type, which lets each request body here have
// its own overload under the one name json_schema.
constexpr auto json_schema(std::type_identity<PasswordChange>) {
    using namespace json;
    using B = PasswordChange;
    return strict_record<B>("struct PasswordChange", field("oldPassword", &B::old_password),
                            field("newPassword", &B::new_password), field("code", &B::code));
}

struct TokenAsk {
    std::string name;
    std::vector<std::string> scopes;
    std::vector<std::string> client_ids;
    std::uint64_t permissions = 0;
    std::uint64_t days = 0;
};
constexpr auto json_schema(std::type_identity<TokenAsk>) {
    using namespace json;
    using B = TokenAsk;
    return strict_record<B>("struct TokenAsk", field("name", &B::name), field("scopes", &B::scopes),
                            field("clientIds", &B::client_ids), field("permissions", &B::permissions),
                            field("days", &B::days));
}

struct Invitation {
    std::string username;
    std::string name;
    bool is_admin = false;
};
constexpr auto json_schema(std::type_identity<Invitation>) {
    using namespace json;
    using B = Invitation;
    return strict_record<B>("struct Invitation", field("username", &B::username), field("name", &B::name),
                            field("isAdmin", &B::is_admin));
}

// change_access writes both flags from the body, so a request states the whole access wanted, not
// just the part that changes.
struct Access {
    bool is_admin = false;
    bool enabled = false;
};
constexpr auto json_schema(std::type_identity<Access>) {
    using namespace json;
    return strict_record<Access>("struct Access", field("isAdmin", &Access::is_admin), field("enabled", &Access::enabled));
}

// Gives 64 hex characters. The digest cannot be turned back into the secret, so a presented secret
// has to be hashed the same way and compared.
std::string digest_of(std::string_view secret) { return hex::encode(crypto::sha256(secret)); }

// A name as a person types it: some text, no more than 120 characters, no space around it, no
// control characters.
bool good_name(std::string_view text, std::size_t least = 1) {
    const std::size_t n = utf8_characters(text);
    // The length test comes first because front() and back() need a non-empty text. This holds as
    // long as least is 1 or more.
    if (n < least || n > kMaxName || text.front() == ' ' || text.back() == ' ') return false;
    // The cast matters where char is signed: the first byte of "é", 0xC3, would be -61 there, fall
    // below 0x20 and be refused as a control character.
    return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

json::Array texts(const std::vector<std::string>& values) {
    json::Array out;
    for (const std::string& v : values) out.push_back(v);
    return out;
}

// Each of `values` once and none empty.
bool distinct(const std::vector<std::string>& values) {
    // The set drops repeats, so the sizes differ when a value occurs twice: {"a", "a"} gives 1
    // against 2. The emptiness test is on the list, not on its strings; create_token looks each
    // string up in a known set afterwards.
    const std::set<std::string_view> seen(values.begin(), values.end());
    return seen.size() == values.size() && !values.empty();
}

}  // namespace

// Gives the caller's user id, or the finished error response for the handler to return. The
// administrator test comes after console_request has accepted the request, so a request refused
// there gets that error and not the 403.
std::expected<std::string, Response> AccountRoutes::administrator(const Request& request, bool with_body) {
    auto read = console_request(accounts_, request, {}, with_body);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!actor_.is_admin)
        return std::unexpected(json_error(request, http::status::forbidden, "Only administrators may do this"));
    return std::move(read->user);
}

// The caller is judged by actor_, without a look at the directory; another id needs an entry that
// is both administrator and enabled. An id found nowhere gives false. It takes the directory as an
// argument and does no locking itself.
bool AccountRoutes::valid_administrator(const Directory& directory, std::string_view id) const {
    if (id == actor_.id) return actor_.is_admin;
    return std::ranges::any_of(directory.technicians,
                               [&](const Technician& t) { return t.id == id && t.is_admin && t.enabled; });
}

// Makes a new setup secret for t and gives the answer that carries it. Without randomness it
// returns before touching t. Overwriting setup_digest means an earlier link of the same technician
// no longer matches. The caller must hold the directory's lock if t is an entry in it.
std::optional<json::Object> AccountRoutes::setup_link_answer(Technician& t) {
    std::string token = random_hex(32);
    if (token.empty()) return std::nullopt;
    t.setup_digest = digest_of(token);
    // Kept in seconds, while iso_time takes milliseconds, hence the factor of 1000 below.
    t.setup_expires = unix_now() + kSetupLinkSeconds;
    json::Object answer{{"id", t.id}, {"username", t.username}, {"token", token},
                        {"expires", iso_time(t.setup_expires * 1000)}};
    // Must follow the building of answer, which needs the token's text; this clears the local
    // string.
    secure_wipe(token.data(), token.size());
    return answer;
}

asio::awaitable<Response> AccountRoutes::change_password(const Request& request) {
    auto read = console_request(accounts_, request, {});
    if (!read) co_return std::move(read.error());
    // console_request can succeed without a website sign-in, so this is asked separately. Its
    // username, not one from the body, decides whose password changes.
    const auto sign_in = website_.website_sign_in(request);
    if (!sign_in)
        co_return json_error(request, http::status::forbidden, "Change your password on the website, signed in with it");
    auto body = json_body<PasswordChange>(request);
    if (!body) co_return std::move(body.error());
    // The destructor wipes the passwords on each co_return below, refusals included. It refers to
    // body, which is declared earlier and therefore destroyed later, so the strings still exist
    // when it runs.
    struct Wipe {
        PasswordChange& b;
        ~Wipe() {
            secure_wipe(b.old_password.data(), b.old_password.size());
            secure_wipe(b.new_password.data(), b.new_password.size());
        }
    } wipe{*body};
    // The old password has just an upper bound, which keeps oversized input away from the key
    // derivation; the new one has both bounds.
    const std::size_t length = utf8_characters(body->new_password);
    if (utf8_characters(body->old_password) > kMaxPassword || length < kMinPassword || length > kMaxPassword)
        co_return json_error(request, http::status::bad_request, "A new password has 16 to 256 characters");
    if (body->code.size() != 6 || !std::ranges::all_of(body->code, [](char c) { return c >= '0' && c <= '9'; }))
        co_return json_error(request, http::status::bad_request, "An authenticator code has six digits");
    // The password is checked before the code, so a request with a wrong password returns without
    // passing its code to take_fresh_code. The key derived here is also what that call needs.
    const auto key = accounts_.technician_key(sign_in->username, body->old_password);
    if (!key) co_return json_error(request, http::status::forbidden, "The current password is not right");
    if (!website_.take_fresh_code(sign_in->username, key->view(), body->code))
        co_return json_error(request, http::status::forbidden,
                             "That authenticator code is not right or was used already: wait for a new one");
    if (!accounts_.set_technician_password(sign_in->username, SecretBytes(std::string_view(body->new_password))))
        co_return json_error(request, http::status::not_found, "No such technician");
    // Every device the technician is signed in on, this one too.
    accounts_.revoke_user(read->user);
    Response response = json_response(request, http::status::ok, "{}");
    // Max-Age=0 makes the browser drop the cookie at once. The name and path have to match those
    // of the cookie being removed, or the browser keeps the old one beside it.
    response.set(http::field::set_cookie,
                 std::string(kSessionCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    co_return response;
}

asio::awaitable<Response> AccountRoutes::tokens(const Request& request) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    // A copy, so the lock is released at the end of this statement and the answer is built without
    // it. The creatorValid values come from the same snapshot.
    const Directory directory = *directory_.lock();
    json::Array out;
    for (const ApiToken& t : directory.tokens) {
        out.push_back(json::Object{{"id", t.id},
                                   {"name", t.name},
                                   {"scopes", texts(t.scopes)},
                                   {"clientIds", texts(t.client_ids)},
                                   {"permissions", t.permissions},
                                   {"expires", iso_time(t.expires_at * 1000)},
                                   // No route of this server takes API tokens, so none is ever used.
                                   {"lastUsed", json::Value()},
                                   {"createdByName", t.created_by_name},
                                   {"legacy", false},
                                   {"creatorValid", valid_administrator(directory, t.created_by)}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

// Checks the body on its own first, then the clients against the tenant, and stores the token
// last, so a refused request leaves the directory as it was.
asio::awaitable<Response> AccountRoutes::create_token(const Request& request) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    auto ask = json_body<TokenAsk>(request);
    if (!ask) co_return std::move(ask.error());
    if (!good_name(ask->name)) co_return json_error(request, http::status::bad_request, "A token's name has 1 to 120 characters");
    if (!distinct(ask->scopes) ||
        !std::ranges::all_of(ask->scopes, [](const std::string& s) { return std::ranges::find(kScopes, s) != kScopes.end(); }))
        co_return json_error(request, http::status::bad_request, "Choose one or more of the operations a token may do");
    // The first test wants bit 1 set, the second refuses bits outside the mask. With the mask of
    // 127 that the message gives, 5 passes, 6 fails for lacking View and 129 fails for bit 128.
    if ((ask->permissions & 1) == 0 || (ask->permissions & ~kAllHostPermissions) != 0)
        co_return json_error(request, http::status::bad_request, "Permissions are bits of 1 to 127 and always include View (1)");
    if (std::ranges::find(kTokenDays, ask->days) == kTokenDays.end())
        co_return json_error(request, http::status::bad_request, "A token lasts 7, 30 or 90 days");
    if (!distinct(ask->client_ids)) co_return json_error(request, http::status::bad_request, "Choose the clients the token may reach");
    // The lookup covers the caller's tenant, so a client of another tenant gets the same 404 as
    // one that does not exist.
    const auto clients = tenant_clients(accounts_, remote_, actor_.tenant_id);
    if (!std::ranges::all_of(ask->client_ids, [&](const std::string& c) { return clients.contains(c); }))
        co_return json_error(request, http::status::not_found, "No such client");

    std::string id = random_hex(8);
    std::string token = random_hex(32);
    // Must come before the prefix is added: after that, token is never empty and missing
    // randomness would go unnoticed.
    if (id.empty() || token.empty()) co_return json_error(request, http::status::internal_server_error, "No randomness");
    token = "vt_" + token;
    // Days are limited to kTokenDays by now, so the product stays small: 7 days add 604800
    // seconds, 90 days 7776000.
    const std::uint64_t expires_at = unix_now() + ask->days * 86400;
    // The digest covers the whole token with its "vt_" prefix. The creator's id is stored so that
    // tokens() can later tell whether that person is still a valid administrator.
    directory_.lock()->tokens.push_back(ApiToken{id, ask->name, ask->scopes, ask->client_ids, ask->permissions,
                                                 expires_at, *user, actor_.name, digest_of(token)});
    json::Object answer{{"id", id}, {"token", token}, {"expires", iso_time(expires_at * 1000)}};
    secure_wipe(token.data(), token.size());
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> AccountRoutes::revoke_token(const Request& request, const RouteParams& params) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    const std::string_view id = params["token"];
    // The erased count tells whether the token existed, so search and removal happen under one
    // lock. Revoking the same token a second time gives 404.
    if (std::erase_if(directory_.lock()->tokens, [&](const ApiToken& t) { return t.id == id; }) == 0)
        co_return json_error(request, http::status::not_found, "No such API token");
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> AccountRoutes::technicians(const Request& request) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    const auto sign_in = website_.website_sign_in(request);
    json::Array out;
    // The caller's row is built from actor_ and the website sign-in, ahead of the directory's
    // entries. Without such a sign-in the username falls back to the id and lastSignin is null.
    out.push_back(json::Object{{"id", actor_.id},
                               {"name", actor_.name},
                               {"username", sign_in ? sign_in->username : actor_.id},
                               {"isAdmin", actor_.is_admin},
                               {"enabled", true},
                               {"mfaConfirmed", true},
                               {"lastSignin", sign_in ? json::Value(iso_time(sign_in->at_ms)) : json::Value()}});
    for (const Technician& t : directory_.lock()->technicians) {
        out.push_back(json::Object{{"id", t.id},
                                   {"name", t.name},
                                   {"username", t.username},
                                   {"isAdmin", t.is_admin},
                                   {"enabled", t.enabled},
                                   {"mfaConfirmed", t.mfa_confirmed},
                                   {"lastSignin", t.last_signin_ms ? json::Value(iso_time(*t.last_signin_ms)) : json::Value()}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> AccountRoutes::invite(const Request& request) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    auto ask = json_body<Invitation>(request);
    if (!ask) co_return std::move(ask.error());
    if (!good_name(ask->name)) co_return json_error(request, http::status::bad_request, "A technician's name has 1 to 120 characters");
    if (!good_name(ask->username, kMinUsername) || ask->username.find(' ') != std::string::npos)
        co_return json_error(request, http::status::bad_request, "A username has 3 to 120 characters and no spaces");
    const auto sign_in = website_.website_sign_in(request);
    // Held from the check for a taken name through push_back, so two invitations for the same
    // username cannot both pass.
    auto directory = directory_.lock();
    // A name can be known in three places. The directory counts too because an invited technician
    // may not have set up a password yet, and recover takes the name out of accounts_ while its
    // entry stays.
    const bool taken = accounts_.has_technician(ask->username) || (sign_in && sign_in->username == ask->username) ||
                       std::ranges::any_of(directory->technicians, [&](const Technician& t) { return t.username == ask->username; });
    if (taken) co_return json_error(request, http::status::conflict, "This username is taken");
    // Starts enabled, with no confirmed authenticator, no sign-in and an empty setup digest and
    // expiry, which setup_link_answer fills in next.
    Technician t{random_hex(8), ask->name, ask->username, ask->is_admin, true, false, std::nullopt, {}, 0};
    auto answer = setup_link_answer(t);
    // t is still a local here, so failing for lack of randomness leaves no half-made technician in
    // the directory.
    if (t.id.empty() || !answer) co_return json_error(request, http::status::internal_server_error, "No randomness");
    directory->technicians.push_back(std::move(t));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(*answer))));
}

asio::awaitable<Response> AccountRoutes::change_access(const Request& request, const RouteParams& params) {
    auto user = administrator(request, true);
    if (!user) co_return std::move(user.error());
    auto access = json_body<Access>(request);
    if (!access) co_return std::move(access.error());
    const std::string_view id = params["technician"];
    // Keeps administrators from disabling themselves or dropping their own rights through this
    // route.
    if (id == *user) co_return json_error(request, http::status::forbidden, kOwnAccess);
    {
        // The block ends the lock before revoke_user is called.
        auto directory = directory_.lock();
        const auto it = std::ranges::find(directory->technicians, id, &Technician::id);
        if (it == directory->technicians.end()) co_return json_error(request, http::status::not_found, "No such technician");
        it->is_admin = access->is_admin;
        it->enabled = access->enabled;
    }
    // Runs whatever the flags were before, so a technician who gains rights, or whose access stays
    // the same, has to sign in again too.
    accounts_.revoke_user(id);
    co_return json_response(request, http::status::ok, "{}");
}

asio::awaitable<Response> AccountRoutes::recover(const Request& request, const RouteParams& params) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    const std::string_view id = params["technician"];
    if (id == *user) co_return json_error(request, http::status::forbidden, kOwnAccess);
    // Declared outside the block so that the answer outlives the lock under which it is made.
    std::optional<json::Object> answer;
    {
        auto directory = directory_.lock();
        const auto it = std::ranges::find(directory->technicians, id, &Technician::id);
        if (it == directory->technicians.end()) co_return json_error(request, http::status::not_found, "No such technician");
        // Tested before anything is changed, so a refused recovery leaves the password and any
        // earlier setup link as they were.
        if (!it->enabled) co_return json_error(request, http::status::conflict, "Enable this account before recovering it");
        // The password and authenticator no longer count: the technician sets both up again.
        accounts_.remove_technician(it->username);
        it->mfa_confirmed = false;
        answer = setup_link_answer(*it);
    }
    if (!answer) co_return json_error(request, http::status::internal_server_error, "No randomness");
    // Sign-ins made with the removed password end as well; the technician comes back through the
    // setup link.
    accounts_.revoke_user(id);
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(*answer))));
}

asio::awaitable<Response> AccountRoutes::sign_out(const Request& request, const RouteParams& params) {
    auto user = administrator(request);
    if (!user) co_return std::move(user.error());
    if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
    const std::string_view id = params["technician"];
    // The caller is matched through actor_ first, as in valid_administrator, and then no lock is
    // taken. Signing oneself out is allowed and ends the caller's own sign-ins.
    const bool known = id == actor_.id || std::ranges::any_of(directory_.lock()->technicians,
                                                              [&](const Technician& t) { return t.id == id; });
    if (!known) co_return json_error(request, http::status::not_found, "No such technician");
    accounts_.revoke_user(id);
    co_return json_response(request, http::status::ok, "{}");
}

// The handlers capture this, so the object has to outlive the router's use of them. They pass the
// references straight on to coroutines, so request and parameters must live until the awaitable
// finishes. The names in braces have to match the keys the methods read, params["token"] and
// params["technician"].
void AccountRoutes::add_routes(Router& router) {
    using R = const Request&;
    using P = const RouteParams&;
    router.add(http::verb::post, "/auth/change-password", [this](R r, P) { return change_password(r); });
    router.add(http::verb::get, "/v1/tokens", [this](R r, P) { return tokens(r); });
    router.add(http::verb::post, "/v1/tokens", [this](R r, P) { return create_token(r); });
    router.add(http::verb::post, "/v1/tokens/{token}/revoke", [this](R r, P p) { return revoke_token(r, p); });
    router.add(http::verb::get, "/v1/identity/technicians", [this](R r, P) { return technicians(r); });
    router.add(http::verb::post, "/v1/identity/technicians/invite", [this](R r, P) { return invite(r); });
    router.add(http::verb::put, "/v1/identity/technicians/{technician}", [this](R r, P p) { return change_access(r, p); });
    router.add(http::verb::post, "/v1/identity/technicians/{technician}/recovery", [this](R r, P p) { return recover(r, p); });
    router.add(http::verb::post, "/v1/identity/technicians/{technician}/signout", [this](R r, P p) { return sign_out(r, p); });
}

}  // namespace velmora::devserver
