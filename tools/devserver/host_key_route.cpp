#include "tools/devserver/host_key_route.hpp"

#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

struct SessionKeyBody {
    std::string public_key;
};
constexpr auto json_schema(std::type_identity<SessionKeyBody>) {
    using namespace json;
    return strict_record<SessionKeyBody>("struct SessionKeyBody", field("publicKey", &SessionKeyBody::public_key));
}

}  // namespace

void HostKeyRoute::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/session-key",
               [this](const Request& r, const RouteParams& p) { return session_key(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/key/challenge",
               [this](const Request& r, const RouteParams& p) { return challenge(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/key",
               [this](const Request& r, const RouteParams& p) { return rotate(r, p); });
}

asio::awaitable<Response> HostKeyRoute::session_key(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    auto body = json_body<SessionKeyBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_noise_key(body->public_key)) co_return json_error(request, http::status::bad_request, "Invalid publicKey");
    accounts_.set_host_key(host->first, host->second, body->public_key);
    remote_.set_session_key(*host, body->public_key);
    co_return json_response(request, http::status::ok, "{}");
}

}  // namespace velmora::devserver
