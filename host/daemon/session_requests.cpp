#include "host/daemon/session_requests.hpp"

#include <algorithm>

#include "engine/core/base64.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/pc_password/verifier.hpp"
#include "engine/security/envelope.hpp"
#include "engine/security/verify.hpp"
#include "engine/session/clock.hpp"
#include "host/daemon/blocking_jobs.hpp"
#include "host/daemon/dispatch.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;

const std::string* text_member(const json::Value& object, std::string_view key) {
    const json::Value* m = object.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : nullptr;
}

// The first element that waits for this Host and was not refused lately; none when no element
// qualifies. An id that is not a text counts as not refused.
const json::Value* pick_request(const json::Value& sessions, const std::map<std::string, std::uint64_t>& refused) {
    if (!sessions.is_array()) return nullptr;
    for (const json::Value& element : *sessions.as_array()) {
        if (!element.is_object()) continue;
        const std::string* state = text_member(element, "state");
        if (state == nullptr || *state != "pending") continue;
        const json::Value* observer = element.find("observerOf");
        if (observer != nullptr && !observer->is_null()) continue;
        const std::string* id = text_member(element, "id");
        if (id != nullptr && refused.contains(*id)) continue;
        return &element;
    }
    return nullptr;
}

asio::awaitable<void> refuse_request(Daemon& d, const json::Value& request, const std::string& error,
                                     const SessionRequestSteps& steps, std::uint64_t now) {
    const std::string* id = text_member(request, "id");
    if (id != nullptr) {
        d.refused_sessions[*id] = now + kRefusalSeconds;
        if (steps.post_event)
            co_await steps.post_event(d, *id, "consent.denied", "Host rejected the session grant: " + error);
    }
    set_problem(*d.status, "Session request rejected: " + error);
}

// The refusal of a PC password session; a failed save ends the main loop.
asio::awaitable<Status> refuse_password(Daemon& d, const security::Grant& grant, const std::string& error,
                                        const SessionRequestSteps& steps, std::uint64_t now) {
    d.refused_sessions[grant.session_id] = now + kRefusalSeconds;
    if (!d.steps.save_identity) co_return fail("No identity store to save to");
    if (auto saved = d.steps.save_identity(d); !saved) co_return saved;
    if (d.log != nullptr)
        (void)audit::report_event(*d.log, "host=" + d.config.host_id + " session=" + grant.session_id +
                                              " PC password refused: " + error);
    if (steps.post_event) co_await steps.post_event(d, grant.session_id, "consent.denied", "PC password refused: " + error);
    set_problem(*d.status, "Session request refused: " + error);
    co_return Status{};
}

// The checks before the derivation, in their order; the opened password, or the refusal.
Result<pc_password::Payload> open_password(Daemon& d, const json::Value& request, const security::Grant& grant,
                                           std::uint64_t now) {
    const identity::Config& config = d.config;
    if (!config.pending || d.embedded) return fail(std::string(kNoPasswordNow));
    if (auto may = password_may_be_tried(d, now); !may) return std::unexpected(std::move(may.error()));
    auto key = base64::decode_secret(config.private_key.view());
    if (!key) return std::unexpected(std::move(key.error()));
    const std::string* sealed = text_member(request, "password");
    if (sealed == nullptr) return fail(std::string(kPasswordMissing));
    if (!grant.password_seal || identity::sha256_hex(*sealed) != *grant.password_seal)
        return fail(std::string(kPasswordNotThisSession));
    auto opened = pc_password::open_sealed_password(key->span(), config.tenant_id, config.host_id, grant.viewer_key,
                                                    *sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto fresh = check_password_use(config, *opened, now, kPasswordTooOld, kPasswordUsed); !fresh)
        return std::unexpected(std::move(fresh.error()));
    return opened;
}

asio::awaitable<Status> check_password_session(Daemon& d, const json::Value& request, security::Grant grant,
                                               const SessionRequestSteps& steps, std::uint64_t now) {
    auto opened = open_password(d, request, grant, now);
    if (!opened) co_return co_await refuse_password(d, grant, opened.error().chain(), steps, now);
    // The refusal or the start saves the nonce the check marks used.
    auto verified = co_await verify_opened_password(d, std::move(*opened), now);
    if (!verified) co_return co_await refuse_password(d, grant, verified.error().message(), steps, now);
    if (!steps.start_session) co_return Status{};
    co_return co_await steps.start_session(d, std::move(grant), true);
}

asio::awaitable<void> keep_code_target(Daemon& d, const SessionRequestSteps& steps) {
    if (!d.config.pending || !steps.target_invalid || !steps.interactive_target || !steps.request_code) co_return;
    if (!steps.target_invalid(d.config.code_target)) co_return;
    auto target = steps.interactive_target();
    if (!target) co_return;
    auto asked = co_await steps.request_code(d, std::move(*target));
    if (!asked) set_problem(*d.status, asked.error().text());
}

}  // namespace

Result<security::Grant> verify_session_grant(Result<security::Grant> opened, grants::ReplayGuard& guard,
                                             const security::Policy& policy, std::uint64_t now) {
    if (!opened) return opened;
    if (auto verified = security::verify_grant(guard, *opened, policy, now); !verified)
        return std::unexpected(std::move(verified.error()));
    return opened;
}

Status password_may_be_tried(const Daemon& d, std::uint64_t now) {
    if (!d.config.pc_password) return fail(std::string(kNoPasswordSet));
    if (const auto& until = d.lockout.locked_until; until && *until > now) {
        const std::uint64_t minutes = (*until - now + 59) / 60;
        return fail("Too many wrong passwords: password access is stopped for " + std::to_string(minutes) +
                    " more minutes");
    }
    return {};
}

Status check_password_use(const identity::Config& config, const pc_password::Payload& opened, std::uint64_t now,
                          std::string_view too_old, std::string_view used) {
    const std::uint64_t age = opened.issued_at > now ? 0 : now - opened.issued_at;
    if (opened.issued_at > now + kPasswordAheadSeconds || age > kPasswordAgeSeconds) return fail(std::string(too_old));
    if (is_consumed_key(config, "pw:" + opened.nonce)) return fail(std::string(used));
    return {};
}

asio::awaitable<Status> verify_opened_password(Daemon& d, pc_password::Payload opened, std::uint64_t now) {
    // The nonce stays used whatever the derivation finds.
    d.config.consumed.push_back({"pw:" + opened.nonce, now + kUsedNonceSeconds});
    auto checked = co_await check_pc_password(d.pool, *d.config.pc_password, std::move(opened.password)).join();
    opened.password = SecretBytes();
    if (!checked) co_return fail(checked.error().text);
    if (!*checked) co_return fail(checked->error().chain());
    if (!**checked) {
        std::string error(kWrongPassword);
        if (record_wrong_password(d.lockout, now)) error += kLockedOutSuffix;
        co_return fail(std::move(error));
    }
    d.lockout.recent_failures.clear();
    co_return Status{};
}

bool record_wrong_password(PasswordLockout& lockout, std::uint64_t now) {
    std::erase_if(lockout.recent_failures, [&](std::uint64_t t) { return t <= now && now - t >= kLockoutSeconds; });
    lockout.recent_failures.push_back(now);
    if (lockout.recent_failures.size() < kLockoutFailures) return false;
    lockout.recent_failures.clear();
    lockout.locked_until = now + kLockoutSeconds;
    return true;
}

asio::awaitable<Status> handle_session_requests(Daemon& d, const json::Value& sessions,
                                                const SessionRequestSteps& steps) {
    if (!d.policy || d.paused || d.policy->stopped || d.policy->mode == "Off") co_return Status{};
    const std::uint64_t now = session::unix_now(*d.times.clock);
    std::erase_if(d.refused_sessions, [&](const auto& entry) { return entry.second <= now; });

    const json::Value* request = pick_request(sessions, d.refused_sessions);
    if (request == nullptr) {
        co_await keep_code_target(d, steps);
        co_return Status{};
    }
    const std::string* text = text_member(*request, "grant");
    if (text == nullptr) {
        co_await refuse_request(d, *request, std::string(kMissingSessionGrant), steps, now);
        co_return Status{};
    }
    auto opened = security::open_signed_grant(*text, d.config.issuer);
    prune_consumed(d.config, now);
    if (opened && is_consumed_key(d.config, opened->session_id)) co_return Status{};
    if (!d.replay_guard) co_return fail("No replay guard");
    auto verified = verify_session_grant(std::move(opened), *d.replay_guard, *d.policy, now);
    if (!verified) {
        co_await refuse_request(d, *request, verified.error().chain(), steps, now);
        co_return Status{};
    }
    d.config.grant_watermark = d.replay_guard->watermark();
    if (verified->password_consent)
        co_return co_await check_password_session(d, *request, std::move(*verified), steps, now);
    if (!steps.start_session) co_return Status{};
    co_return co_await steps.start_session(d, std::move(*verified), false);
}

}  // namespace velmora::daemon
