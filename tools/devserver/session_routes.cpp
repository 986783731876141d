#include "tools/devserver/session_routes.hpp"

#include <cmath>

#include "engine/core/random.hpp"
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
}  // namespace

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
    std::uint32_t permissions = 63;
    {
        auto kept = api_.kept_.lock();
        const auto it = kept->sessions.find(session);
        if (it == kept->sessions.end()) co_return json_error(request, http::status::not_found, "No such session");
        const RemoteApi::Session& s = it->second;
        // An interrupted session may be resumed; one that ended for good is asked for again with
        // the person's consent, unless the PC can no longer be asked (a run-once PC that ended
        // support wants a new code).
        if ((!consent && s.closed) || (consent && s.needs_new_code))
            co_return json_error(request, http::status::gone,
                                 s.final_word.value_or("This session has ended; reconnect to ask the PC again"));
        old_reason = s.reason;
        host = s.host;
        by_code = s.by_code;
        // A resume asks for what the person allowed, which the PC then carries over unasked.
        if (!consent) permissions = s.consented.value_or(s.permissions);
    }
    // A reconnect keeps the session's reason; with consent the Viewer gives it again.
    SessionAsk ask{host->first, host->second, *user, viewer_key, permissions, reason ? *reason : old_reason};
    // A resume names the session it resumes, whose consent the PC then reuses.
    if (!consent) ask.resume_of = session;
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
    if (auto offered = offers_.offer_in_session(*host, session, *user, body->client_id); !offered) {
        const bool enrolled = offered.error().message() == kAlreadyEnrolled;
        co_return json_error(request, enrolled ? http::status::conflict : http::status::internal_server_error,
                             offered.error().message());
    }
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
