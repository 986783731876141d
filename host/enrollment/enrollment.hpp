#pragma once
// Enrolment of a pending Host into one of the organisation's clients: the
// signed offer made during a support session, the administrator's direct
// assignment, and the server's receipt that completes either. An approved
// offer or assignment is stored as an EnrollmentOffer until its receipt comes.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::enrollment {

inline constexpr std::string_view kOfferPurpose = "host-enrollment";
inline constexpr std::string_view kAssignmentPurpose = "host-assignment";
inline constexpr std::string_view kReceiptPurpose = "host-enrollment-accepted";

struct EnrollmentOffer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string host_id;
    std::string host_key;
    std::string session_id;  // empty in a record made from an assignment
    std::string technician_name;
    std::string client_id;
    std::string client_name;
    std::string mode;
    std::uint32_t permissions = 0;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;

    friend bool operator==(const EnrollmentOffer&, const EnrollmentOffer&) = default;
};

// Every member required; also the order in which the record is stored.
constexpr auto json_schema(std::type_identity<EnrollmentOffer>) {
    using json::field;
    using E = EnrollmentOffer;
    return json::record<E>("struct EnrollmentOffer", field("version", &E::version), field("purpose", &E::purpose),
                           field("id", &E::id), field("tenantId", &E::tenant_id), field("hostId", &E::host_id),
                           field("hostKey", &E::host_key), field("sessionId", &E::session_id),
                           field("technicianName", &E::technician_name), field("clientId", &E::client_id),
                           field("clientName", &E::client_name), field("mode", &E::mode),
                           field("permissions", &E::permissions), field("policyVersion", &E::policy_version),
                           field("expiresAt", &E::expires_at));
}

struct AssignmentOffer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string host_id;
    std::string host_key;
    std::string administrator_name;
    std::string client_id;
    std::string client_name;
    std::string mode;
    std::uint32_t permissions = 0;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;

    friend bool operator==(const AssignmentOffer&, const AssignmentOffer&) = default;
};

constexpr auto json_schema(std::type_identity<AssignmentOffer>) {
    using json::field;
    using A = AssignmentOffer;
    return json::record<A>("struct AssignmentOffer", field("version", &A::version), field("purpose", &A::purpose),
                           field("id", &A::id), field("tenantId", &A::tenant_id), field("hostId", &A::host_id),
                           field("hostKey", &A::host_key), field("administratorName", &A::administrator_name),
                           field("clientId", &A::client_id), field("clientName", &A::client_name),
                           field("mode", &A::mode), field("permissions", &A::permissions),
                           field("policyVersion", &A::policy_version), field("expiresAt", &A::expires_at));
}

struct EnrollmentReceipt {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string host_id;
    std::string client_id;
    std::uint64_t policy_version = 0;
    std::uint64_t accepted_at = 0;

    friend bool operator==(const EnrollmentReceipt&, const EnrollmentReceipt&) = default;
};

constexpr auto json_schema(std::type_identity<EnrollmentReceipt>) {
    using json::field;
    using R = EnrollmentReceipt;
    return json::record<R>("struct EnrollmentReceipt", field("version", &R::version),
                           field("purpose", &R::purpose), field("id", &R::id), field("tenantId", &R::tenant_id),
                           field("hostId", &R::host_id), field("clientId", &R::client_id),
                           field("policyVersion", &R::policy_version), field("acceptedAt", &R::accepted_at));
}

// The Host an enrolment must name.
struct ExpectedHost {
    std::string tenant_id;
    std::string host_id;
    std::string host_key;  // the Host's own public key text
};

// An offer made through the running session `session_id`, as read.
Result<EnrollmentOffer> verify_offer(std::string_view envelope, std::string_view issuer_key,
                                     const ExpectedHost& host, std::string_view session_id, std::uint64_t now);
// An administrator's assignment, as the EnrollmentOffer it is stored as.
Result<EnrollmentOffer> verify_assignment(std::string_view envelope, std::string_view issuer_key,
                                          const ExpectedHost& host, std::uint64_t now);
// The server's receipt for the stored, approved request. Not held to the
// clock: only to the approved request's own validity window.
Result<EnrollmentReceipt> verify_receipt(const EnrollmentOffer& approved, std::string_view envelope,
                                         std::string_view issuer_key);

}  // namespace velmora::enrollment
