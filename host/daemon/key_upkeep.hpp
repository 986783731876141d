#pragma once
// The Host key's upkeep inside the main loop's passes: moving a software-
// protected identity to TPM sealing when that becomes possible, and settling a
// staged key rotation (identity-next.dpapi) by what the server says it holds:
// promote the staged key once the server registered it, give it up when the
// server kept the old key past the rotation's settle time, and otherwise ask
// again 15 s later.
//
// When a check finds the identity already carrying the staged key (a
// promotion whose removal of identity-next.dpapi failed), the staged file is
// removed, the staged rotation forgotten, and the promotion is put into use
// (`apply_promoted_key`) as any other, since nothing else did that for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "engine/audit/event_log.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/guarded.hpp"
#include "engine/grants/replay_guard.hpp"
#include "host/daemon/api_client.hpp"
#include "host/daemon/host_status.hpp"
#include "host/identity/config.hpp"
#include "host/identity/rotation.hpp"

namespace velmora::daemon {

inline constexpr std::chrono::seconds kKeyCheckInterval{15};

// What the status server shows of the identity's protection.
struct ProtectorKind {
    std::string kind = "software";  // "tpm" or "software"
    std::optional<std::uint64_t> key_rotated_at;
    friend bool operator==(const ProtectorKind&, const ProtectorKind&) = default;
};
using SharedProtectorKind = Guarded<ProtectorKind>;

// What the key upkeep reaches outside the daemon's record.
struct KeyServices {
    const state::HostStorage& storage;
    identity::ProtectorStore& protectors;
    const HttpClient& client;
    audit::EventLog& log;
    const Clock& clock;
};

// The daemon's fields that the key upkeep and the key rotation read and change.
struct KeyFields {
    identity::Config& config;
    bool& software_protected;
    std::optional<std::chrono::steady_clock::time_point>& tpm_retry_at;
    std::optional<identity::Pending>& pending_rotation;
    std::chrono::steady_clock::time_point& next_key_check;
    grants::ReplayGuard& replay_guard;
    SharedProtectorKind& protector_kind;
    StatusRecord& status;
};

// The identity with the staged key in place of its own: the staged private and public key, the
// staged credential or the current one, the sealed part (none when the identity has none; the
// staged one when the staged credential is taken and it has one; else the new secrets sealed
// afresh under the identity's protector), `keyRotatedAt` = now.
Result<identity::Config> promoted_identity(const identity::Config& current, const identity::Pending& staged,
                                           bool staged_credential, identity::ProtectorStore& protectors,
                                           std::uint64_t now);

// Puts a promoted identity into use: a new replay guard for it (carrying the old guard's
// remembered grants, floor and watermark, raised to the identity's grantWatermark), the
// protector kind, the audit event (a failure ignored) and the status text "Host key replaced".
void apply_promoted_key(const identity::Config& identity, grants::ReplayGuard& replay_guard,
                        SharedProtectorKind& protector_kind, bool software_protected, StatusRecord& status,
                        audit::EventLog& log);

// Step 8 of a pass: when `tpm_retry_at` has passed, tries the move to TPM sealing and sets the
// protector kind.
void check_tpm_protection(KeyServices services, KeyFields fields);

// Step 9 of a pass: when a rotation is staged and `next_key_check` has passed, asks the server
// which key it holds and promotes, discards or waits.
boost::asio::awaitable<void> check_pending_rotation(KeyServices services, KeyFields fields);

}  // namespace velmora::daemon
