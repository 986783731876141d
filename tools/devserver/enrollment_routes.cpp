/*
 * Serves the console's enrolment requests, all on behalf of the one actor_ given at construction
 * and within its tenant. Each console handler first lets console_ check the request, then checks
 * rights, body and state, and changes something only after all of that has passed. Tokens go
 * straight into accounts_, while keys_ remembers the reusable ones so that they can be listed and
 * revoked. Assigning a PC goes through offers_ instead and takes effect only when the Host
 * accepts. Handlers hold the locks on keys_ and without_code_ just for single statements.
 */
#include "tools/devserver/enrollment_routes.hpp"

#include <algorithm>
#include <chrono>

#include "engine/core/random.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Without platform the token is for a Windows PC. The members days and max_uses only make sense
// together, which the type cannot express, so create checks it.
struct EnrollmentAsk {
    std::string client_id;
    std::optional<std::uint64_t> days;
    std::optional<std::uint64_t> max_uses;
    std::optional<std::string> platform;
};
constexpr auto json_schema(std::type_identity<EnrollmentAsk>) {
    using namespace json;
    using A = EnrollmentAsk;
    return strict_record<A>("struct EnrollmentAsk", field("clientId", &A::client_id), field("days", &A::days),
                            field("maxUses", &A::max_uses), field("platform", &A::platform));
}

struct MacTokenAsk {
    std::string client_id;
    std::string platform;
};
constexpr auto json_schema(std::type_identity<MacTokenAsk>) {
    using namespace json;
    return strict_record<MacTokenAsk>("struct MacTokenAsk", field("clientId", &MacTokenAsk::client_id),
                                      field("platform", &MacTokenAsk::platform));
}

// The code may be left out here because the organisation's settings can waive it; assign decides
// whether that is allowed.
struct AssignBody {
    std::string client_id;
    std::optional<std::string> code;
};
constexpr auto json_schema(std::type_identity<AssignBody>) {
    using namespace json;
    return strict_record<AssignBody>("struct AssignBody", field("clientId", &AssignBody::client_id),
                                     field("code", &AssignBody::code));
}

// Unlike in AssignBody, the code is a plain string: a body has to bring one, whatever the settings
// say.
struct ReenrollBody {
    std::string replaces;
    std::string code;
};
constexpr auto json_schema(std::type_identity<ReenrollBody>) {
    using namespace json;
    return strict_record<ReenrollBody>("struct ReenrollBody", field("replaces", &ReenrollBody::replaces),
                                       field("code", &ReenrollBody::code));
}

// False when the PC has no code or the body brings none, since an empty optional never equals a
// string. The expiry is exclusive: with code_expires at 1000 the code works at 999 and no longer
// at 1000.
bool shows_code(const Accounts::Registration& r, const std::optional<std::string>& code, std::uint64_t now) {
    return r.code && code == *r.code && now < r.code_expires;
}

struct AssignmentSettings {
    bool without_code = false;
};
constexpr auto json_schema(std::type_identity<AssignmentSettings>) {
    using namespace json;
    return strict_record<AssignmentSettings>("struct AssignmentSettings",
                                             field("withoutCode", &AssignmentSettings::without_code));
}

// A time that is not known becomes JSON null rather than 0, which would read as 1970.
json::Value optional_seconds(std::optional<std::uint64_t> at) { return at ? json::Value(*at) : json::Value(); }

}  // namespace

asio::awaitable<Response> EnrollmentRoutes::create(const Request& request) {
    auto read = console_.read_request(request, {});
    // On failure the error is itself the finished response, so it is passed on unchanged. The same
    // holds for json_body.
    if (!read) co_return std::move(read.error());
    auto ask = json_body<EnrollmentAsk>(request);
    if (!ask) co_return std::move(ask.error());
    const bool mac = ask->platform.has_value();
    if (mac && *ask->platform != "mac") co_return json_error(request, http::status::bad_request, "Unknown platform");
    // Both or neither: a key names how long and how many, an enrolment for one PC names neither.
    const bool reusable = ask->days.has_value();
    // The first test makes sure both numbers are there or both missing, so the later ones may
    // dereference them. Days 30 without maxUses is refused, as is a Mac request with neither: Macs
    // get one-time tokens from mac_token. With both given, each must lie between 1 and its
    // maximum.
    if (ask->days.has_value() != ask->max_uses.has_value() || (mac && !reusable) ||
        (reusable && (*ask->days == 0 || *ask->days > kMaxKeyDays || *ask->max_uses == 0 || *ask->max_uses > kMaxKeyUses)))
        co_return json_error(request, http::status::bad_request, "Invalid days or maxUses");
    // A token must name a client of this tenant, so this comes before any token is made or stored.
    if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(ask->client_id))
        co_return json_error(request, http::status::not_found, "No such client");

    auto id = velmora::random_hex(16);
    auto token = velmora::random_hex(32);
    if (!id || !token) co_return json_error(request, http::status::internal_server_error, "No randomness");
    // A key for 30 days lasts 30 * 86400 = 2,592,000 seconds, an enrolment for one PC 1,800. The
    // limit on days checked above also keeps this product far from overflowing.
    const std::uint64_t expires_at = unix_now() + (reusable ? *ask->days * 86400 : kOnePcSeconds);
    const std::uint64_t max_uses = reusable ? *ask->max_uses : 1;
    // Stored before the answer is built, so the token already works when the console receives it.
    // The id goes along because keys and revoke find the token again by it.
    accounts_.add_enrollment_token(actor_.tenant_id, ask->client_id, SecretBytes(std::string_view(*token)),
                                   TokenLimits{max_uses, expires_at, *id});
    // Only deployment keys are remembered. A token for one PC is neither listed by keys nor
    // accepted by revoke, although its answer has an id too.
    if (reusable)
        keys_.lock()->push_back(Key{*id, mac, ask->client_id, max_uses, expires_at, actor_.name});

    // The token itself appears in this answer only; Key has no member for it, so the list cannot
    // show it again. iso_time is given milliseconds, hence the factor 1000, and maxUses is null
    // for one PC.
    json::Object answer{{"id", *id},
                        {"token", *token},
                        {"expires", iso_time(expires_at * 1000)},
                        {"reusable", reusable},
                        {"maxUses", reusable ? json::Value(max_uses) : json::Value()},
                        {"clientId", ask->client_id}};
    if (mac) {
        answer.emplace("platform", "mac");
    } else {
        // What the Host's enrolment file needs besides: the organisation and who signs for it.
        answer.emplace("tenantId", actor_.tenant_id);
        answer.emplace("issuerKey", remote_.signer().issuer_key());
        answer.emplace("pellwin", false);
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

// Makes a token for a single use that ends after ten minutes. It is not added to keys_ and its
// answer has no id, so it cannot be listed or revoked here; it simply runs out. Here expiresAt is
// plain Unix seconds, while create answers with an ISO time.
asio::awaitable<Response> EnrollmentRoutes::mac_token(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto ask = json_body<MacTokenAsk>(request);
    if (!ask) co_return std::move(ask.error());
    if (ask->platform != "mac") co_return json_error(request, http::status::bad_request, "Unknown platform");
    if (!tenant_clients(accounts_, remote_, actor_.tenant_id).contains(ask->client_id))
        co_return json_error(request, http::status::not_found, "No such client");
    auto token = velmora::random_hex(32);
    if (!token) co_return json_error(request, http::status::internal_server_error, "No randomness");
    const std::uint64_t expires_at = unix_now() + kMacTokenSeconds;
    accounts_.add_enrollment_token(actor_.tenant_id, ask->client_id, SecretBytes(std::string_view(*token)),
                                   TokenLimits{1, expires_at, {}});
    json::Object answer{{"token", *token}, {"expiresAt", expires_at}};
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> EnrollmentRoutes::keys(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    const auto clients = tenant_clients(accounts_, remote_, actor_.tenant_id);
    const std::uint64_t now = unix_now();
    // A copy, so the lock is free again before accounts_ is asked about each key.
    std::vector<Key> listed = *keys_.lock();
    json::Array out;
    for (const Key& k : listed) {
        // The count of uses lives in accounts_, not in Key, so the list is current whenever it is
        // read.
        const auto uses = accounts_.enrollment_uses(actor_.tenant_id, k.id);
        if (!uses) continue;  // revoked
        // A key is finished when it is used up or its time has come: 5 uses of 5 is finished, 3 of
        // 5 is not until expires_at. Finished keys stay in the list.
        json::Object key{{"id", k.id},
                         {"platform", k.mac ? "mac" : "windows"},
                         {"uses", *uses},
                         {"maxUses", k.max_uses},
                         {"expires", iso_time(k.expires_at * 1000)},
                         {"createdBy", k.created_by},
                         {"finished", *uses >= k.max_uses || now >= k.expires_at}};
        // A removed client's keys name none.
        if (clients.contains(k.client_id)) key.emplace("clientName", client_name(k.client_id));
        out.push_back(std::move(key));
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> EnrollmentRoutes::revoke(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    if (!actor_.is_admin)
        co_return json_error(request, http::status::forbidden, "Only administrators revoke deployment keys");
    const std::string id(params["key"]);
    // Checked against keys_ first, so the id of a token for one PC gets the same 404 as an unknown
    // id. The entry stays in keys_ after revoking; keys leaves it out because accounts_ then has
    // no uses for it.
    const bool listed = std::ranges::any_of(*keys_.lock(), [&](const Key& k) { return k.id == id; });
    if (!listed || !accounts_.revoke_enrollment_token(actor_.tenant_id, id))
        co_return json_error(request, http::status::not_found, "No such deployment key");
    co_return json_response(request, http::status::ok, "{}");
}

// Serves both GET and PUT. Only the PUT needs an administrator and a body; anyone signed in may
// read the settings.
asio::awaitable<Response> EnrollmentRoutes::settings(const Request& request) {
    const bool put = request.method() == http::verb::put;
    auto read = console_.read_request(request, {}, put);
    if (!read) co_return std::move(read.error());
    if (put) {
        if (!actor_.is_admin)
            co_return json_error(request, http::status::forbidden, "Only administrators change how PCs are enrolled");
        auto wanted = json_body<AssignmentSettings>(request);
        if (!wanted) co_return std::move(wanted.error());
        *without_code_.lock() = wanted->without_code;
    }
    // Read back after a possible change, so a PUT is answered with the value now in force.
    const bool without_code = *without_code_.lock();
    // The organisation's name goes with its settings: reports and the Host's fix steps show it.
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"organisation", std::string(kOrganisationName)},
                                                                   {"withoutCode", without_code}})));
}

asio::awaitable<Response> EnrollmentRoutes::set_aside(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    json::Array out;
    for (const auto& [host_id, key] : accounts_.tenant_hosts(actor_.tenant_id)) {
        const auto registration = accounts_.registration(actor_.tenant_id, host_id);
        // Pending or enrolled makes no difference here; only the time the Host was set aside
        // counts.
        if (!registration || !registration->set_aside_at) continue;
        const auto seen = remote_.records({actor_.tenant_id, host_id}).last_heartbeat_at;
        // A Host that checks in again comes back by itself.
        if (seen && *seen >= *registration->set_aside_at) continue;
        // A PC without a name is shown by its id, and a registration time of 0 means unknown and
        // is sent as null.
        out.push_back(json::Object{
            {"id", host_id},
            {"name", registration->name.empty() ? host_id : registration->name},
            {"registeredAt", optional_seconds(registration->registered_at == 0 ? std::nullopt
                                                                               : std::optional(registration->registered_at))},
            {"lastSeen", optional_seconds(seen)},
            {"setAsideAt", *registration->set_aside_at}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

// Success means that an offer is open, not that the PC is enrolled: that happens in
// EnrollmentOffers once the Host has said Yes. Until then the registration stays pending, so a
// second assign is accepted and replaces the first offer.
asio::awaitable<Response> EnrollmentRoutes::assign(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators enroll PCs");
    auto body = json_body<AssignBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_id(body->client_id)) co_return json_error(request, http::status::bad_request, "Invalid clientId");
    const std::string host_id(params["host"]);
    const auto registration = accounts_.registration(actor_.tenant_id, host_id);
    if (!registration) co_return json_error(request, http::status::not_found, "No such PC");
    if (!registration->pending) co_return json_error(request, http::status::conflict, std::string(kAlreadyEnrolled));
    // The code the PC shows proves the administrator has the right PC, unless the organisation waives it.
    if (!*without_code_.lock() || body->code) {
        // A code that is given must be right even where the settings waive it: with withoutCode
        // on, a body without a code passes, but one with a wrong code is refused.
        if (!shows_code(*registration, body->code, unix_now()))
            co_return json_error(request, http::status::forbidden, "That is not the code the PC shows");
    }
    // The offer checks again that the Host is pending, so a Host enrolled since the check above
    // still fails, then with a 500 instead of the 409.
    if (auto assigned = offers_.assign({actor_.tenant_id, host_id}, actor_.name, body->client_id); !assigned)
        co_return json_error(request, http::status::internal_server_error, assigned.error().message());
    co_return json_response(request, http::status::ok, "{}");
}

// Moves a lost PC's place to the pending Host that claims it. Three things must agree before
// anything changes: the Host names the old PC itself, the old PC still exists, and the code
// matches. The withoutCode setting is not consulted.
asio::awaitable<Response> EnrollmentRoutes::reenroll(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    if (!actor_.is_admin) co_return json_error(request, http::status::forbidden, "Only administrators enroll PCs");
    auto body = json_body<ReenrollBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_id(body->replaces)) co_return json_error(request, http::status::bad_request, "Invalid replaces");
    const std::string host_id(params["host"]);
    const auto registration = accounts_.registration(actor_.tenant_id, host_id);
    if (!registration) co_return json_error(request, http::status::not_found, "No such PC");
    if (!registration->pending) co_return json_error(request, http::status::conflict, std::string(kAlreadyEnrolled));
    // The administrator's choice alone is not enough; the Host's own registration must name the
    // same old PC.
    if (registration->replaces != body->replaces)
        co_return json_error(request, http::status::conflict, "This PC does not say it is that PC");
    // Client and name come from the old PC, not from the body, so the new one can only land where
    // the old one was.
    const auto old = host_facts(accounts_, remote_, {actor_.tenant_id, body->replaces});
    const auto old_registration = accounts_.registration(actor_.tenant_id, body->replaces);
    if (!old || !old_registration) co_return json_error(request, http::status::not_found, "The old PC is gone");
    // Anyone can claim to be a PC that lost its identity: the code the PC shows is always asked for.
    if (!shows_code(*registration, body->code, unix_now()))
        co_return json_error(request, http::status::forbidden, "That is not the code the PC shows");
    // Taken before remove_host below, while the old registration can still be read. An old PC
    // without a name passes on its id as the name.
    const std::string name = old_registration->name.empty() ? body->replaces : old_registration->name;
    // The offer comes before the removal: if it cannot be made, the old PC keeps its place and the
    // request can be repeated.
    if (auto assigned = offers_.assign({actor_.tenant_id, host_id}, actor_.name, old->client_id, name); !assigned)
        co_return json_error(request, http::status::internal_server_error, assigned.error().message());
    accounts_.remove_host(actor_.tenant_id, body->replaces);
    co_return json_response(request, http::status::ok, "{}");
}

// The names in braces must match the ones the handlers look up in params, key and host. The
// lambdas keep a pointer to this object, so it must outlive the router. The handlers are
// coroutines that take the request by reference, so the request must stay alive until the answer
// is ready.
void EnrollmentRoutes::add_routes(Router& router) {
    using R = const Request&;
    using P = const RouteParams&;
    router.add(http::verb::post, "/v1/remote/enrollments", [this](R r, P) { return create(r); });
    router.add(http::verb::post, "/v1/remote/enrollment-tokens", [this](R r, P) { return mac_token(r); });
    router.add(http::verb::get, "/v1/remote/deployment-keys", [this](R r, P) { return keys(r); });
    router.add(http::verb::delete_, "/v1/remote/deployment-keys/{key}", [this](R r, P p) { return revoke(r, p); });
    router.add(http::verb::get, "/v1/remote/assignment-settings", [this](R r, P) { return settings(r); });
    router.add(http::verb::put, "/v1/remote/assignment-settings", [this](R r, P) { return settings(r); });
    router.add(http::verb::get, "/v1/remote/hosts/set-aside", [this](R r, P) { return set_aside(r); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/assign", [this](R r, P p) { return assign(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/reenroll", [this](R r, P p) { return reenroll(r, p); });
}

void EnrollmentRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/hosts/set-aside",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto host = json_body<HostRecord>(request);
                   if (!host) co_return std::move(host.error());
                   // Uses the current time, so the Host appears in the set-aside list until its
                   // next heartbeat.
                   if (!accounts_.set_aside(host->tenant_id, host->host_id, unix_now()))
                       co_return json_error(request, http::status::not_found, "No such Host");
                   co_return json_response(request, http::status::ok, "{}");
               });
}

}  // namespace velmora::devserver
