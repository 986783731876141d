#include "tools/devserver/host_work_routes.hpp"

#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

struct ApprovalBody {
    bool approved = false;
};
constexpr auto json_schema(std::type_identity<ApprovalBody>) {
    using namespace json;
    return strict_record<ApprovalBody>("struct ApprovalBody", field("approved", &ApprovalBody::approved));
}

}  // namespace

void HostWorkRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/enrollment/{offer}",
               [this](const Request& r, const RouteParams& p) { return enrollment(r, p); });
    for (const char* step : {"start", "result"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/jobs/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return job(r, p, step); });
    for (const char* step : {"accept", "report"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/power-jobs/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return power_job(r, p, step); });
    for (const char* step : {"accept", "complete"})
        router.add(http::verb::post, std::string("/v1/remote/hosts/{host}/power/{id}/") + step,
                   [this, step](const Request& r, const RouteParams& p) { return power_request(r, p, step); });
}

void HostWorkRoutes::offer_power_request(const HostKey& host, std::string id, std::string envelope) {
    kept_.lock()->power_offers[{host, std::move(id)}] = std::move(envelope);
}

// An accept echoes the request this server signed for the Host ({"accepted": false} for one it
// did not); a completion is exactly {"completed", "detail" (text or null)}.
asio::awaitable<Response> HostWorkRoutes::power_request(const Request& request, const RouteParams& params,
                                                        std::string step) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    const std::string id(params["id"]);
    if (!valid_id(id)) co_return json_error(request, http::status::bad_request, "Invalid request id");
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (step == "complete") {
        const json::Value* completed = body->find("completed");
        const json::Value* detail = body->find("detail");
        if (body->as_object()->size() != 2 || completed == nullptr || !completed->is_bool() || detail == nullptr ||
            !(detail->is_string() || detail->is_null()))
            co_return json_error(request, http::status::bad_request, "Expected {\"completed\", \"detail\"}");
    }
    std::optional<std::string> envelope;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->power_offers.find({*host, id}); it != kept->power_offers.end()) envelope = it->second;
        kept->work[*host].push_back({"power", id, step, std::move(*body)});
    }
    if (step == "complete") co_return json_response(request, http::status::ok, "{}");
    const json::Value answer = envelope ? json::Value(json::Object{{"accepted", true}, {"signed", *envelope}})
                                        : json::Value(json::Object{{"accepted", false}});
    co_return json_response(request, http::status::ok, json::to_text(answer));
}

// An accept takes whatever object the Host sends and accepts the job; a report is exactly
// {"state", "detail" (text or null), "installed", "failed" (arrays of texts)}, recorded without
// asking the Host to stop.
asio::awaitable<Response> HostWorkRoutes::power_job(const Request& request, const RouteParams& params,
                                                    std::string step) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    const std::string_view id = params["id"];
    if (!valid_id(id)) co_return json_error(request, http::status::bad_request, "Invalid job id");
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (step == "report") {
        const json::Object& members = *body->as_object();
        const json::Value* state = body->find("state");
        const json::Value* detail = body->find("detail");
        const auto texts = [](const json::Value* list) {
            if (list == nullptr || !list->is_array()) return false;
            for (const json::Value& v : *list->as_array())
                if (!v.is_string()) return false;
            return true;
        };
        if (members.size() != 4 || state == nullptr || !state->is_string() || detail == nullptr ||
            !(detail->is_string() || detail->is_null()) || !texts(body->find("installed")) ||
            !texts(body->find("failed")))
            co_return json_error(request, http::status::bad_request,
                                 "Expected {\"state\", \"detail\", \"installed\", \"failed\"}");
    }
    kept_.lock()->work[*host].push_back({"power-jobs", std::string(id), step, std::move(*body)});
    co_return json_response(request, http::status::ok,
                            step == "accept" ? R"({"accepted":true})" : R"({"recorded":true,"stop":false})");
}

std::vector<WorkReport> HostWorkRoutes::work_reports(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->work.find(host);
    return it == kept->work.end() ? std::vector<WorkReport>{} : it->second;
}

// A start is the empty object; a result is {"state": "skipped", "reason"}, {"state": "failed",
// "reason"} or {"state": "done", ...} with the run's members.
asio::awaitable<Response> HostWorkRoutes::job(const Request& request, const RouteParams& params, std::string step) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    const std::string_view id = params["id"];
    if (!valid_id(id)) co_return json_error(request, http::status::bad_request, "Invalid job id");
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Object& members = *body->as_object();
    if (step == "start" && !members.empty())
        co_return json_error(request, http::status::bad_request, "A start has an empty body");
    if (step == "result") {
        const json::Value* state = body->find("state");
        const json::Value* reason = body->find("reason");
        const std::string* text = state != nullptr ? state->as_string() : nullptr;
        if (text == nullptr || (*text != "skipped" && *text != "failed" && *text != "done"))
            co_return json_error(request, http::status::bad_request, "Expected a state of skipped, failed or done");
        if (*text != "done" && (reason == nullptr || !reason->is_string() || members.size() != 2))
            co_return json_error(request, http::status::bad_request, "Expected {\"state\", \"reason\"}");
    }
    kept_.lock()->work[*host].push_back({"jobs", std::string(id), std::move(step), std::move(*body)});
    co_return json_response(request, http::status::ok, "{}");
}

std::vector<EnrollmentAnswer> HostWorkRoutes::enrollment_answers(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->enrollment.find(host);
    return it == kept->enrollment.end() ? std::vector<EnrollmentAnswer>{} : it->second;
}

asio::awaitable<Response> HostWorkRoutes::enrollment(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    const std::string_view offer = params["offer"];
    if (!valid_id(offer)) co_return json_error(request, http::status::bad_request, "Invalid offer id");
    auto body = json_body<ApprovalBody>(request);
    if (!body) co_return std::move(body.error());
    kept_.lock()->enrollment[*host].push_back({std::string(offer), body->approved});
    co_return json_response(request, http::status::ok, "{}");
}

}  // namespace velmora::devserver
