#pragma once
// The record of a scheduled power job (restart, shutdown, or Windows updates
// then restart) as the server signs it. Only its form is read here; the power
// job service holds its values to the rules.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::power_jobs {

struct Offer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string host_key;
    std::string kind;
    bool only_if_needed = false;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;
    std::string requested_by;

    friend bool operator==(const Offer&, const Offer&) = default;
};

// All twelve members required, none with a default.
constexpr auto json_schema(std::type_identity<Offer>) {
    using json::field;
    return json::record<Offer>(
        "struct Offer", field("version", &Offer::version), field("purpose", &Offer::purpose),
        field("id", &Offer::id), field("tenantId", &Offer::tenant_id), field("clientId", &Offer::client_id),
        field("hostId", &Offer::host_id), field("hostKey", &Offer::host_key), field("kind", &Offer::kind),
        field("onlyIfNeeded", &Offer::only_if_needed), field("policyVersion", &Offer::policy_version),
        field("expiresAt", &Offer::expires_at), field("requestedBy", &Offer::requested_by));
}

// Reads the payload bytes of a verified envelope; fails with the JSON reader's message.
Result<Offer> read_offer(std::span<const std::uint8_t> payload);

}  // namespace velmora::power_jobs
