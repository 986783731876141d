/*
 * Replaces the Host's key pair and secret in two phases, so that a lost answer can be settled
 * later. rotate_host_key decides whether to start and applies the outcome to the daemon's fields;
 * attempt_key_rotation talks to the server and changes files, but never the configuration it was
 * given. The new identity is staged on disk before it is submitted, and the staged file goes only
 * after a definite refusal or once the promoted identity is saved. The outcome's type tells
 * whether to adopt, wait or check.
 */
#include "host/daemon/key_rotation.hpp"

#include <array>

#include "engine/core/base64.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/keys.hpp"
#include "host/identity/protection.hpp"

namespace velmora::daemon {
namespace {

using std::chrono::seconds;

// The encoder returns an ordinary string, which would leave the secret in freed memory, so it is
// wiped once copied.
SecretBytes encode_secret(const SecretBytes& bytes) {
    std::string text = base64::encode(bytes.span());
    SecretBytes out{std::string_view(text)};
    state::wipe_string(text);
    return out;
}

// Both requests of an attempt go out with the current secret, since the server does not know the
// new one until it accepts the submission.
ApiRequest post_to(const identity::Config& config, std::string_view path, std::string body) {
    ApiRequest request = host_api_request(config, config.credential.view(), http::verb::post, path);
    request.body = std::move(body);
    return request;
}

std::string http_text(std::uint16_t status) { return "HTTP " + std::to_string(status); }

}  // namespace

std::uint64_t rotation_offset(std::string_view host_id) {
    const auto digest = crypto::sha256(host_id);
    std::uint64_t value = 0;
    // Counting down puts digest[0] in the lowest byte: a digest starting 01 02 followed by six
    // zero bytes gives 0x0201, so an offset of 513 s.
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
    return value % kRotationSpread;
}

bool rotation_due(const identity::Config& config, bool rotate_key, std::uint64_t now) {
    if (rotate_key) return true;
    const auto base = config.key_rotated_at ? config.key_rotated_at : config.key_created_at;
    if (!base) return false;
    // With a last rotation at 1000000 and an offset of 513, the key is due from 8171713. The
    // saturating sum keeps a huge stored time from wrapping to a small one, which would make the
    // rotation due at once.
    return now >= grants::saturating_add(*base, kRotationPeriod + rotation_offset(config.host_id));
}

Result<std::string> get_str_field(const json::Value& value, std::string_view key) {
    // A value that is no object takes the same path as an absent member, so callers need no check
    // of their own.
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    if (member == nullptr || !member->is_string()) return fail("Missing " + std::string(key));
    return *member->as_string();
}

Result<KeyChallenge> read_key_challenge(const json::Value& answer) {
    auto challenge = get_str_field(answer, "challenge");
    if (!challenge) return std::unexpected(std::move(challenge.error()));
    auto server_key = get_str_field(answer, "serverKey");
    if (!server_key) return std::unexpected(std::move(server_key.error()));
    // Calling find directly is fine here, as the two reads above fail unless answer is an object.
    const json::Value* member = answer.find("expiresIn");
    const auto lifetime = member ? member->as_u64() : std::nullopt;
    if (!lifetime) return fail("Missing challenge lifetime");
    // 600 passes and 601 does not. The limit also bounds how far ahead settle_after can lie.
    if (*lifetime > kMaxChallengeLifetime) return fail("Invalid challenge lifetime");
    return KeyChallenge{std::move(*challenge), std::move(*server_key), *lifetime};
}

// config is held by reference across every wait, so the caller must keep it alive and unchanged
// until the attempt ends.
boost::asio::awaitable<RotationOutcome> attempt_key_rotation(KeyServices services,
                                                             const identity::Config& config) {
    auto sent = co_await send_request(services.client, post_to(config, "/key/challenge", "{}"));
    // Up to the staging nothing is on disk, so these early returns have nothing to undo. The delay
    // depends on the cause: 300 s without an answer, 120 s for a 409, a day for a 404, an hour for
    // any other status outside 2xx.
    if (!sent) co_return RotationPostponed{"server unavailable: " + sent.error().chain(), seconds(300)};
    if (sent->status == 409) co_return RotationPostponed{"a support session is open", seconds(120)};
    if (sent->status == 404) co_return RotationPostponed{"this server cannot replace Host keys yet", seconds(86400)};
    if (sent->status < 200 || sent->status > 299) co_return RotationPostponed{http_text(sent->status), seconds(3600)};
    auto challenge_answer = co_await read_api_response(std::move(*sent));
    if (!challenge_answer) co_return RotationFailed{challenge_answer.error().text()};
    auto offered = read_key_challenge(*challenge_answer);
    if (!offered) co_return RotationFailed{offered.error().chain()};

    auto keys = transport::generate_static_keypair();
    if (!keys) co_return RotationFailed{keys.error().chain()};
    auto credential_text = identity::generate_credential_hex();
    if (!credential_text) co_return RotationFailed{credential_text.error().chain()};
    SecretBytes credential{std::string_view(*credential_text)};
    // The generator's string is a second copy of the secret, so it is wiped as soon as the
    // SecretBytes exists.
    state::wipe_string(*credential_text);
    auto old_private = base64::decode_secret(config.private_key.view());
    if (!old_private) co_return RotationFailed{old_private.error().chain()};

    identity::RotationInput input;
    input.tenant_id = config.tenant_id;
    input.host_id = config.host_id;
    input.challenge = offered->challenge;
    input.server_key = offered->server_key;
    input.old_private_key = std::move(*old_private);
    input.old_public_key = config.public_key;
    input.new_private_key = keys->private_key;
    input.new_public_key = keys->public_key;
    // The proof is bound to the hash of the new secret's hex text; the secret itself is first sent
    // with the submission.
    input.credential_hash = identity::sha256_hex(credential.span());
    auto proof = identity::prove_key_rotation(input);
    if (!proof) co_return RotationFailed{proof.error().chain()};

    // Checked before staging, because a rotation already staged may hold the only copy of a key
    // the server has accepted, and a new one must not replace it.
    auto already = identity::load_next_identity(services.storage, services.protectors);
    if (!already) co_return RotationFailed{already.error().chain()};
    if (*already) co_return RotationFailed{"A Host key rotation is already pending"};
    identity::Pending pending;
    pending.public_key = keys->public_key;
    pending.private_key = encode_secret(keys->private_key);
    pending.credential = credential;
    pending.previous_key = config.public_key;
    // With the clock at 1000000 and a lifetime of 600 this is 1000720: the challenge has run out
    // by then, with 120 s to spare.
    pending.settle_after = session::unix_now(services.clock) + offered->lifetime + kSettleMargin;
    auto staged = identity::stage_key_rotation(services.storage, config, std::move(pending), services.protectors);
    // Nothing has been submitted yet, so whatever the failed staging left behind can be dropped
    // without losing a key in use.
    if (!staged) {
        (void)state::remove_state_file(services.storage, state::kIdentityNextFile);
        co_return RotationFailed{staged.error().chain()};
    }

    // The body carries the new secret: it is built in a wiped writer and sent from there.
    state::SecretJson body;
    {
        json::Writer& w = body.writer();
        w.begin_object();
        w.key("publicKey");
        w.string(keys->public_key);
        w.key("challenge");
        w.string(offered->challenge);
        w.key("proof");
        w.string(*proof);
        w.key("credential");
        w.string(credential.view());
        w.end_object();
    }
    ApiRequest submit = post_to(config, "/key", body.take());
    auto submitted = co_await send_request(services.client, std::move(submit));
    // Without an answer it is unknown whether the server took the key, so the staged file stays
    // for the confirmation check.
    if (!submitted) co_return RotationUnconfirmed{submitted.error().chain(), std::nullopt};
    // A 4xx is a definite refusal: the old key stays in force and the staged one is removed, or it
    // would block the next attempt as pending. Any other status is read below with the staged file
    // still in place.
    if (submitted->status >= 400 && submitted->status <= 499) {
        if (auto removed = state::remove_state_file(services.storage, state::kIdentityNextFile); !removed)
            co_return RotationFailed{removed.error().chain()};
        co_return RotationPostponed{"the server refused it (" + http_text(submitted->status) + ")",
                                    submitted->status == 409 ? seconds(120) : seconds(21600)};
    }
    auto accepted = co_await read_api_response(std::move(*submitted));
    if (!accepted) co_return RotationUnconfirmed{accepted.error().text(), std::nullopt};
    auto named = get_str_field(*accepted, "publicKey");
    // An answer that names no key or another one does not prove which key the server holds, so it
    // is not promoted.
    if (!named || *named != keys->public_key)
        co_return RotationUnconfirmed{"the server's answer named another key", std::nullopt};
    const json::Value* rotated = accepted->find("credentialRotated");
    // An absent or non-boolean member counts as false.
    const bool credential_rotated = rotated != nullptr && rotated->as_bool() != nullptr && *rotated->as_bool();

    // From here the server holds the new key: whatever fails is settled by the confirmation check.
    auto next = promoted_identity(config, *staged, credential_rotated, services.protectors,
                                  session::unix_now(services.clock));
    if (!next) co_return RotationUnconfirmed{next.error().chain(), std::nullopt};
    // Saving comes before removing the staged file. In the reverse order, a failure between the
    // two would lose the new private key while the server already expects it.
    if (auto saved = identity::save_state(services.storage, *next); !saved)
        co_return RotationUnconfirmed{saved.error().chain(), std::nullopt};
    // The new identity is on disk by now, so it travels with the outcome and the caller can adopt
    // it in memory too.
    if (auto removed = state::remove_state_file(services.storage, state::kIdentityNextFile); !removed)
        co_return RotationUnconfirmed{removed.error().chain(), std::move(*next)};
    co_return RotationDone{std::move(*next)};
}

// next_rotation_try is a reference used after the wait, so it must outlive the coroutine.
boost::asio::awaitable<void> rotate_host_key(KeyServices services, KeyFields fields,
                                             std::chrono::steady_clock::time_point& next_rotation_try,
                                             const json::Value& answer, RotationGate gate) {
    const json::Value* asked_member = answer.find("rotateKey");
    const bool asked = asked_member != nullptr && asked_member->as_bool() != nullptr && *asked_member->as_bool();
    const json::Value* sessions = answer.find("sessions");
    // An answer without a "sessions" array blocks the rotation just as an open session does.
    if (sessions == nullptr || !sessions->is_array() || !sessions->as_array()->empty()) co_return;
    if (gate.session_live || gate.enrollment_task || gate.maintenance_task || fields.pending_rotation) co_return;
    // The wait holds for a rotation the server asks for as well: after a 409, a repeated request
    // within 120 s starts nothing.
    if (services.clock.steady_now() < next_rotation_try) co_return;
    if (!rotation_due(fields.config, asked, session::unix_now(services.clock))) co_return;

    RotationOutcome outcome = co_await attempt_key_rotation(services, fields.config);
    // Read after the attempt, so the waits below count from its end and not from its start.
    const auto now = services.clock.steady_now();
    if (auto* done = std::get_if<RotationDone>(&outcome)) {
        fields.config = std::move(done->config);
        apply_promoted_key(fields.config, fields.replay_guard, fields.protector_kind, fields.software_protected,
                           fields.status, services.log);
    } else if (auto* later = std::get_if<RotationPostponed>(&outcome)) {
        next_rotation_try = now + later->delay;
        // A scheduled rotation is postponed without a status problem; only one the server asked
        // for reports it.
        if (asked) set_problem(fields.status, "Host key rotation postponed: " + later->message);
    } else if (auto* open = std::get_if<RotationUnconfirmed>(&outcome)) {
        if (open->saved) fields.config = std::move(*open->saved);
        set_problem(fields.status, "Host key rotation unconfirmed: " + open->message);
        // Read back from disk, as the file may or may not still be there. A rotation found here
        // keeps new attempts from starting while it is pending; a failed read leaves the field
        // empty.
        auto staged = identity::load_next_identity(services.storage, services.protectors);
        fields.pending_rotation = staged ? std::move(*staged) : std::nullopt;
        fields.next_key_check = now + kUnconfirmedCheck;
    } else {
        // Only RotationFailed is left here, which the std::get below relies on.
        next_rotation_try = now + kFailedRotationWait;
        set_problem(fields.status, "Host key rotation failed: " + std::get<RotationFailed>(outcome).message);
    }
}

}  // namespace velmora::daemon
