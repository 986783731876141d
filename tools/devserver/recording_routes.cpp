#include "tools/devserver/recording_routes.hpp"

#include <stdexcept>

#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

constexpr std::string_view kSettingsPath = "/v1/remote/recording";
constexpr std::string_view kKeysPath = "/v1/remote/recording/keys";

crypto::X25519KeyPair new_pair() {
    auto pair = crypto::x25519_generate();
    if (!pair) throw std::runtime_error("no recording key: " + pair.error().chain());
    return std::move(*pair);
}

struct KeysRequest {
    std::string recording;
};
constexpr auto json_schema(std::type_identity<KeysRequest>) {
    return json::strict_record<KeysRequest>("struct KeysRequest", json::field("recording", &KeysRequest::recording));
}

struct TestRecording {
    std::optional<std::string> mode;
    std::optional<bool> managed;
    std::optional<bool> rotate;
    std::optional<std::string> fail;
};
constexpr auto json_schema(std::type_identity<TestRecording>) {
    using json::field;
    return json::strict_record<TestRecording>("struct TestRecording", field("mode", &TestRecording::mode),
                                              field("managed", &TestRecording::managed),
                                              field("rotate", &TestRecording::rotate),
                                              field("fail", &TestRecording::fail));
}

}  // namespace

RecordingRoutes::RecordingRoutes(Accounts& accounts) : accounts_(accounts) { state_.lock()->keys.push_back(new_pair()); }

std::string RecordingRoutes::private_key_text() const {
    auto state = const_cast<Guarded<State>&>(state_).lock();
    return base64::encode(std::span<const std::uint8_t>(state->keys.back().private_key.span()));
}

std::string RecordingRoutes::public_key_text() const {
    auto state = const_cast<Guarded<State>&>(state_).lock();
    return base64::encode(state->keys.back().public_key);
}

std::optional<Response> RecordingRoutes::refused(const Request& request, std::string_view path) {
    if (!product_call(request)) return json_error(request, http::status::bad_request, kProductHeaderMissing);
    auto user = accounts_.viewer_user(request_authorization(request));
    if (!user) return json_error(request, user.error(), "Sign in first");
    if (state_.lock()->failing == path) return json_error(request, http::status::internal_server_error, "Recording failed");
    return std::nullopt;
}

void RecordingRoutes::add_routes(Router& router) {
    router.add(http::verb::get, std::string(kSettingsPath),
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   if (auto no = refused(request, kSettingsPath)) co_return std::move(*no);
                   auto state = state_.lock();
                   co_return json_response(
                       request, http::status::ok,
                       json::to_text(json::Value(json::object({{"mode", state->mode},
                                                               {"publicKey", base64::encode(state->keys.back().public_key)},
                                                               {"managed", state->managed}}))));
               });
    router.add(http::verb::post, std::string(kKeysPath),
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   if (auto no = refused(request, kKeysPath)) co_return std::move(*no);
                   auto body = json_body<KeysRequest>(request);
                   if (!body) co_return std::move(body.error());
                   if (body->recording.empty()) co_return json_error(request, http::status::bad_request, "Name a recording");
                   json::Array keys;
                   {
                       auto state = state_.lock();
                       for (auto it = state->keys.rbegin(); it != state->keys.rend(); ++it)
                           keys.emplace_back(base64::encode(std::span<const std::uint8_t>(it->private_key.span())));
                   }
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(json::object({{"keys", std::move(keys)}}))));
               });
}

void RecordingRoutes::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/recording",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_body<TestRecording>(request);
                   if (!body) co_return std::move(body.error());
                   auto state = state_.lock();
                   if (body->mode) state->mode = *body->mode;
                   if (body->managed) state->managed = *body->managed;
                   if (body->rotate.value_or(false)) state->keys.push_back(new_pair());
                   if (body->fail) state->failing = *body->fail;
                   co_return json_response(request, http::status::ok, "{}");
               });
}

}  // namespace velmora::devserver
