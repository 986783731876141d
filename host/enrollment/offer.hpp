#pragma once
// The server-signed enrolment offer as the Host state keeps it once the person
// at the PC approved it (approved-enrollment.dpapi): the least form of the
// record that the signed-request code verifies, read and written whole.

#include <cstdint>
#include <string>

#include "engine/json/json.hpp"

namespace velmora::enrollment {

struct EnrollmentOffer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string host_id;
    std::string host_key;
    std::string session_id;
    std::string technician_name;
    std::string client_id;
    std::string client_name;
    std::string mode;
    std::uint32_t permissions = 0;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;
    friend bool operator==(const EnrollmentOffer&, const EnrollmentOffer&) = default;
};

constexpr auto json_schema(std::type_identity<EnrollmentOffer>) {
    using json::field;
    using O = EnrollmentOffer;
    return json::record<O>("struct EnrollmentOffer", field("version", &O::version), field("purpose", &O::purpose),
                           field("id", &O::id), field("tenantId", &O::tenant_id), field("hostId", &O::host_id),
                           field("hostKey", &O::host_key), field("sessionId", &O::session_id),
                           field("technicianName", &O::technician_name), field("clientId", &O::client_id),
                           field("clientName", &O::client_name), field("mode", &O::mode),
                           field("permissions", &O::permissions), field("policyVersion", &O::policy_version),
                           field("expiresAt", &O::expires_at));
}

}  // namespace velmora::enrollment
