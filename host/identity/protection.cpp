#include "host/identity/protection.hpp"

#include <array>
#include <cstdint>

#include "host/embedded/config.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/update_records.hpp"
#include "platform/tpm/tpm.hpp"

namespace velmora::identity {
namespace {

// The judgement rides as the one context between the error's text and its cause.
constexpr std::string_view kLostNote = "The TPM key, or what it sealed, is gone for good";
constexpr std::string_view kNotLostNote = "The TPM key may still be reachable";

constexpr std::array<std::uint32_t, 13> kLostCodes = {
    0x80090003, 0x80090005, 0x8009000D, 0x80090011, 0x80090016, 0x8009002C, 0x80280085,
    0x8028008E, 0x8028009C, 0x8028009F, 0x802800A2, 0x80290408, 0x8029040E};

Result<std::unique_ptr<KeyProtector>> open_named(ProtectorStore& store, std::string_view name) {
    return store.open(name);
}

// Opens a sealed part with the protector of the key it names, as the
// TpmKeyUnavailable rules say.
Result<Secrets> open_with_key(const Sealed& sealed, ProtectorStore& store) {
    auto protector = open_named(store, sealed.key);
    if (!protector) {
        const bool lost = is_tpm_key_lost(protector.error(), false);
        return std::unexpected(tpm_key_unavailable(lost, std::move(protector.error())));
    }
    auto secrets = open_sealed(sealed, **protector);
    if (!secrets) {
        const bool lost = is_tpm_key_lost(secrets.error(), true);
        return std::unexpected(tpm_key_unavailable(lost, std::move(secrets.error())));
    }
    return secrets;
}

// Whether an update, an update hold or a move of the installation is open,
// or its state cannot be read.
bool change_in_progress(const HostStorage& storage) {
    const std::function<Result<bool>(std::string_view)> update = [](std::string_view t) -> Result<bool> {
        return state::update_in_progress(t);
    };
    const std::function<Result<bool>(std::string_view)> relocation = [](std::string_view t) -> Result<bool> {
        return state::relocation_in_progress(t);
    };
    auto journal = state::read_state_record<bool>(storage, state::kUpdateJournalFile, update);
    if (!journal || (*journal && **journal)) return true;
    auto hold = state::state_file_exists(storage, state::kUpdateHoldFile);
    if (!hold || *hold) return true;
    auto moving = state::read_state_record<bool>(storage, state::kRelocationJournalFile, relocation);
    return !moving || (*moving && **moving);
}

}  // namespace

Error tpm_key_unavailable(bool lost, Error cause) {
    return Error(std::string(kTpmKeyUnavailableText),
                 Error(std::string(lost ? kLostNote : kNotLostNote), std::move(cause)));
}

std::optional<bool> tpm_key_unavailable_lost(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->message() != kTpmKeyUnavailableText || e->cause() == nullptr) continue;
        const std::string& note = e->cause()->message();
        if (note == kLostNote || note == kNotLostNote) return note == kLostNote;
    }
    return std::nullopt;
}

bool is_tpm_key_lost(const Error& error, bool default_lost) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        const auto code = e->code();
        if (!code || *code >= 0) continue;
        const auto hr = static_cast<std::uint32_t>(*code);
        for (auto lost : kLostCodes)
            if (hr == lost) return true;
        return false;
    }
    return default_lost;
}

Config stored_form(const Config& record) {
    Config copy = clone_config(record);
    if (copy.sealed) apply_secrets(copy, Secrets{});
    return copy;
}

Result<Loaded> unseal_state(Config record, ProtectorStore& store) {
    if (!record.sealed) return Loaded{std::move(record), true};
    auto secrets = open_with_key(*record.sealed, store);
    if (!secrets) return std::unexpected(std::move(secrets.error()));
    apply_secrets(record, *secrets);
    return Loaded{std::move(record), false};
}

Status save_state(const HostStorage& storage, const Config& record) {
    if (auto r = state::write_identity(storage, stored_form(record)); !r) return r;
    return state::remove_state_file(storage, state::kIdentityLegacyFile);
}

Status write_sealed_identity(const HostStorage& storage, const Config& sealed_record, ProtectorStore& store,
                             const Config& previous, const Secrets& secrets) {
    if (auto r = state::write_identity_file(storage, state::kIdentityFile, stored_form(sealed_record)); !r) return r;
    if (auto r = state::verify_storage_security(storage.dir, true, false); !r) return r;
    auto back = state::read_identity_file(storage, state::kIdentityFile);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) return fail("The sealed identity was not written");
    if (!(*back)->sealed) return fail("The sealed Host identity did not read back the same");
    auto opened = open_with_key(*(*back)->sealed, store);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if ((*back)->public_key != previous.public_key || !(opened->private_key == secrets.private_key) ||
        !(opened->credential == secrets.credential))
        return fail("The sealed Host identity did not read back the same");
    return {};
}

std::optional<std::chrono::steady_clock::time_point> protect_with_tpm(const HostStorage& storage, Config& record,
                                                                      bool& software_only, ProtectorStore& store,
                                                                      bool note_no_tpm) {
    const auto now = storage.services.time().steady_now();
    if (embedded::configured() == nullptr && change_in_progress(storage)) return now + kDeferRetry;
    const std::string key_name = state::identity_key_name(storage);
    const auto sealed_now = [&] {
        software_only = false;
        storage.services.notice("host=" + record.host_id + " The Host key and credential are now sealed by this PC's TPM");
        return std::nullopt;
    };
    if (record.sealed) return sealed_now();
    const auto noted = [&](const Error& error) {
        storage.services.notice("host=" + record.host_id + std::string(kSoftwareProtectionNotice) +
                                state::error_text(error));
    };
    auto protector = store.create(key_name);
    if (!protector) {
        // A PC without a TPM is told once, as what it is; any other trouble of the key's creation
        // stays unsaid until the next try.
        if (note_no_tpm && protector.error().message() == tpm::kNoProvider) noted(protector.error());
        return now + kFailureRetry;
    }

    const auto failed = [&](const Error& error) {
        noted(error);
        return now + kFailureRetry;
    };
    const Secrets secrets = secrets_of(record);
    auto sealed = seal_secrets(secrets, **protector, key_name);
    if (!sealed) return failed(sealed.error());
    auto check = open_sealed(*sealed, **protector);
    if (!check) return failed(check.error());
    if (!(check->private_key == secrets.private_key) || !(check->credential == secrets.credential))
        return failed(Error("The TPM did not give back the Host key it sealed"));
    protector->reset();

    if (auto r = state::write_identity_file(storage, state::kIdentityLegacyFile, record); !r) return failed(r.error());
    Config sealed_record = clone_config(record);
    replace_sealed(sealed_record, std::move(*sealed));
    if (auto r = write_sealed_identity(storage, sealed_record, store, record, secrets); !r) {
        Error reported = r.error();
        if (auto restore = state::write_identity_file(storage, state::kIdentityFile, record); !restore) {
            reported = restore.error();
        } else if (auto removed = state::remove_state_file(storage, state::kIdentityLegacyFile); !removed) {
            reported = removed.error();
        }
        return failed(reported);
    }
    // identity.dpapi is sealed and read back: from here the sealed record is
    // the one in memory, whatever happens to the legacy copy, so no later save
    // writes the software form over it and no stale legacy copy can win.
    record = std::move(sealed_record);
    software_only = false;
    if (auto r = state::remove_state_file(storage, state::kIdentityLegacyFile); !r) return failed(r.error());
    return sealed_now();
}

Result<std::optional<Loaded>> load_identity(const HostStorage& storage, ProtectorStore& store) {
    auto legacy = state::read_identity_file(storage, state::kIdentityLegacyFile);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (*legacy) {
        bool completed = false;
        if (auto current = state::read_identity_file(storage, state::kIdentityFile); current && *current) {
            if (auto opened = unseal_state(std::move(**current), store); opened && !opened->software_only) {
                const Config& l = **legacy;
                const Config& c = opened->config;
                completed = c.public_key == l.public_key && c.private_key == l.private_key &&
                            c.credential == l.credential;
            }
        }
        if (!completed) {
            if (auto r = state::write_identity(storage, **legacy); !r) return std::unexpected(r.error());
        }
        if (auto r = state::remove_state_file(storage, state::kIdentityLegacyFile); !r)
            return std::unexpected(r.error());
    }
    auto current = state::read_identity_file(storage, state::kIdentityFile);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::optional<Loaded>{};
    auto loaded = unseal_state(std::move(**current), store);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::optional<Loaded>(std::move(*loaded));
}

}  // namespace velmora::identity
