#pragma once
// The Host's record of admitted session grants. A grant stays remembered until
// it could no longer pass verification anyway (its expiry is at or below the
// watermark), so a copy presented twice is refused. One guard per Host
// identity, owned by one task and changed only through `admit` (run as the
// last steps of grant verification), `restore` and the raise operations.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/session/keyed_hash.hpp"

namespace velmora::grants {

// The most grants a guard remembers at once.
inline constexpr std::size_t kReplayCapacity = 10'000;

// A time plus a margin in Unix seconds, held at the end of time instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One remembered grant: its session id and its expiry in Unix seconds.
struct UsedGrant {
    std::string session_id;
    std::uint64_t expiry = 0;

    friend bool operator==(const UsedGrant&, const UsedGrant&) = default;
};

struct UsedGrantList {
    std::uint64_t watermark = 0;
    std::vector<UsedGrant> entries;  // ascending by expiry, then session id
};

class ReplayGuard {
public:
    // An empty guard for this Host identity: nothing remembered, watermark 0, policy floor 0.
    ReplayGuard(std::string tenant_id, std::string host_id, std::string client_id, std::string host_key);

    const std::string& tenant_id() const noexcept { return tenant_id_; }
    const std::string& host_id() const noexcept { return host_id_; }
    const std::string& client_id() const noexcept { return client_id_; }
    const std::string& host_key() const noexcept { return host_key_; }
    std::uint64_t watermark() const noexcept { return watermark_; }
    std::uint64_t policy_floor() const noexcept { return policy_floor_; }
    std::size_t size() const noexcept { return used_.size(); }
    bool remembers(std::string_view session_id) const { return used_.find(session_id) != used_.end(); }

    // Admission of a grant that passed every other check:
    //   "Replayed grant" when its id is remembered; "Expired or invalid grant"
    //   when it expires at or below the watermark (both leave the guard as it
    //   was); then the watermark rises to `issued_at`, grants expiring at or
    //   below it are forgotten, and "Too many sessions at once. Try again in a
    //   few minutes." when 10,000 are still remembered (the raise and the
    //   forgetting stay done); else the grant is remembered and the policy
    //   floor becomes `policy_revision`.
    Status admit(std::string_view session_id, std::uint64_t issued_at, std::uint64_t expires_at,
                 std::uint64_t policy_revision);

    // Merges a stored record: the watermark rises to `watermark`; entries that
    // expire above it are taken in expiry order (stable, so for an id given
    // twice the earliest expiry wins) until 10,000 are remembered.
    void restore(std::uint64_t watermark, std::span<const UsedGrant> entries);

    // The watermark and the policy floor only grow; these never lower them.
    void raise_watermark(std::uint64_t watermark);
    void raise_policy_floor(std::uint64_t revision);

    // Remembered grants in expiry order, as owned copies.
    UsedGrantList used_grant_list() const;

private:
    void forget_expired();

    std::string tenant_id_;
    std::string host_id_;
    std::string client_id_;
    std::string host_key_;
    // Keyed, since the session ids are the peer's choice.
    session::KeyedSet<std::string> used_;
    std::set<std::pair<std::uint64_t, std::string>> expiry_index_;
    std::uint64_t watermark_ = 0;
    std::uint64_t policy_floor_ = 0;
};

inline UsedGrantList used_grant_list(const ReplayGuard& guard) { return guard.used_grant_list(); }

}  // namespace velmora::grants
