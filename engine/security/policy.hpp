#pragma once
// The server's signed statement of how one Host may be reached: whether remote
// access is on, whether the person at the PC must consent first, the most a
// grant may carry, and until when it holds. Only read, never written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::security {

inline constexpr std::string_view kModeAskFirst = "AskFirst";
inline constexpr std::string_view kModeUnattended = "Unattended";

struct Policy {
    std::uint32_t version = 0;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::uint32_t permissions = 0;
    // "AskFirst", "Unattended", or anything else for remote access off.
    std::string mode;
    bool stopped = false;
    std::uint64_t revision = 0;
    std::uint64_t expires_at = 0;

    friend bool operator==(const Policy&, const Policy&) = default;
};

// Every member is required; this is also the order of the array form.
constexpr auto json_schema(std::type_identity<Policy>) {
    using json::field;
    return json::record<Policy>("struct Policy", field("version", &Policy::version),
                                field("tenantId", &Policy::tenant_id), field("clientId", &Policy::client_id),
                                field("hostId", &Policy::host_id), field("permissions", &Policy::permissions),
                                field("mode", &Policy::mode), field("stopped", &Policy::stopped),
                                field("revision", &Policy::revision), field("expiresAt", &Policy::expires_at));
}

// Reads one JSON document holding one policy; fails with the JSON reader's message.
Result<Policy> deserialize_policy(std::string_view json);
inline Result<Policy> deserialize_policy(std::span<const std::uint8_t> json) {
    return deserialize_policy(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

}  // namespace velmora::security
