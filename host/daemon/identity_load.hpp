#pragma once
// One attempt of the daemon's start-up loop at loading the Host identity, and
// what it does when the TPM cannot open the sealed secrets. A TPM that lost the
// identity's key (three failures in a row that say so, over at least 120 s) or
// that fails for an hour makes the identity unusable: it is set aside, and the
// PC registers again as a replacement for an administrator to confirm. Other
// TPM failures are retried, every 15 s at first and every 300 s once they have
// lasted 300 s; the event log hears of them at most once an hour.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/core/clock.hpp"
#include "engine/identity/key_protector.hpp"
#include "host/daemon/host_status.hpp"
#include "host/identity/protection.hpp"

namespace velmora::daemon {

inline constexpr std::chrono::seconds kTpmRetry{15};
inline constexpr std::chrono::seconds kLongTpmRetry{300};
inline constexpr std::chrono::seconds kLostSeries{120};
inline constexpr std::uint32_t kLostFailures = 3;
inline constexpr std::chrono::seconds kTpmGiveUp{3600};
inline constexpr std::chrono::seconds kEventInterval{3600};
inline constexpr std::chrono::seconds kAfterSetAside{1};
inline constexpr std::string_view kIdentityLostText =
    "This PC's identity was lost after a TPM reset; an administrator must confirm it again in Velmora";

// The retry state of one run of the daemon; a restarted service starts afresh.
struct IdentityRecovery {
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    std::optional<std::chrono::steady_clock::time_point> lost_since;
    std::uint32_t lost_count = 0;
    std::optional<std::chrono::steady_clock::time_point> last_logged;
    std::chrono::seconds retry_delay = kTpmRetry;
};

struct NoIdentity {};
// A TPM failure: wait this long, then make the next attempt.
struct RetryLoad {
    std::chrono::seconds delay;
};
using LoadOutcome = std::variant<identity::Loaded, NoIdentity, RetryLoad>;

// The daemon's error-event writer.
using EventWriter = std::function<void(std::string_view text)>;

// Restores a backup left by an interrupted move to TPM sealing, then loads identity.dpapi and
// opens its secrets. A TPM failure is handled here (status, event, set-aside) and answered
// with the wait; any other error is the run's.
Result<LoadOutcome> load_or_recover(const state::HostStorage& storage, identity::ProtectorStore& protectors,
                                    IdentityRecovery& recovery, StatusRecord& status, const EventWriter& write_event,
                                    const Clock& clock);

}  // namespace velmora::daemon
