#include "tools/devserver/launch_routes.hpp"

#include "engine/core/hex.hpp"
#include "engine/core/random.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

struct LaunchRedeemBody {
    std::string tenant_id;
    std::string reference;
    std::string viewer_key;
};
constexpr auto json_schema(std::type_identity<LaunchRedeemBody>) {
    using namespace json;
    return strict_record<LaunchRedeemBody>("struct LaunchRedeemBody", field("tenantId", &LaunchRedeemBody::tenant_id),
                                           field("reference", &LaunchRedeemBody::reference),
                                           field("viewerKey", &LaunchRedeemBody::viewer_key));
}

}  // namespace

Result<std::string> LaunchRoutes::file_launch(std::string tenant_id, std::string host_id) {
    std::vector<std::uint8_t> raw(32);
    if (auto s = random_bytes(raw); !s) return std::unexpected(s.error());
    std::string reference = hex::encode(raw);
    launches_.lock()->insert_or_assign(reference, HostKey{std::move(tenant_id), std::move(host_id)});
    return reference;
}

asio::awaitable<Response> LaunchRoutes::redeem(const Request& request) {
    if (request["x-tarnis"] != "1") co_return json_error(request, http::status::bad_request, "Missing product header");
    // The link alone opens the session: a sign-in sent along would be handed to the wrong party.
    if (request.find(http::field::authorization) != request.end())
        co_return json_error(request, http::status::bad_request, "A launch is redeemed without an Authorization header");
    auto body = json_body<LaunchRedeemBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_noise_key(body->viewer_key)) co_return json_error(request, http::status::bad_request, "Invalid viewerKey");
    std::optional<HostKey> host;
    {
        auto launches = launches_.lock();
        auto it = launches->find(body->reference);
        if (it != launches->end() && it->second.first == body->tenant_id) {
            host = std::move(it->second);
            launches->erase(it);  // one time only
        }
    }
    if (!host) co_return json_error(request, http::status::not_found, "This launch link is unknown or was already used");

    SessionAsk ask{host->first, host->second, actor_.id, body->viewer_key};
    ask.own_token = true;
    auto granted = remote_.grant_session(ask);
    if (!granted) co_return json_error(request, granted.error().status, granted.error().message);

    json::Object session{{"id", granted->id},
                         {"grant", granted->grant},
                         {"hostId", granted->host.second},
                         {"permissions", granted->permissions},
                         {"reason", granted->reason}};
    json::Value answer = json::Object{{"actor", json::Object{{"name", actor_.name}}},
                                      {"hostName", granted->host.second},
                                      {"issuerKey", remote_.signer().issuer_key()},
                                      {"session", std::move(session)},
                                      {"ticket", granted->ticket},
                                      {"token", std::string(granted->token.view())}};
    std::string text = json::to_text(answer);
    Response response = json_response(request, http::status::ok, text);
    secure_wipe(text.data(), text.size());
    co_return response;
}

void LaunchRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/launches/redeem",
               [this](const Request& request, const RouteParams&) { return redeem(request); });
}

void LaunchRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/launches",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto host = json_body<HostRecord>(request);
                   if (!host) co_return std::move(host.error());
                   if (!valid_id(host->tenant_id) || !valid_id(host->host_id))
                       co_return json_error(request, http::status::bad_request, "Invalid tenantId or hostId");
                   const std::string tenant = host->tenant_id;
                   auto reference = file_launch(std::move(host->tenant_id), std::move(host->host_id));
                   if (!reference)
                       co_return json_error(request, http::status::internal_server_error, reference.error().message());
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(
                                               json::Object{{"reference", *reference}, {"tenantId", tenant}})));
               });
}

}  // namespace velmora::devserver
