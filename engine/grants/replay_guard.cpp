#include "engine/grants/replay_guard.hpp"

#include <algorithm>
#include <functional>

namespace velmora::grants {

ReplayGuard::ReplayGuard(std::string tenant_id, std::string host_id, std::string client_id, std::string host_key)
    : tenant_id_(std::move(tenant_id)),
      host_id_(std::move(host_id)),
      client_id_(std::move(client_id)),
      host_key_(std::move(host_key)) {}

Status ReplayGuard::admit(std::string_view session_id, std::uint64_t issued_at, std::uint64_t expires_at,
                          std::uint64_t policy_revision) {
    if (!used_.empty() && remembers(session_id)) return fail("Replayed grant");
    if (expires_at <= watermark_) return fail("Expired or invalid grant");
    watermark_ = std::max(watermark_, issued_at);
    forget_expired();
    if (used_.size() >= kReplayCapacity) return fail("Too many sessions at once. Try again in a few minutes.");
    policy_floor_ = policy_revision;
    std::string id(session_id);
    expiry_index_.emplace(expires_at, id);
    used_.insert(std::move(id));
    return {};
}

void ReplayGuard::forget_expired() {
    while (!expiry_index_.empty() && expiry_index_.begin()->first <= watermark_) {
        auto node = expiry_index_.extract(expiry_index_.begin());
        used_.erase(node.value().second);
    }
}

void ReplayGuard::restore(std::uint64_t watermark, std::span<const UsedGrant> entries) {
    raise_watermark(watermark);
    std::vector<const UsedGrant*> live;
    live.reserve(entries.size());
    for (const auto& e : entries) {
        if (e.expiry > watermark_) live.push_back(&e);
    }
    // By expiry, equal expiries in the record's order: the position breaks
    // ties, as clang refuses libstdc++'s stable_sort (a deprecated buffer).
    std::sort(live.begin(), live.end(), [](const UsedGrant* a, const UsedGrant* b) {
        return a->expiry != b->expiry ? a->expiry < b->expiry : std::less<>{}(a, b);
    });
    for (const UsedGrant* e : live) {
        if (used_.size() >= kReplayCapacity) break;
        if (used_.insert(e->session_id).second) expiry_index_.emplace(e->expiry, e->session_id);
    }
}

void ReplayGuard::raise_watermark(std::uint64_t watermark) {
    if (watermark <= watermark_) return;
    watermark_ = watermark;
    forget_expired();
}

void ReplayGuard::raise_policy_floor(std::uint64_t revision) { policy_floor_ = std::max(policy_floor_, revision); }

UsedGrantList ReplayGuard::used_grant_list() const {
    UsedGrantList list;
    list.watermark = watermark_;
    list.entries.reserve(expiry_index_.size());
    for (const auto& [expiry, id] : expiry_index_) list.entries.push_back(UsedGrant{id, expiry});
    return list;
}

}  // namespace velmora::grants
