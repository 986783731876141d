#pragma once
// The life of the Host identity around its two protections: "software" (the
// whole record, secrets included, only sealed as a state file) and "tpm" (the
// secrets sealed under a data key that a persisted TPM key wraps). Loading
// with the start-up reconciliation, saving, and the crash-safe switch from
// software to TPM sealing, which keeps identity-legacy.dpapi until the sealed
// identity.dpapi has been read back and compared.

#include <chrono>
#include <optional>
#include <string_view>

#include "engine/identity/key_protector.hpp"
#include "host/identity/config.hpp"
#include "host/state/storage.hpp"

namespace velmora::identity {

inline constexpr std::string_view kTpmKeyUnavailableText =
    "The Host identity is sealed to a TPM key this PC cannot open; retrying. If the TPM was cleared (some firmware "
    "updates do this), that key is gone: the Host then registers this PC again for an administrator to confirm";

inline constexpr std::chrono::seconds kDeferRetry{600};
inline constexpr std::chrono::seconds kFailureRetry{86400};

// The error that a TPM-sealed identity or staged rotation cannot be opened,
// wrapping the error that made it so. Its `lost` flag rides as a short note
// between the two ("…gone for good" or "…may still be reachable"), which
// carries no code, so the judgement of the wrapped error is unchanged.
Error tpm_key_unavailable(bool lost, Error cause);
// The `lost` flag of the first such error in the chain; none when there is none.
std::optional<bool> tpm_key_unavailable_lost(const Error& error);
// Whether the first HRESULT-style code (negative) in the chain is one of the
// thirteen that mean the key or its data is gone for good; the default when
// the chain carries none.
bool is_tpm_key_lost(const Error& error, bool default_lost);

struct Loaded {
    Config config;       // secrets in plain form
    bool software_only;  // no sealed part
};

Result<Loaded> unseal_state(Config record, ProtectorStore& store);
// Writes identity.dpapi from the in-memory record (secrets blanked on a copy
// when sealed). Once it is written, a leftover identity-legacy.dpapi is older
// than what the file now holds and is removed, so a later start can never put
// that stale copy back over newer data.
Status save_state(const HostStorage& storage, const Config& record);
Status write_sealed_identity(const HostStorage& storage, const Config& sealed_record, ProtectorStore& store,
                             const Config& previous, const Secrets& secrets);
// What the notices say of a Host key that no TPM seals.
inline constexpr std::string_view kSoftwareProtectionNotice = " The Host key stays protected by software key files only: ";

// Moves a software identity to TPM sealing. Never fails: answers when to try
// again (none: nothing left to do). With `note_no_tpm` (the daemon's first try
// after its start), a PC where no TPM is reachable is noted as such; the later
// tries say nothing of it.
std::optional<std::chrono::steady_clock::time_point> protect_with_tpm(const HostStorage& storage, Config& record,
                                                                      bool& software_only, ProtectorStore& store,
                                                                      bool note_no_tpm = false);
// The start-up reconciliation of identity-legacy.dpapi and identity.dpapi,
// then the load of identity.dpapi: none when the PC has no identity.
Result<std::optional<Loaded>> load_identity(const HostStorage& storage, ProtectorStore& store);

// Blanks the two secrets on a copy of a sealed record, as it is stored.
Config stored_form(const Config& record);

}  // namespace velmora::identity
