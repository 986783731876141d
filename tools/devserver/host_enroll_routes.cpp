/*
 * Registers new Hosts in three ways, which differ in their checks and end in the same
 * register_host. enroll() spends a token that names the client, while installed() and pellwin()
 * put the Host under the preset organisation as pending, with a support code. register_host()
 * makes the id and credential, signs a first policy, tells the remote side about the Host and then
 * stores the account record. The flags set in the Registration beforehand decide what it adds to
 * the answer. resume() serves Hosts already registered through pellwin().
 */
#include "tools/devserver/host_enroll_routes.hpp"

#include <chrono>

#include "engine/core/random.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Nine random digits.
std::optional<std::string> support_code() {
    auto digits = random_u64();
    if (!digits) return std::nullopt;
    // The remainder is below 1,000,000,000 and so has at most nine digits, which keeps 9 -
    // code.size() from going below zero. For example, 42 is padded to "000000042".
    std::string code = std::to_string(*digits % 1'000'000'000);
    code.insert(0, 9 - code.size(), '0');
    return code;
}

// Gives null both for a missing key and for a value that is not a string. A caller that has to
// tell the two apart must also ask contains(). The pointer refers into body and is valid only as
// long as body is.
const std::string* text_of(const json::Object& body, std::string_view key) {
    const auto it = body.find(key);
    return it == body.end() ? nullptr : it->second.as_string();
}

// Why a body's keys are refused: one not in `allowed`, or one of `required` missing.
std::optional<std::string> keys_fault(const json::Object& body, std::initializer_list<std::string_view> required,
                                      std::initializer_list<std::string_view> optional) {
    // Missing members are reported before unknown ones, so a misspelt required key shows up as
    // missing: {"nam": "x"} is answered with Missing member "name".
    for (std::string_view key : required)
        if (!body.contains(key)) return "Missing member \"" + std::string(key) + "\"";
    for (const auto& [key, value] : body) {
        const auto named = [&](std::initializer_list<std::string_view> list) {
            return std::find(list.begin(), list.end(), key) != list.end();
        };
        // Only the key names are judged here. The types of the values are left to the caller.
        if (!named(required) && !named(optional)) return "Unknown member \"" + key + "\"";
    }
    return std::nullopt;
}

// "members" can be any JSON value as far as the schema goes, so the route itself has to check that
// it is an object.
struct AnswerHook {
    std::string tenant_id;
    std::string host_id;
    json::Value members;
};
constexpr auto json_schema(std::type_identity<AnswerHook>) {
    using namespace json;
    return strict_record<AnswerHook>("struct AnswerHook", field("tenantId", &AnswerHook::tenant_id),
                                     field("hostId", &AnswerHook::host_id), field("members", &AnswerHook::members));
}

struct TokenHook {
    std::string tenant_id;
    std::string client_id;
    std::string token;
};
constexpr auto json_schema(std::type_identity<TokenHook>) {
    using namespace json;
    return strict_record<TokenHook>("struct TokenHook", field("tenantId", &TokenHook::tenant_id),
                                    field("clientId", &TokenHook::client_id), field("token", &TokenHook::token));
}

}  // namespace

void HostEnrollRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/enroll", [this](const Request& r, const RouteParams&) { return enroll(r); });
    router.add(http::verb::post, "/v1/remote/pellwin",
               [this](const Request& r, const RouteParams&) { return pellwin(r); });
    router.add(http::verb::post, "/v1/remote/pellwin/{host}/resume",
               [this](const Request& r, const RouteParams& p) { return resume(r, p); });
    router.add(http::verb::post, "/v1/remote/installed",
               [this](const Request& r, const RouteParams&) { return installed(r); });
}

// These hooks act directly on the accounts and the remote side, without the checks that the real
// routes make, so a test can set up a state or read one.
void HostEnrollRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/enrollment-tokens",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto hook = json_body<TokenHook>(request);
                   if (!hook) co_return std::move(hook.error());
                   accounts_.add_enrollment_token(std::move(hook->tenant_id), std::move(hook->client_id),
                                                  SecretBytes(std::string_view(hook->token)));
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/hosts/answer",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto hook = json_body<AnswerHook>(request);
                   if (!hook) co_return std::move(hook.error());
                   if (!hook->members.is_object())
                       co_return json_error(request, http::status::bad_request, "\"members\" is an object");
                   // The members are handed over under the pair of tenant and Host ids, the same
                   // kind of key that register_host uses for the policy.
                   remote_.queue_answer_members({hook->tenant_id, hook->host_id}, *hook->members.as_object());
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/hosts/registration",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto host = json_body<HostRecord>(request);
                   if (!host) co_return std::move(host.error());
                   auto r = accounts_.registration(host->tenant_id, host->host_id);
                   if (!r) co_return json_error(request, http::status::not_found, "No such Host");
                   // Turns an absent value into JSON null, so "replaces" and "replaceReason"
                   // appear in every answer of this hook.
                   const auto optional_text = [](const std::optional<std::string>& t) {
                       return t ? json::Value(*t) : json::Value(nullptr);
                   };
                   json::Object answer{{"name", r->name},
                                       {"clientId", r->client_id},
                                       {"pending", r->pending},
                                       {"replaces", optional_text(r->replaces)},
                                       {"replaceReason", optional_text(r->replace_reason)}};
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
               });
}

// The caller must have checked the key and set name, pending and pellwin in registration; the
// code, client and time are filled in here. Randomness and signing, the steps that can fail, come
// before the first store, so an error answer leaves no half-registered Host behind.
Response HostEnrollRoutes::register_host(const Request& request, std::string tenant_id, std::string client_id,
                                         std::string public_key, Accounts::Registration registration) {
    auto host_id = random_hex(16);
    // Goes to the Host in this answer and into the account record below, and both must come from
    // this one draw for later calls to match.
    auto credential = random_hex(32);
    if (!host_id || !credential) return json_error(request, http::status::internal_server_error, "No randomness");
    security::Policy policy;
    policy.version = 1;
    policy.tenant_id = tenant_id;
    policy.client_id = client_id;
    policy.host_id = *host_id;
    policy.permissions = 0x1FF;
    policy.mode = std::string(security::kModeAskFirst);
    policy.revision = 1;
    // The policy sent with the answer is good for 60 seconds.
    policy.expires_at = unix_now() + 60;
    // The policy has to be complete at this point, since a change made after signing would not be
    // in the envelope.
    auto envelope = remote_.signer().envelope(json::to_text(policy));
    if (!envelope) return json_error(request, http::status::internal_server_error, envelope.error().message());

    json::Object answer{{"issuerKey", remote_.signer().issuer_key()},
                        {"hostId", *host_id},
                        {"credential", *credential},
                        {"clientId", client_id},
                        {"policy", *envelope}};
    // Runs for Hosts from installed() and pellwin(). enroll() does not set pending, so its answer
    // is meant to do without "code" and "expiresAt".
    if (registration.pending) {
        auto code = support_code();
        if (!code) return json_error(request, http::status::internal_server_error, "No randomness");
        // The same code goes into the record and the answer. Registered at time T, a run-once
        // Host's code ends at T plus the lifetime; for other pending Hosts it ends at T + 60 plus
        // the lifetime, because it counts from the end of the policy.
        registration.code = *code;
        // A run-once Host refuses a code that outlives its clock by more than its lifetime.
        registration.code_expires = registration.pellwin ? unix_now() + kCodeLifetime : policy.expires_at + kCodeLifetime;
        answer.emplace("code", *code);
        answer.emplace("expiresAt", registration.code_expires);
    }
    registration.client_id = client_id;
    registration.registered_at = unix_now();
    // From here on the Host's heartbeats carry this policy, signed afresh each time.
    security::Policy kept = policy;
    // The 60-second end belongs to the envelope already signed. The stored copy gets 0 in its
    // place, so that moment is not carried on.
    kept.expires_at = 0;
    remote_.set_policy({tenant_id, *host_id}, kept);
    // A run-once Host is reached by its key, so a technician can connect to it at once.
    if (registration.pellwin) remote_.set_host_noise({tenant_id, *host_id}, HostNoise{public_key, client_id, 1});
    // This comes last because it moves tenant_id, public_key and registration away, and the calls
    // above still need them.
    accounts_.register_host(std::move(tenant_id), *host_id, SecretBytes(std::string_view(*credential)),
                            std::move(public_key), std::move(registration));
    return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> HostEnrollRoutes::enroll(const Request& request) {
    // Parsed as a plain object rather than a strict record, so that keys_fault can name the member
    // at fault in the answer.
    auto value = json_object_body(request);
    if (!value) co_return std::move(value.error());
    const json::Object& body = *value->as_object();
    // The installed Host says so; the desktop program's own Host sends no "installed" and may
    // have an empty name (its COMPUTERNAME set empty).
    if (auto fault = keys_fault(body, {"name", "publicKey", "tenantId", "token"}, {"installed"}))
        co_return json_error(request, http::status::bad_request, *fault);
    const std::string* tenant = text_of(body, "tenantId");
    const std::string* token = text_of(body, "token");
    const std::string* name = text_of(body, "name");
    const std::string* key = text_of(body, "publicKey");
    // Null stands for an absent member, which the checks below treat differently from one that is
    // present.
    const json::Value* installed = body.contains("installed") ? &body.at("installed") : nullptr;
    // Absent and true are the two accepted forms; "installed": false is refused.
    const bool installed_ok = installed == nullptr || (installed->is_bool() && *installed->as_bool());
    // The null tests stand before the dereferences and must stay there. An empty name is refused
    // only when "installed" is present.
    if (tenant == nullptr || token == nullptr || name == nullptr || key == nullptr || !installed_ok ||
        !valid_noise_key(*key) || (installed != nullptr && name->empty()))
        co_return json_error(request, http::status::bad_request, "Invalid enrollment request");
    // Filled in by the token call; the client comes from the token and not from the request.
    std::string client_id;
    // The token is tried only after the whole body has been checked, so a malformed request is
    // turned away without touching it. Each way to fail has its own status: 404, 401, 409 and 410.
    switch (accounts_.use_enrollment_token(*tenant, *token, client_id)) {
        case Accounts::TokenUse::unknown_tenant:
            co_return json_error(request, http::status::not_found, "No such organisation");
        case Accounts::TokenUse::unknown_token:
            co_return json_error(request, http::status::unauthorized, "Unknown enrollment token");
        case Accounts::TokenUse::used:
            co_return json_error(request, http::status::conflict, "This enrollment token was already used");
        case Accounts::TokenUse::expired:
            co_return json_error(request, http::status::gone, "This enrollment token has expired or was revoked");
        case Accounts::TokenUse::accepted:
            break;
    }
    Accounts::Registration registration;
    registration.name = *name;
    co_return register_host(request, *tenant, std::move(client_id), *key, std::move(registration));
}

// Needs no token. The tenant and client come from organisation_, so the request cannot choose
// them.
asio::awaitable<Response> HostEnrollRoutes::installed(const Request& request) {
    auto value = json_object_body(request);
    if (!value) co_return std::move(value.error());
    const json::Object& body = *value->as_object();
    if (auto fault = keys_fault(body, {"codeTarget", "name", "publicKey"}, {"replaces", "replaceReason"}))
        co_return json_error(request, http::status::bad_request, *fault);
    const std::string* name = text_of(body, "name");
    const std::string* key = text_of(body, "publicKey");
    // keys_fault has already shown that the member is there, so at() finds it. Its value may still
    // be null.
    const json::Value& target = body.at("codeTarget");
    // Either null, or an object with exactly an unsigned "id" and an "epoch" string of 64
    // characters. Since the size must be 2, a third member refuses the target.
    const bool target_ok =
        target.is_null() || (target.is_object() && target.as_object()->size() == 2 && target.find("id") != nullptr &&
                             target.find("id")->as_u64() && target.find("epoch") != nullptr &&
                             target.find("epoch")->is_string() && target.find("epoch")->as_string()->size() == 64);
    const std::string* replaces = text_of(body, "replaces");
    const std::string* reason = text_of(body, "replaceReason");
    // "replaces" and "replaceReason" come together or not at all. The contains() tests are needed
    // because text_of gives null for a wrong type too: "replaces": null is refused here instead of
    // passing as absent.
    if (name == nullptr || key == nullptr || name->empty() || !valid_noise_key(*key) || !target_ok ||
        body.contains("replaces") != body.contains("replaceReason") || (body.contains("replaces") && !replaces) ||
        (body.contains("replaceReason") && !reason))
        co_return json_error(request, http::status::bad_request, "Invalid registration request");
    Accounts::Registration registration;
    registration.name = *name;
    registration.pending = true;
    if (replaces) registration.replaces = *replaces;
    if (reason) registration.replace_reason = *reason;
    // Kept as JSON text, so a null target is stored as the four characters null and not as an
    // empty string.
    registration.code_target = json::to_text(target);
    co_return register_host(request, organisation_.tenant_id, organisation_.client_id, *key, std::move(registration));
}

}  // namespace velmora::devserver

namespace velmora::devserver {

// Takes a name and a key and nothing else. Unlike installed(), it lets an empty name through.
asio::awaitable<Response> HostEnrollRoutes::pellwin(const Request& request) {
    auto value = json_object_body(request);
    if (!value) co_return std::move(value.error());
    const json::Object& body = *value->as_object();
    if (auto fault = keys_fault(body, {"name", "publicKey"}, {}))
        co_return json_error(request, http::status::bad_request, *fault);
    const std::string* name = text_of(body, "name");
    const std::string* key = text_of(body, "publicKey");
    if (name == nullptr || key == nullptr || !valid_noise_key(*key))
        co_return json_error(request, http::status::bad_request, "Invalid registration request");
    Accounts::Registration registration;
    registration.name = *name;
    registration.pending = true;
    // Makes register_host count the code's lifetime from now and hand the Host's public key to the
    // remote side. resume() later looks for this same flag.
    registration.pellwin = true;
    co_return register_host(request, organisation_.tenant_id, organisation_.client_id, *key, std::move(registration));
}

asio::awaitable<Response> HostEnrollRoutes::resume(const Request& request, const RouteParams& params) {
    // Identifies the Host before the body is looked at; the pair it gives is the tenant id and the
    // Host id.
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    auto value = json_object_body(request);
    if (!value) co_return std::move(value.error());
    const json::Object& body = *value->as_object();
    if (auto fault = keys_fault(body, {"sessionId"}, {}))
        co_return json_error(request, http::status::bad_request, *fault);
    if (text_of(body, "sessionId") == nullptr)
        co_return json_error(request, http::status::bad_request, "Invalid resume request");
    auto registration = accounts_.registration(host->first, host->second);
    // A Host that came through enroll() or installed() does not have the flag set by those methods
    // and is meant to end here with a conflict.
    if (!registration || !registration->pellwin)
        co_return json_error(request, http::status::conflict, "This Host is no run-once support Host");
    auto code = support_code();
    if (!code) co_return json_error(request, http::status::internal_server_error, "No randomness");
    json::Object answer{{"code", *code}, {"expiresAt", unix_now() + kCodeLifetime}};
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

}  // namespace velmora::devserver
