#include "tools/devserver/session_routes.hpp"

#include <cmath>

#include "engine/core/random.hpp"
#include "engine/security/policy.hpp"
#include "engine/session/clock.hpp"
#include "tools/devserver/console_routes.hpp"

namespace velmora::devserver {
namespace {

struct ReconnectBody {
    std::string viewer_key;
    std::optional<double> dropped_seconds_ago;
};
constexpr auto json_schema(std::type_identity<ReconnectBody>) {
    using namespace json;
    return strict_record<ReconnectBody>("struct ReconnectBody", field("viewerKey", &ReconnectBody::viewer_key),
                                        field("droppedSecondsAgo", &ReconnectBody::dropped_seconds_ago, kDefault));
}

struct ConsentBody {
    std::string viewer_key;
    std::string reason;
};
constexpr auto json_schema(std::type_identity<ConsentBody>) {
    using namespace json;
    return strict_record<ConsentBody>("struct ConsentBody", field("viewerKey", &ConsentBody::viewer_key),
                                      field("reason", &ConsentBody::reason));
}

struct ActionBody {
    std::string kind;
};
constexpr auto json_schema(std::type_identity<ActionBody>) {
    using namespace json;
    return strict_record<ActionBody>("struct ActionBody", field("kind", &ActionBody::kind));
}

struct EnrollmentBody {
    std::string client_id;
};
constexpr auto json_schema(std::type_identity<EnrollmentBody>) {
    using namespace json;
    return strict_record<EnrollmentBody>("struct EnrollmentBody", field("clientId", &EnrollmentBody::client_id));
}

constexpr std::size_t kMaxReason = 1024;
// As long as a Host takes an offer made during a session, and what the receipt must fall within.
constexpr std::uint64_t kOfferSeconds = 300;

}  // namespace

SessionRoutes::SessionRoutes(RemoteApi& api, Accounts& accounts, const HostWorkRoutes& work)
    : api_(api), accounts_(accounts), work_(work) {
    api_.add_answer_source([this](const HostKey& host) { return enrollment_member(host); });
}

json::Object SessionRoutes::enrollment_member(const HostKey& host) {
    std::optional<Offer> offer;
    {
        auto offers = offers_.lock();
        if (const auto it = offers->find(host); it != offers->end()) offer = it->second;
    }
    if (!offer) return {};
    const std::uint64_t now = session::unix_now();
    std::optional<bool> approved;
    for (const EnrollmentAnswer& a : work_.enrollment_answers(host))
        if (a.offer_id == offer->id) approved = a.approved;
    const auto forget = [&] { offers_.lock()->erase(host); };
    if (!approved || (!*approved && !offer->receipt)) {
        if (approved || now >= offer->expires_at) {
            forget();
            return {};
        }
        return json::Object{{"enrollment", json::Object{{"state", "pending"}, {"signedRequest", offer->envelope}}}};
    }
    if (!offer->receipt) {
        // The Host is the client's from the Yes on: its account record, its grants and its policy.
        if (!accounts_.enroll_host(host.first, host.second, offer->client_id)) {
            forget();
            return {};
        }
        if (auto noise = api_.host_noise(host)) {
            noise->client_id = offer->client_id;
            noise->policy_version = offer->policy.revision;
            api_.set_host_noise(host, std::move(*noise));
        }
        api_.set_policy(host, offer->policy);
        const json::Object receipt{{"version", 1},
                                   {"purpose", "host-enrollment-accepted"},
                                   {"id", offer->id},
                                   {"tenantId", host.first},
                                   {"hostId", host.second},
                                   {"clientId", offer->client_id},
                                   {"policyVersion", offer->policy.revision},
                                   {"acceptedAt", std::min(now, offer->expires_at)}};
        auto envelope = api_.signer().envelope(json::to_text(json::Value(receipt)));
        if (!envelope) return {};
        offer->receipt = *envelope;
        auto offers = offers_.lock();
        if (const auto it = offers->find(host); it != offers->end() && it->second.id == offer->id)
            it->second.receipt = offer->receipt;
    } else if (now >= offer->expires_at + kOfferSeconds) {
        forget();
        return {};
    }
    return json::Object{{"enrollment", json::Object{{"state", "approved"}, {"signedReceipt", *offer->receipt}}}};
}

void SessionRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/sessions/{session}/reconnect",
               [this](const Request& r, const RouteParams& p) { return reconnect(r, p, false); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/reconnect-consent",
               [this](const Request& r, const RouteParams& p) { return reconnect(r, p, true); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/actions",
               [this](const Request& r, const RouteParams& p) { return start_action(r, p); });
    router.add(http::verb::get, "/v1/remote/sessions/{session}/actions/{action}",
               [this](const Request& r, const RouteParams& p) { return action_state(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/enrollment",
               [this](const Request& r, const RouteParams& p) { return enrollment(r, p); });
    router.add(http::verb::get, "/v1/remote/sessions/{session}/events",
               [this](const Request& r, const RouteParams& p) { return events(r, p); });
}

asio::awaitable<Response> SessionRoutes::reconnect(const Request& request, const RouteParams& params, bool consent) {
    const std::string session(params["session"]);
    const std::string route = consent ? "reconnect-consent" : "reconnect";
    auto user = api_.session_owner(request, session);
    if (!user) co_return std::move(user.error());
    std::string viewer_key;
    std::optional<std::string> reason;
    if (consent) {
        auto body = json_body<ConsentBody>(request);
        if (!body) co_return std::move(body.error());
        if (body->reason.empty() || body->reason.size() > kMaxReason)
            co_return json_error(request, http::status::bad_request, "Invalid reason");
        viewer_key = std::move(body->viewer_key);
        reason = std::move(body->reason);
    } else {
        auto body = json_body<ReconnectBody>(request);
        if (!body) co_return std::move(body.error());
        if (body->dropped_seconds_ago && !(std::isfinite(*body->dropped_seconds_ago) && *body->dropped_seconds_ago >= 0))
            co_return json_error(request, http::status::bad_request, "Invalid droppedSecondsAgo");
        viewer_key = std::move(body->viewer_key);
    }
    if (!valid_noise_key(viewer_key)) co_return json_error(request, http::status::bad_request, "Invalid viewerKey");
    if (auto failed = api_.scripted_failure(request, route)) co_return std::move(*failed);

    std::optional<HostKey> host;
    std::string old_reason;
    bool by_code = false;
    {
        auto kept = api_.kept_.lock();
        const auto it = kept->sessions.find(session);
        if (it == kept->sessions.end()) co_return json_error(request, http::status::not_found, "No such session");
        // An interrupted session may be resumed; one that ended for good is asked for again with
        // the person's consent.
        if (!consent && it->second.closed)
            co_return json_error(request, http::status::gone, "This session has ended; reconnect to ask the PC again");
        old_reason = it->second.reason;
        host = it->second.host;
        by_code = it->second.by_code;
    }
    // A reconnect keeps the session's reason; with consent the Viewer gives it again.
    SessionAsk ask{host->first, host->second, *user, viewer_key, 63, reason ? *reason : old_reason};
    auto granted = api_.grant_session(ask);
    if (!granted) co_return json_error(request, granted.error().status, granted.error().message);
    // A resume stands for the session it resumes: should its Host say that one ended after all,
    // the resume ends with it.
    if (auto kept = api_.kept_.lock(); kept->sessions.contains(granted->id)) {
        if (!consent) kept->sessions[granted->id].resumes = session;
        kept->sessions[granted->id].by_code = by_code;
    }
    json::Object answer = api_.session_answer(*granted);
    auto accepted_body = *json::from_text<json::Value>(request.body());
    co_return api_.accept(request, route, std::move(accepted_body), *user,
                          json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<Response> SessionRoutes::start_action(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    auto user = api_.session_owner(request, session);
    if (!user) co_return std::move(user.error());
    auto body = json_body<ActionBody>(request);
    if (!body) co_return std::move(body.error());
    if (body->kind != "sas" && body->kind != "restart")
        co_return json_error(request, http::status::bad_request, "Unknown action kind");
    if (auto failed = api_.scripted_failure(request, "actions")) co_return std::move(*failed);
    auto id = velmora::random_hex(16);  // the engine's Result, not the sign-in API's text
    if (!id) co_return json_error(request, http::status::internal_server_error, "No randomness");
    {
        auto kept = api_.kept_.lock();
        const auto it = kept->sessions.find(session);
        if (it == kept->sessions.end()) co_return json_error(request, http::status::not_found, "No such session");
        it->second.actions.insert_or_assign(*id, body->kind);
    }
    auto accepted_body = *json::from_text<json::Value>(request.body());
    co_return api_.accept(request, "actions", std::move(accepted_body), *user,
                          json::to_text(json::Value(json::Object{{"id", *id}})));
}

asio::awaitable<Response> SessionRoutes::action_state(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    const std::string action(params["action"]);
    auto user = api_.session_owner(request, session);
    if (!user) co_return std::move(user.error());
    if (!valid_id(action)) co_return json_error(request, http::status::bad_request, "Invalid action id");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "A query has no body");
    std::optional<std::string> kind;
    {
        auto kept = api_.kept_.lock();
        const auto it = kept->sessions.find(session);
        if (it != kept->sessions.end())
            if (const auto a = it->second.actions.find(action); a != it->second.actions.end()) kind = a->second;
    }
    if (!kind) co_return json_error(request, http::status::not_found, "No such action");
    // No Host carries actions out here: each stays where the Host has not taken it yet.
    const json::Value answer = json::Object{{"state", "pending"}, {"detail", "Waiting for the PC (" + *kind + ")"}};
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

asio::awaitable<Response> SessionRoutes::enrollment(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    auto user = api_.session_owner(request, session);
    if (!user) co_return std::move(user.error());
    auto body = json_body<EnrollmentBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_id(body->client_id)) co_return json_error(request, http::status::bad_request, "Invalid clientId");
    if (auto failed = api_.scripted_failure(request, "enrollment")) co_return std::move(*failed);

    std::optional<HostKey> host;
    {
        auto kept = api_.kept_.lock();
        if (const auto it = kept->sessions.find(session); it != kept->sessions.end() && !it->second.ended)
            host = it->second.host;
    }
    if (!host) co_return json_error(request, http::status::conflict, "The session has ended");
    const auto registration = accounts_.registration(host->first, host->second);
    const auto facts = host_facts(accounts_, api_, *host);
    if (!registration || !registration->pending || !facts)
        co_return json_error(request, http::status::conflict, "This PC is already enrolled");

    Offer offer;
    offer.id = random_uuid();
    offer.client_id = body->client_id;
    offer.expires_at = session::unix_now() + kOfferSeconds;
    offer.policy = api_.policy(*host).value_or(security::Policy{});
    offer.policy.version = 1;
    offer.policy.tenant_id = host->first;
    offer.policy.host_id = host->second;
    offer.policy.client_id = body->client_id;
    offer.policy.stopped = false;
    offer.policy.expires_at = 0;
    if (offer.policy.mode != security::kModeUnattended) offer.policy.mode = std::string(security::kModeAskFirst);
    offer.policy.permissions = (offer.policy.permissions & 0x1FF) | 1;
    offer.policy.revision = facts->policy_version + 1;
    const json::Object signed_offer{{"version", 1},
                                    {"purpose", "host-enrollment"},
                                    {"id", offer.id},
                                    {"tenantId", host->first},
                                    {"hostId", host->second},
                                    {"hostKey", facts->key},
                                    {"sessionId", session},
                                    {"technicianName", *user},
                                    {"clientId", offer.client_id},
                                    {"clientName", client_name(offer.client_id)},
                                    {"mode", offer.policy.mode},
                                    {"permissions", offer.policy.permissions},
                                    {"policyVersion", offer.policy.revision},
                                    {"expiresAt", offer.expires_at}};
    auto envelope = api_.signer().envelope(json::to_text(json::Value(signed_offer)));
    if (!envelope) co_return json_error(request, http::status::internal_server_error, envelope.error().message());
    offer.envelope = std::move(*envelope);
    // A new offer replaces one still open for the same PC.
    offers_.lock()->insert_or_assign(*host, std::move(offer));
    auto accepted_body = *json::from_text<json::Value>(request.body());
    co_return api_.accept(request, "enrollment", std::move(accepted_body), *user, "{}");
}

asio::awaitable<Response> SessionRoutes::events(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    auto user = api_.session_owner(request, session);
    if (!user) co_return std::move(user.error());
    if (request.target().find('?') != std::string_view::npos)
        co_return json_error(request, http::status::bad_request, "A query of events has no parameters");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "A query has no body");
    json::Array events;
    for (const AuditStanding& s : api_.ledger().standings()) {
        if (s.entry.session != session) continue;
        events.push_back(json::Object{{"at", iso_time(s.entry.at)},
                                      {"detail", s.entry.detail},
                                      {"kind", s.entry.kind},
                                      {"sequence", s.entry.sequence}});
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(events))));
}

}  // namespace velmora::devserver
