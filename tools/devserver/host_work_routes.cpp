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
