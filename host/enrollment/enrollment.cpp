#include "host/enrollment/enrollment.hpp"

#include "host/signed/request_checks.hpp"

namespace velmora::enrollment {
namespace {

using signed_requests::within_lifetime;

constexpr std::uint64_t kMaxOfferLifetime = 330;
constexpr std::uint64_t kMaxAssignmentLifetime = 604830;  // seven days and 30 seconds
constexpr std::uint64_t kOfferReceiptWindow = 300;
constexpr std::uint64_t kAssignmentReceiptWindow = 604800;
constexpr std::size_t kMaxNameBytes = 480;
constexpr std::uint32_t kPermissionLimit = 512;

bool is_supported_policy(std::string_view mode, std::uint32_t permissions) {
    return (mode == "AskFirst" || mode == "Unattended") && (permissions & 1u) != 0 && permissions < kPermissionLimit;
}

}  // namespace

Result<EnrollmentOffer> verify_offer(std::string_view envelope, std::string_view issuer_key,
                                     const ExpectedHost& host, std::string_view session_id, std::uint64_t now) {
    auto offer = signed_requests::open_record<EnrollmentOffer>(envelope, issuer_key);
    if (!offer) return fail(std::move(offer.error()));
    const EnrollmentOffer& o = *offer;
    if (o.version != 1 || o.purpose != kOfferPurpose) return fail("Unsupported enrollment offer");
    if (o.tenant_id != host.tenant_id || o.host_id != host.host_id || o.host_key != host.host_key ||
        o.session_id != session_id) {
        return fail("Enrollment offer belongs to another connection");
    }
    if (!within_lifetime(now, o.expires_at, kMaxOfferLifetime)) {
        return fail("Enrollment offer expired or has an invalid lifetime");
    }
    if (!is_supported_policy(o.mode, o.permissions)) return fail("Unsupported enrollment policy");
    if (o.client_id.empty() || o.client_name.size() > kMaxNameBytes || o.technician_name.size() > kMaxNameBytes) {
        return fail("Invalid enrollment description");
    }
    return offer;
}

Result<EnrollmentOffer> verify_assignment(std::string_view envelope, std::string_view issuer_key,
                                          const ExpectedHost& host, std::uint64_t now) {
    auto assignment = signed_requests::open_record<AssignmentOffer>(envelope, issuer_key);
    if (!assignment) return fail(std::move(assignment.error()));
    AssignmentOffer& a = *assignment;
    if (a.version != 1 || a.purpose != kAssignmentPurpose) return fail("Unsupported assignment");
    if (a.tenant_id != host.tenant_id || a.host_id != host.host_id || a.host_key != host.host_key) {
        return fail("Assignment belongs to another PC");
    }
    if (!within_lifetime(now, a.expires_at, kMaxAssignmentLifetime)) {
        return fail("Assignment expired or has an invalid lifetime");
    }
    if (!is_supported_policy(a.mode, a.permissions)) return fail("Unsupported assignment policy");
    if (a.id.empty() || a.client_id.empty() || a.client_name.size() > kMaxNameBytes ||
        a.administrator_name.size() > kMaxNameBytes) {
        return fail("Invalid assignment description");
    }
    return EnrollmentOffer{1,
                           std::string(kAssignmentPurpose),
                           std::move(a.id),
                           std::move(a.tenant_id),
                           std::move(a.host_id),
                           std::move(a.host_key),
                           std::string(),
                           std::move(a.administrator_name),
                           std::move(a.client_id),
                           std::move(a.client_name),
                           std::move(a.mode),
                           a.permissions,
                           a.policy_version,
                           a.expires_at};
}

Result<EnrollmentReceipt> verify_receipt(const EnrollmentOffer& approved, std::string_view envelope,
                                         std::string_view issuer_key) {
    auto receipt = signed_requests::open_record<EnrollmentReceipt>(envelope, issuer_key);
    if (!receipt) return fail(std::move(receipt.error()));
    const EnrollmentReceipt& r = *receipt;
    const std::uint64_t window =
        approved.purpose == kAssignmentPurpose ? kAssignmentReceiptWindow : kOfferReceiptWindow;
    const std::uint64_t earliest = approved.expires_at < window ? 0 : approved.expires_at - window;
    if (r.version != 1 || r.purpose != kReceiptPurpose || r.id != approved.id ||
        r.tenant_id != approved.tenant_id || r.host_id != approved.host_id || r.client_id != approved.client_id ||
        r.policy_version != approved.policy_version || r.accepted_at >= approved.expires_at ||
        r.accepted_at < earliest) {
        return fail("Enrollment receipt differs from the locally approved request");
    }
    return receipt;
}

}  // namespace velmora::enrollment
