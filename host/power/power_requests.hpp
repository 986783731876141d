#pragma once
// Power and wake requests: a technician's signed request, outside any support
// session, to restart this PC, shut it down or sign a Windows user out, and
// the server's signed request that this Host wake other PCs of its network.
// Verifying carries out nothing and records nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"
#include "host/signed/identity_fields.hpp"

namespace velmora::power {

using signed_requests::IdentityFields;
using MacAddress = std::array<std::uint8_t, 6>;

inline constexpr std::string_view kPowerPurpose = "olvenar-power";
inline constexpr std::string_view kWakePurpose = "olvenar-wake";

// The power request record.
struct Offer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string host_key;
    std::string kind;  // "restart", "shutdown" or "logoff"
    std::optional<security::WindowsTarget> windows_target;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;
    std::string requested_by;
    std::optional<std::string> password_seal;
    std::optional<std::string> request_key;

    friend bool operator==(const Offer&, const Offer&) = default;
};

// `windowsTarget` may be absent from an object but holds its place (null) in
// the array form, which may end after `requestedBy` or `passwordSeal`.
constexpr auto json_schema(std::type_identity<Offer>) {
    using json::field;
    using json::kDefault;
    return json::record<Offer>(
        "struct Offer", field("version", &Offer::version), field("purpose", &Offer::purpose),
        field("id", &Offer::id), field("tenantId", &Offer::tenant_id), field("clientId", &Offer::client_id),
        field("hostId", &Offer::host_id), field("hostKey", &Offer::host_key), field("kind", &Offer::kind),
        field("windowsTarget", &Offer::windows_target), field("policyVersion", &Offer::policy_version),
        field("expiresAt", &Offer::expires_at), field("requestedBy", &Offer::requested_by),
        field("passwordSeal", &Offer::password_seal, kDefault), field("requestKey", &Offer::request_key, kDefault));
}

struct Wake {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string host_id;
    std::string host_key;
    std::string target_id;
    std::vector<std::string> macs;
    std::uint64_t expires_at = 0;

    friend bool operator==(const Wake&, const Wake&) = default;
};

constexpr auto json_schema(std::type_identity<Wake>) {
    using json::field;
    return json::record<Wake>("struct Wake", field("version", &Wake::version), field("purpose", &Wake::purpose),
                              field("id", &Wake::id), field("tenantId", &Wake::tenant_id),
                              field("hostId", &Wake::host_id), field("hostKey", &Wake::host_key),
                              field("targetId", &Wake::target_id), field("macs", &Wake::macs),
                              field("expiresAt", &Wake::expires_at));
}

struct VerifiedWake {
    Wake wake;
    std::vector<MacAddress> addresses;  // in the order of `macs`, repeats kept
};

// Six groups of two hexadecimal digits (either case) separated by "-"; none
// for any other form, the all-zero address and a group address.
std::optional<MacAddress> parse_mac_address(std::string_view text);

// `identity.pending`: the PC is not enrolled, so a request must bring the PC's password.
Result<Offer> verify_power_request(std::string_view envelope, const IdentityFields& identity,
                                   const security::Policy& policy, std::uint64_t now);

Result<VerifiedWake> verify_wake_request(std::string_view envelope, const IdentityFields& identity,
                                         std::uint64_t now);

}  // namespace velmora::power
