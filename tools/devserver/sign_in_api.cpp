/*
 * Keeps pending desktop logins in one guarded map under random ids and turns a finished login into
 * a Viewer token in the shared accounts. A login enters the map when the program asks for one,
 * with a secret for polling and an approval code for a person to compare. It is then finished from
 * elsewhere: an approval marks it approved, while a Microsoft login gets a handoff code from the
 * browser page that the program must bring back. The program's poll is where these meet: it checks
 * the secret, expiry and decision in that order, removes the finished login and mints the token.
 * Handlers hold the map's lock while they look at or change a login, and build their answers for
 * people after letting it go.
 */
#include "tools/devserver/sign_in_api.hpp"

#include <boost/url/parse.hpp>

#include <ctime>

#include "engine/core/hex.hpp"
#include "engine/core/random.hpp"
#include "engine/json/json.hpp"
#include "tools/devserver/dev_server.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

// Cuts the time to whole seconds and writes it in UTC, with the closing Z as a literal. The result
// has twenty characters for a four-digit year, so it fits the buffer with its terminator.
std::string utc_text(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// `sso` is an optional rather than a plain bool so that begin can tell a missing member from an
// explicit false, which it refuses.
struct LoginBody {
    std::string device_name;
    std::string client_version;
    std::optional<bool> sso;
};
constexpr auto json_schema(std::type_identity<LoginBody>) {
    using namespace json;
    // kDefault lets "sso" be left out of the body, which leaves the optional empty; the other two
    // members have no such default.
    return strict_record<LoginBody>("struct LoginBody", field("deviceName", &LoginBody::device_name),
                                    field("clientVersion", &LoginBody::client_version),
                                    field("sso", &LoginBody::sso, kDefault));
}

// `handoff` belongs to a Microsoft login alone: poll refuses it for an approval-code login, and
// without it a poll just asks for the state.
struct PollBody {
    std::string secret;
    std::optional<std::string> handoff;
};
constexpr auto json_schema(std::type_identity<PollBody>) {
    using namespace json;
    return strict_record<PollBody>("struct PollBody", field("secret", &PollBody::secret),
                                   field("handoff", &PollBody::handoff, kDefault));
}

// Holds the bare token. The revoke route puts "Bearer " in front, because the accounts are asked
// with a whole authorization value.
struct TokenBody {
    std::string token;
};
constexpr auto json_schema(std::type_identity<TokenBody>) {
    using namespace json;
    return strict_record<TokenBody>("struct TokenBody", field("token", &TokenBody::token));
}

}  // namespace

// Gives two characters for each byte, so 32 bytes make the 64 characters of a login id or token.
// When the random source fails it throws rather than hand out a predictable value.
std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    if (!random_bytes(raw)) throw std::runtime_error("no random bytes");
    return hex::encode(raw);
}

// Replaces characters in a single pass over the input, so the ampersand of a replacement is not
// escaped a second time. Both kinds of quote are covered because callers also put the result
// inside quoted attributes. Other bytes, those of UTF-8 text included, pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Escapes the title but inserts the body as it stands, since the body carries markup. A caller
// must therefore run html_escape over each outside value it puts into the body.
std::string html_page(std::string_view title, std::string_view body) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title></head><body>" + std::string(body) + "</body></html>";
}

// Returns nothing as well when the target does not parse as a path with a query. A name given
// without a value yields an empty string, which callers see as present: "?port=" reaches the port
// check of the Microsoft page and is refused there.
std::optional<std::string> query_parameter(const Request& request, std::string_view name) {
    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& p : url->params()) {
        if (p.key != name) continue;
        // A second match gives up even when both values are equal, so a request never depends on
        // which of two values wins.
        if (found) return std::nullopt;
        found = std::string(p.value);
    }
    return found;
}

// An empty optional means the caller may go on; otherwise it holds the response to send. A body
// that is no JSON object gets the refusal json_object_body made, and an object with members gets
// the one made here.
std::optional<Response> refuse_unless_empty(const Request& request) {
    auto value = json_object_body(request);
    if (!value) return std::move(value.error());
    if (!value->as_object()->empty()) return json_error(request, http::status::bad_request, "Expected an empty JSON object");
    return std::nullopt;
}

// Both /v1/me and the finishing poll build their actor here, so the program reads one shape in
// either answer.
json::Value SignInApi::actor_value(const Actor& actor) {
    return json::Object{{"id", actor.id}, {"isAdmin", actor.is_admin}, {"name", actor.name}, {"tenantId", actor.tenant_id}};
}

// Works on a copy of the configured actor, so a colleague keeps the actor's tenant. With no lookup
// set, or an id the lookup does not know, the name and the admin flag stay the actor's too and
// just the id differs.
Actor SignInApi::actor_of(const std::string& user) const {
    Actor who = actor_;
    if (user == actor_.id) return who;
    who.id = user;
    // A colleague of the organisation goes by their own name and runs no administration.
    if (auto name = colleague_names_ ? colleague_names_(user) : std::nullopt) {
        who.name = std::move(*name);
        who.is_admin = false;
    }
    return who;
}

// The check and the change happen under one lock, so the first decision stands: a denial after an
// approval, or a second approval, returns false and changes nothing.
bool SignInApi::decide(const std::string& id, Outcome outcome, const std::string& technician) {
    auto logins = logins_.lock();
    auto it = logins->find(id);
    if (it == logins->end() || it->second.approved || it->second.denied) return false;
    (outcome == Outcome::approved ? it->second.approved : it->second.denied) = true;
    // Empty unless a colleague was named. The poll reads it when it finishes the login and keeps
    // the configured actor if it is empty.
    it->second.technician = technician;
    return true;
}

// Lists in the order of the map, which is that of the random ids and not of creation. A caller
// that wants the oldest first has to sort by createdAt.
json::Array SignInApi::waiting_approvals() {
    json::Array out;
    auto logins = logins_.lock();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, login] : *logins) {
        // The same test of waiting as in claim and approve_with_code; the three must agree, or the
        // list would offer logins that cannot be approved. Expired logins are passed over here but
        // not removed.
        if (login.sso || login.approved || login.denied || now >= login.expires) continue;
        out.push_back(json::Object{{"clientVersion", login.client_version}, {"createdAt", login.created_text},
                                   {"deviceName", login.device_name}, {"expires", login.expires_text}, {"id", id},
                                   {"requestedFrom", "127.0.0.1"}, {"technicianId", actor_.id},
                                   {"technicianName", actor_.name}});
    }
    return out;
}

// Finds a login without changing it, so the caller still has to approve it by the returned id. The
// code is compared as given, upper case and hyphen included. Should two waiting logins share a
// code, the first in id order is returned unless `id` picks one.
std::optional<std::string> SignInApi::claim(std::string_view code, std::optional<std::string_view> id) {
    auto logins = logins_.lock();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [login_id, login] : *logins) {
        if (login.sso || login.approved || login.denied || now >= login.expires) continue;
        if (id && *id != login_id) continue;
        if (constant_time_equal(login.approval_code, code)) return login_id;
    }
    return std::nullopt;
}

// Tests everything again instead of relying on an earlier claim, because the lock was free in
// between and the login may have been decided, finished or expired. It names no technician, so the
// poll signs the Viewer in as the actor.
bool SignInApi::approve_with_code(const std::string& id, std::string_view code) {
    auto logins = logins_.lock();
    auto it = logins->find(id);
    // The test for a missing entry has to come first, since the others read through the iterator.
    if (it == logins->end() || it->second.sso || it->second.approved || it->second.denied ||
        std::chrono::steady_clock::now() >= it->second.expires || !constant_time_equal(it->second.approval_code, code))
        return false;
    it->second.approved = true;
    return true;
}

// Creates the login and answers with its id, secret and code. The program polls with the id and
// secret; the code is for a person to compare with the approval page.
asio::awaitable<Response> SignInApi::begin(const Request& request) {
    if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
    auto body = json_body<LoginBody>(request);
    if (!body) co_return std::move(body.error());
    // The schema accepts false, but a login without Microsoft is asked for by leaving the member
    // out, so false is refused here.
    if (body->sso && !*body->sso) co_return json_error(request, http::status::bad_request, "\"sso\" is true or absent");
    const std::string id = random_hex(32);
    const std::string secret = random_hex(16);
    Login login;
    login.secret = SecretBytes(secret);
    // Four bytes give eight hex digits, split in the middle and raised to upper case: "9f03a1bc"
    // becomes "9F03-A1BC".
    const std::string digits = random_hex(4);
    login.approval_code = digits.substr(0, 4) + "-" + digits.substr(4);
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // and the hyphen come back unchanged.
    for (char& c : login.approval_code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    login.device_name = body->device_name;
    login.client_version = body->client_version;
    login.created_text = utc_text(std::chrono::system_clock::now());
    login.sso = body->sso.value_or(false);
    // Approval at once leaves out Microsoft logins, which still need the handoff code from the
    // browser.
    login.approved = approve_at_once_ && !login.sso;
    // Expiry is checked against the steady clock, so a change of the system time neither shortens
    // nor extends a login. The text beside it comes from the system clock and serves display
    // alone.
    login.expires = std::chrono::steady_clock::now() + kLoginLife;
    login.expires_text = utc_text(std::chrono::system_clock::now() + kLoginLife);
    // Built before the login is moved into the map; afterwards its strings could no longer be
    // relied on.
    json::Value answer = json::Object{
        {"approvalCode", login.approval_code}, {"expires", login.expires_text}, {"id", id}, {"secret", secret}};
    logins_.lock()->insert_or_assign(id, std::move(login));
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// Answers pending until the login is done, then hands out the token once. The secret is tested
// before expiry and denial, so a caller who knows just the id neither learns the state of the
// login nor removes it.
asio::awaitable<Response> SignInApi::poll(const Request& request, const RouteParams& params) {
    if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
    auto body = json_body<PollBody>(request);
    if (!body) co_return std::move(body.error());
    const SecretBytes given_secret(body->secret);
    // Overwrites the plain text in the parsed body as soon as given_secret exists; the comparison
    // below uses given_secret.
    secure_wipe(body->secret.data(), body->secret.size());
    std::string token;
    Actor who = actor_;
    {
        // One lock covers the lookup, the checks and the removal. Of two polls arriving together
        // for a finished login, one gets the token and the other finds no such sign-in.
        auto logins = logins_.lock();
        auto it = logins->find(params["id"]);
        if (it == logins->end()) co_return json_error(request, http::status::not_found, "No such sign-in");
        Login& login = it->second;
        if (!constant_time_equal(login.secret.view(), given_secret.view())) {
            co_return json_error(request, http::status::forbidden, "This sign-in's secret is wrong");
        }
        if (std::chrono::steady_clock::now() >= login.expires) {
            // The removal makes this answer a single one: the next poll with the same id gets 404
            // instead of 410. A denied login below is removed the same way.
            logins->erase(it);
            co_return json_error(request, http::status::gone, "This sign-in expired. Start again in the Viewer.");
        }
        if (login.denied) {
            logins->erase(it);
            co_return json_error(request, http::status::forbidden, "This sign-in was denied");
        }
        bool done = login.approved;
        if (body->handoff) {
            if (!login.sso) co_return json_error(request, http::status::bad_request, "This sign-in takes no code");
            // Until the browser has visited the Microsoft page there is no handoff code, and
            // without the test for empty a poll with an empty code would match it. A wrong code
            // leaves the login in place, so the program can poll again.
            if (login.handoff.empty() || !constant_time_equal(login.handoff.view(), *body->handoff)) {
                co_return json_error(request, http::status::forbidden, "This sign-in code is not valid");
            }
            done = true;
        }
        if (!done) co_return json_response(request, http::status::ok, R"({"status":"pending"})");
        if (!login.technician.empty()) who = actor_of(login.technician);
        // Ends the life of `login`, which refers into the map, so the technician has to be read
        // before this line.
        logins->erase(it);
        token = random_hex(32);
    }
    // Runs after the block above has released the logins. The token must be known to the accounts
    // before the answer leaves, as the program may use it at once.
    accounts_.add_viewer(who.id, SecretBytes(token));
    json::Value answer = json::Object{{"actor", actor_value(who)}, {"token", token}};
    // Each buffer is overwritten only after the next step has used it: the token once `answer`
    // holds it, the text once the response is made.
    secure_wipe(token.data(), token.size());
    std::string text = json::to_text(answer);
    Response response = json_response(request, http::status::ok, text);
    secure_wipe(text.data(), text.size());
    co_return response;
}

// Serves two purposes under one path: with ?approve= the approval page, otherwise the front page
// if one is set. A repeated parameter counts as absent and so leads to the front page.
asio::awaitable<Response> SignInApi::approval_page(const Request& request) {
    const auto id = query_parameter(request, "approve");
    if (!id) {
        if (front_page_) co_return co_await front_page_(request, RouteParams{});
        co_return json_error(request, http::status::not_found, kNoSuchPath);
    }
    std::string device, code;
    {
        // Copies the two values out so that the page is put together without the lock.
        auto logins = logins_.lock();
        auto it = logins->find(*id);
        if (it == logins->end() || it->second.sso || it->second.approved || it->second.denied) {
            co_return html_response(request, http::status::not_found,
                                    html_page("Velmora", "<p>No sign-in is waiting for approval under this link.</p>"));
        }
        device = it->second.device_name;
        code = it->second.approval_code;
    }
    // Showing the page changes nothing; the login is approved by the form's POST to this path, so
    // merely opening the link does not approve it.
    const std::string action = "/auth/approve/" + html_escape(*id);
    co_return html_response(
        request, http::status::ok,
        html_page("Approve sign-in · Velmora",
             "<h1>Approve this Viewer?</h1><p>Device: " + html_escape(device) + "</p><p>Approval code: <strong>" +
                 html_escape(code) + "</strong></p><p>Approve only when the Viewer shows the same code.</p>" +
                 "<form method=\"post\" action=\"" + action + "\"><button type=\"submit\">Approve</button></form>"));
}

// Gives the browser a fresh handoff code for a waiting Microsoft login. With a port it redirects
// to a listener on this machine; without one it shows a link in the program's own scheme.
asio::awaitable<Response> SignInApi::microsoft_page(const Request& request) {
    const auto id = query_parameter(request, "login");
    const auto port_text = query_parameter(request, "port");
    std::optional<std::uint16_t> port;
    if (port_text) {
        unsigned value = 0;
        // At most five digits are read, so the number cannot pass 99999 and the arithmetic cannot
        // overflow; the range test then refuses 65536 and above. "00080" is read as 80, while
        // "80a" and an empty value are refused.
        bool digits = !port_text->empty() && port_text->size() <= 5;
        for (char c : *port_text) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (!digits || value == 0 || value > 65535) {
            co_return html_response(request, http::status::bad_request, html_page("Velmora", "<p>Invalid port.</p>"));
        }
        port = static_cast<std::uint16_t>(value);
    }
    std::string code;
    if (id) {
        auto logins = logins_.lock();
        auto it = logins->find(*id);
        if (it != logins->end() && it->second.sso && !it->second.denied) {
            // Each visit makes a new code: only the latest one finishes the sign-in.
            code = random_hex(32);
            it->second.handoff = SecretBytes(code);
        }
    }
    // An empty code means that no login matched above, for a missing id, an unknown one, a denied
    // login or one that is not a Microsoft login. Past this point `id` is set and equals a key of
    // the map, hence plain hex that needs no URL encoding.
    if (code.empty()) {
        co_return html_response(request, http::status::not_found,
                                html_page("Velmora", "<p>No Microsoft sign-in is waiting under this link.</p>"));
    }
    if (port) {
        const std::string to =
            "http://127.0.0.1:" + std::to_string(*port) + "/signin?login=" + *id + "&code=" + code;
        // The page repeats the target as a link for a browser that does not follow the redirect.
        Response response = html_response(request, http::status::found,
                                           html_page("Signed in · Velmora", "<p><a href=\"" + html_escape(to) +
                                                                            "\">Back to the Velmora Viewer</a></p>"));
        response.set(http::field::location, to);
        co_return response;
    }
    // No port tells where the program listens, so the link names the server's origin alongside the
    // login and code.
    const std::string link = "velmora://signin?login=" + *id + "&server=" + origin_ + "&code=" + code;
    co_return html_response(request, http::status::ok,
                            html_page("Signed in · Velmora", "<p>Signed in with Microsoft.</p><p><a href=\"" +
                                                            html_escape(link) + "\">Open the Velmora Viewer</a></p>"));
}

// The handlers capture `this`, so this object has to outlive the router.
void SignInApi::add_routes(Router& router) {
    router.add(http::verb::get, "/auth/config", [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
        if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
        json::Object config{{"localAuth", json::Value(true)}, {"microsoft", json::Value(true)}};
        // Runs on each request, after the two fixed members are in place, so it can report
        // switches that change while the server runs.
        if (config_members_) config_members_(config);
        co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(config))));
    });
    router.add(http::verb::post, "/v1/desktop/login",
               [this](const Request& request, const RouteParams&) { return begin(request); });
    router.add(http::verb::post, "/v1/desktop/login/{id}/poll",
               [this](const Request& request, const RouteParams& params) { return poll(request, params); });
    router.add(http::verb::get, "/v1/me", [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
        if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
        // On failure the accounts supply the HTTP status, which is passed on unchanged.
        auto user = accounts_.viewer_user(request_authorization(request));
        if (!user) co_return json_error(request, user.error(), "Sign in first");
        co_return json_response(request, http::status::ok, json::to_text(actor_value(actor_of(*user))));
    });
    router.add(http::verb::post, "/v1/identity/logout",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   if (!product_call(request)) co_return json_error(request, http::status::bad_request, kProductHeaderMissing);
                   // Comes before the revocation, so a malformed sign-out leaves the token valid.
                   if (auto refused = refuse_unless_empty(request)) co_return std::move(*refused);
                   if (!accounts_.revoke_viewer(request[http::field::authorization])) {
                       co_return json_error(request, http::status::unauthorized, "Sign in first");
                   }
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::get, "/", [this](const Request& request, const RouteParams&) { return approval_page(request); });
    router.add(http::verb::post, "/auth/approve/{id}",
               [this](const Request& request, const RouteParams& params) -> asio::awaitable<Response> {
                   if (!decide(std::string(params["id"]), Outcome::approved)) {
                       co_return html_response(request, http::status::not_found,
                                               html_page("Velmora", "<p>No sign-in is waiting under this link.</p>"));
                   }
                   co_return html_response(request, http::status::ok,
                                           html_page("Approved · Velmora", "<p>Approved. Go back to the Velmora Viewer.</p>"));
               });
    router.add(http::verb::get, "/auth/microsoft/viewer",
               [this](const Request& request, const RouteParams&) { return microsoft_page(request); });
}

void SignInApi::add_test_routes(Router& router) {
    // Registers both decisions with one handler. The outcome is captured by value because the loop
    // variable is gone by the time a request arrives.
    for (const auto& [path, outcome] : {std::pair{"/v1/test/logins/{id}/approve", Outcome::approved},
                                        std::pair{"/v1/test/logins/{id}/deny", Outcome::denied}}) {
        router.add(http::verb::post, path,
                   [this, outcome](const Request& request, const RouteParams& params) -> asio::awaitable<Response> {
                       auto body = json_object_body(request);
                       if (!body) co_return std::move(body.error());
                       // An approval may name a colleague the Viewer signs in as.
                       std::string technician;
                       // A technician counts only for an approval and only as the sole member.
                       // With a second member beside it, or on a denial, the body falls through to
                       // the refusal of non-empty objects.
                       if (const json::Value* named = body->find("technician");
                           outcome == Outcome::approved && named != nullptr && body->as_object()->size() == 1) {
                           const std::string* id = named->as_string();
                           // An unknown colleague is refused before the login is touched, so the
                           // test can try again with another id.
                           if (id == nullptr || !colleague_names_ || !colleague_names_(*id))
                               co_return json_error(request, http::status::bad_request, "No such colleague");
                           technician = *id;
                       } else if (!body->as_object()->empty()) {
                           co_return json_error(request, http::status::bad_request,
                                                outcome == Outcome::approved ? "Expected {} or a technician"
                                                                             : "Expected an empty JSON object");
                       }
                       if (!decide(std::string(params["id"]), outcome, technician)) {
                           co_return json_error(request, http::status::not_found, "No such sign-in waiting");
                       }
                       co_return json_response(request, http::status::ok, "{}");
                   });
    }
    router.add(http::verb::post, "/v1/test/tokens/revoke",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_body<TokenBody>(request);
                   if (!body) co_return std::move(body.error());
                   const bool known = accounts_.revoke_viewer("Bearer " + body->token);
                   secure_wipe(body->token.data(), body->token.size());
                   if (!known) co_return json_error(request, http::status::not_found, "No such token");
                   co_return json_response(request, http::status::ok, "{}");
               });
}

}  // namespace velmora::devserver
