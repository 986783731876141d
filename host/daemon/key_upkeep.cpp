#include "host/daemon/key_upkeep.hpp"

#include "engine/session/clock.hpp"
#include "host/identity/protection.hpp"

namespace velmora::daemon {
namespace {

std::string_view kind_text(bool software_protected) { return software_protected ? "software" : "tpm"; }

void report_failure(StatusRecord& status, const Error& error) {
    set_problem(status, "Host key rotation: " + error.chain());
}

// Saves the promoted identity, takes it into the record, then removes the staged file. A failed
// removal leaves the new identity in use and the staged rotation for the next check.
Status promote(KeyServices services, KeyFields& fields, const identity::Pending& staged, bool staged_credential) {
    auto next = promoted_identity(fields.config, staged, staged_credential, services.protectors,
                                  session::unix_now(services.clock));
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto saved = identity::save_state(services.storage, *next); !saved) return saved;
    fields.config = std::move(*next);
    return state::remove_state_file(services.storage, state::kIdentityNextFile);
}

bool names_key(const RegisteredKey& answer, std::string_view key) {
    const auto* registered = std::get_if<RegisteredPublicKey>(&answer);
    return registered != nullptr && registered->text == key;
}

}  // namespace

Result<identity::Config> promoted_identity(const identity::Config& current, const identity::Pending& staged,
                                           bool staged_credential, identity::ProtectorStore& protectors,
                                           std::uint64_t now) {
    identity::Config next = identity::clone_config(current);
    const identity::Secrets secrets{staged.private_key, staged_credential ? staged.credential : current.credential};
    identity::apply_secrets(next, secrets);
    if (current.sealed) {
        if (staged_credential && staged.sealed) {
            identity::replace_sealed(next, *staged.sealed);
        } else {
            auto protector = protectors.open(current.sealed->key);
            if (!protector) return std::unexpected(std::move(protector.error()));
            auto sealed = identity::seal_secrets(secrets, **protector, current.sealed->key);
            if (!sealed) return std::unexpected(std::move(sealed.error()));
            identity::replace_sealed(next, std::move(*sealed));
        }
    }
    next.public_key = staged.public_key;
    next.key_rotated_at = now;
    return next;
}

void apply_promoted_key(const identity::Config& identity, grants::ReplayGuard& replay_guard,
                        SharedProtectorKind& protector_kind, bool software_protected, StatusRecord& status,
                        audit::EventLog& log) {
    // Grants already admitted stay refused as replays under the new key.
    grants::ReplayGuard fresh(identity.tenant_id, identity.host_id, identity.client_id, identity.public_key);
    const grants::UsedGrantList used = replay_guard.used_grant_list();
    fresh.restore(used.watermark, used.entries);
    fresh.raise_policy_floor(replay_guard.policy_floor());
    fresh.raise_watermark(identity.grant_watermark);
    replay_guard = std::move(fresh);
    {
        auto kind = protector_kind.lock();
        kind->kind = kind_text(software_protected);
        kind->key_rotated_at = identity.key_rotated_at;
    }
    (void)audit::report_event(log, "host=" + identity.host_id + " Host key replaced; the server confirmed the new key");
    set_problem(status, "Host key replaced");
}

void check_tpm_protection(KeyServices services, KeyFields fields) {
    if (!fields.tpm_retry_at || services.clock.steady_now() < *fields.tpm_retry_at) return;
    fields.tpm_retry_at =
        identity::protect_with_tpm(services.storage, fields.config, fields.software_protected, services.protectors);
    fields.protector_kind.lock()->kind = kind_text(fields.software_protected);
}

boost::asio::awaitable<void> check_pending_rotation(KeyServices services, KeyFields fields) {
    if (!fields.pending_rotation || services.clock.steady_now() < fields.next_key_check) co_return;
    fields.next_key_check = services.clock.steady_now() + kKeyCheckInterval;
    const identity::Pending staged = *fields.pending_rotation;

    const RegisteredKey first =
        co_await query_registered_key(fields.config.credential.view(), services.client, fields.config);
    std::optional<RegisteredKey> second;
    if (std::holds_alternative<KeyRejected>(first))
        second = co_await query_registered_key(staged.credential.view(), services.client, fields.config);

    if (fields.config.public_key == staged.public_key) {
        if (auto removed = state::remove_state_file(services.storage, state::kIdentityNextFile); !removed) {
            report_failure(fields.status, removed.error());
            co_return;
        }
        fields.pending_rotation.reset();
        apply_promoted_key(fields.config, fields.replay_guard, fields.protector_kind, fields.software_protected,
                           fields.status, services.log);
        co_return;
    }

    std::optional<bool> promote_with_staged;
    bool discard = false;
    if (names_key(first, staged.public_key)) {
        promote_with_staged = false;
    } else if (std::holds_alternative<KeyRejected>(first)) {
        if (second && names_key(*second, staged.public_key)) promote_with_staged = true;
    } else if (std::holds_alternative<RegisteredPublicKey>(first) || std::holds_alternative<KeyUnknown>(first)) {
        discard = session::unix_now(services.clock) >= staged.settle_after;
    }

    if (promote_with_staged) {
        if (auto done = promote(services, fields, staged, *promote_with_staged); !done) {
            report_failure(fields.status, done.error());
            co_return;
        }
        fields.pending_rotation.reset();
        apply_promoted_key(fields.config, fields.replay_guard, fields.protector_kind, fields.software_protected,
                           fields.status, services.log);
    } else if (discard) {
        if (auto removed = state::remove_state_file(services.storage, state::kIdentityNextFile); !removed) {
            report_failure(fields.status, removed.error());
            co_return;
        }
        fields.pending_rotation.reset();
        (void)audit::report_event(services.log, "host=" + fields.config.host_id +
                                                     " The server kept this Host's key; the new key was discarded");
    }
}

}  // namespace velmora::daemon
