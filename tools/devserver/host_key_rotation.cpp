// The Host key rotation routes of HostKeyRoute (see host_key_route.hpp).

#include <boost/asio/steady_timer.hpp>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/random.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/keys.hpp"
#include "tools/devserver/host_key_route.hpp"

namespace velmora::devserver {
namespace {

using transport::use_tuple;

struct RotationBody {
    std::string public_key;
    std::string challenge;
    std::string proof;
    SecretBytes credential;
};
constexpr auto json_schema(std::type_identity<RotationBody>) {
    using namespace json;
    return strict_record<RotationBody>(
        "struct RotationBody", field("publicKey", &RotationBody::public_key),
        field("challenge", &RotationBody::challenge), field("proof", &RotationBody::proof),
        field<security::SecretTextCodec>("credential", &RotationBody::credential));
}

struct ScriptRecord {
    bool credential_rotated = true;
    std::optional<unsigned> accepted_status;
    std::uint64_t delay_ms = 0;
};
constexpr auto json_schema(std::type_identity<ScriptRecord>) {
    using namespace json;
    return strict_record<ScriptRecord>("struct ScriptRecord",
                                       field("credentialRotated", &ScriptRecord::credential_rotated),
                                       field("acceptedStatus", &ScriptRecord::accepted_status, kDefault),
                                       field("delayMs", &ScriptRecord::delay_ms, kDefault));
}

// Compares two texts in time that depends only on their lengths.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The proof the Host must have sent, computed from the server's side of both key agreements.
Result<std::string> expected_proof(const Accounts::RotationChallenge& open, const std::string& old_key,
                                   const RotationBody& body, const HostKey& host) {
    auto old_shared = identity::x25519_agree(open.server_private.span(), old_key);
    if (!old_shared) return std::unexpected(std::move(old_shared.error()));
    auto new_shared = identity::x25519_agree(open.server_private.span(), body.public_key);
    if (!new_shared) return std::unexpected(std::move(new_shared.error()));
    identity::RotationInput input;
    input.tenant_id = host.first;
    input.host_id = host.second;
    input.challenge = open.challenge;
    input.server_key = open.server_key;
    input.old_public_key = old_key;
    input.new_public_key = body.public_key;
    input.credential_hash = identity::sha256_hex(body.credential.span());
    return identity::rotation_proof(old_shared->span(), new_shared->span(), input);
}

}  // namespace

void HostKeyRoute::add_test_routes(Router& router) {
    router.add(http::verb::post, "/v1/test/key-rotation",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto record = json::from_text<ScriptRecord>(request.body());
                   if (!record || (record->accepted_status && (*record->accepted_status < 100 ||
                                                               *record->accepted_status > 999)))
                       co_return json_error(request, http::status::bad_request,
                                            "Expected {\"credentialRotated\", \"acceptedStatus\"?, \"delayMs\"?}");
                   script(KeyRotationScript{record->credential_rotated, record->accepted_status,
                                            std::chrono::milliseconds(std::min<std::uint64_t>(record->delay_ms, 120000))});
                   co_return json_response(request, http::status::ok, "{}");
               });
}

void HostKeyRoute::script(KeyRotationScript script) { *script_.lock() = script; }

asio::awaitable<Response> HostKeyRoute::challenge(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "Expected {}");
    auto keys = transport::generate_static_keypair();
    std::array<std::uint8_t, 32> nonce{};
    if (!keys || !random_bytes(nonce))
        co_return json_error(request, http::status::service_unavailable, "No random source");
    Accounts::RotationChallenge open{base64::encode(nonce), keys->public_key, std::move(keys->private_key),
                                     session::unix_now() + kChallengeLifetime};
    const std::string challenge = open.challenge, server_key = open.server_key;
    if (!accounts_.set_rotation_challenge(host->first, host->second, std::move(open)))
        co_return json_error(request, http::status::not_found, "Unknown Host");
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"challenge", challenge},
                                                                   {"serverKey", server_key},
                                                                   {"expiresIn", kChallengeLifetime}})));
}

asio::awaitable<Response> HostKeyRoute::rotate(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    auto body = json_body<RotationBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_noise_key(body->public_key)) co_return json_error(request, http::status::bad_request, "Invalid publicKey");
    if (!hex::is_lower_hex(body->credential.view(), 64))
        co_return json_error(request, http::status::bad_request, "Invalid credential");
    // The challenge is used up by this attempt, whatever its outcome.
    auto open = accounts_.take_rotation_challenge(host->first, host->second);
    if (!open || !same_text(open->first.challenge, body->challenge))
        co_return json_error(request, http::status::conflict, "Unknown challenge");
    if (session::unix_now() > open->first.expires_at)
        co_return json_error(request, http::status::conflict, "Expired challenge");
    if (open->second.empty())
        co_return json_error(request, http::status::conflict, "The Host has no registered key");
    if (body->public_key == open->second)
        co_return json_error(request, http::status::bad_request, "The new key is the current key");
    auto proof = expected_proof(open->first, open->second, *body, *host);
    if (!proof || !same_text(*proof, body->proof))
        co_return json_error(request, http::status::forbidden, "Invalid proof");

    KeyRotationScript now;
    {
        auto kept = script_.lock();
        now = *kept;
        kept->accepted_status.reset();  // one answer only
        kept->delay = {};
    }
    accounts_.rotate_host_key(host->first, host->second, body->public_key, std::move(body->credential),
                              now.credential_rotated);
    remote_.set_session_key(*host, body->public_key);
    if (now.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, now.delay);
        co_await timer.async_wait(use_tuple);
    }
    if (now.accepted_status)
        co_return json_error(request, static_cast<http::status>(*now.accepted_status), "Scripted answer");
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"publicKey", body->public_key},
                                                                   {"credentialRotated", now.credential_rotated}})));
}

}  // namespace velmora::devserver
