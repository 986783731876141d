#include "host/identity/rotation.hpp"

#include "host/identity/protection.hpp"

namespace velmora::identity {

void replace_host_keys(Pending& pending, const Secrets& secrets) {
    pending.private_key = secrets.private_key;
    pending.credential = secrets.credential;
}

Secrets copy_host_keys(const Pending& pending) { return Secrets{pending.private_key, pending.credential}; }

Result<Pending> stage_key_rotation(const HostStorage& storage, const Config& identity, Pending pending,
                                   ProtectorStore& store) {
    auto staged = state::read_pending_rotation(storage);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (*staged) return fail("A Host key rotation is already pending");
    if (identity.sealed) {
        auto protector = store.open(identity.sealed->key);
        if (!protector) return std::unexpected(std::move(protector.error()));
        auto sealed = seal_secrets(copy_host_keys(pending), **protector, identity.sealed->key);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        pending.sealed = std::move(*sealed);
    }
    Pending stored = pending;
    if (stored.sealed) replace_host_keys(stored, Secrets{});
    if (auto r = state::write_codec_record(storage, state::kIdentityNextFile, stored, false); !r)
        return std::unexpected(r.error());
    auto back = load_next_identity(storage, store);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) return fail("The new Host key was not written");
    if ((*back)->public_key != pending.public_key || !((*back)->private_key == pending.private_key) ||
        !((*back)->credential == pending.credential))
        return fail("The new Host key did not read back the same");
    return pending;
}

Result<std::optional<Pending>> load_next_identity(const HostStorage& storage, ProtectorStore& store) {
    auto staged = state::read_pending_rotation(storage);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (!*staged || !(*staged)->sealed) return staged;
    Pending& pending = **staged;
    auto protector = store.open(pending.sealed->key);
    if (!protector) {
        const bool lost = is_tpm_key_lost(protector.error(), false);
        return std::unexpected(tpm_key_unavailable(lost, std::move(protector.error())));
    }
    auto secrets = open_sealed(*pending.sealed, **protector);
    if (!secrets) {
        const bool lost = is_tpm_key_lost(secrets.error(), true);
        return std::unexpected(tpm_key_unavailable(lost, std::move(secrets.error())));
    }
    replace_host_keys(pending, *secrets);
    return staged;
}

}  // namespace velmora::identity

namespace velmora::state {

Result<identity::Pending> deserialize_pending(std::string_view text) { return json::read<identity::Pending>(text); }

Result<std::optional<identity::Pending>> read_pending_rotation(const HostStorage& storage) {
    return read_codec_record<identity::Pending>(storage, kIdentityNextFile);
}

}  // namespace velmora::state
