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
