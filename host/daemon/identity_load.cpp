/*
 * Makes one load attempt per call and turns a TPM failure into a wait, with the counters carried
 * between calls in IdentityRecovery. Two limits run side by side, a series of lost-key failures
 * and the total time since the first failure, and reaching either one sets the identity aside. The
 * caller must pass the same recovery to each attempt.
 */
#include "host/daemon/identity_load.hpp"

#include "host/identity/set_aside.hpp"

namespace velmora::daemon {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// Needs first_failure to be set, which load_or_recover does before any call. At 299 s after it the
// wait is 15 s, from 300 s on it is 300 s.
std::chrono::seconds ordinary_delay(const IdentityRecovery& recovery, Instant now) {
    return now - *recovery.first_failure >= kLongTpmRetry ? kLongTpmRetry : kTpmRetry;
}

RetryLoad set_aside(const state::HostStorage& storage, identity::ProtectorStore& protectors,
                    IdentityRecovery& recovery, StatusRecord& status, const EventWriter& write_event,
                    const std::string& message, Instant now) {
    auto replaced = identity::set_aside_identity(storage, protectors);
    if (!replaced) {
        // A failed set-aside is no error of the run: the counters stay, and a later attempt that
        // still meets a limit tries again.
        set_problem(status, message + ". Setting it aside failed: " + replaced.error().chain());
        recovery.retry_delay = ordinary_delay(recovery, now);
        return RetryLoad{recovery.retry_delay};
    }
    write_event("Velmora Host identity: the TPM can no longer open it (" + message +
                "). It was set aside and this PC registers again as a replacement for Host " + replaced->replaces +
                ", for an administrator to confirm");
    set_problem(status, std::string(kIdentityLostText));
    recovery.retry_delay = kAfterSetAside;
    return RetryLoad{recovery.retry_delay};
}

}  // namespace

Result<LoadOutcome> load_or_recover(const state::HostStorage& storage, identity::ProtectorStore& protectors,
                                    IdentityRecovery& recovery, StatusRecord& status, const EventWriter& write_event,
                                    const Clock& clock) {
    recovery.retry_delay = kTpmRetry;
    auto loaded = identity::load_identity(storage, protectors);
    if (loaded) {
        if (!*loaded) return LoadOutcome(NoIdentity{});
        return LoadOutcome(std::move(**loaded));
    }
    // Three answers: empty is no TPM failure and goes to the caller, true is a lost key, false is
    // another TPM failure.
    const std::optional<bool> lost = identity::tpm_key_unavailable_lost(loaded.error());
    if (!lost) return std::unexpected(std::move(loaded.error()));

    const std::string message = loaded.error().chain();
    const Instant now = clock.steady_now();
    if (!recovery.first_failure) recovery.first_failure = now;
    if (*lost) {
        ++recovery.lost_count;
        if (!recovery.lost_since) recovery.lost_since = now;
        // Both conditions are needed: failures at 0, 15 and 30 s make three, but span only 30 s.
        if (recovery.lost_count >= kLostFailures && now - *recovery.lost_since >= kLostSeries)
            return LoadOutcome(set_aside(storage, protectors, recovery, status, write_event, message, now));
    } else {
        // Breaks the lost-key series only; first_failure stays, so the hour below keeps running.
        recovery.lost_count = 0;
        recovery.lost_since.reset();
    }
    if (now - *recovery.first_failure >= kTpmGiveUp)
        return LoadOutcome(set_aside(storage, protectors, recovery, status, write_event, message, now));

    // The first failure is logged at once; the status text below is set on every retry.
    if (!recovery.last_logged || now - *recovery.last_logged >= kEventInterval) {
        write_event("Velmora Host identity: " + message);
        recovery.last_logged = now;
    }
    set_problem(status, message);
    recovery.retry_delay = ordinary_delay(recovery, now);
    return LoadOutcome(RetryLoad{recovery.retry_delay});
}

}  // namespace velmora::daemon
