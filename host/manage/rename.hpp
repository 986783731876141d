#pragma once
// Rename orders: the server's signed request that this PC take a new computer
// name, its verification (which carries out nothing), the rules for a name,
// the Host actions the PC offers beside sessions, and the rename itself, which
// is refused on a domain PC and never happens without its audit record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/policy.hpp"
#include "host/signed/identity_fields.hpp"
#include "platform/naming/computer_naming.hpp"

namespace velmora::manage {

inline constexpr std::string_view kRenamePurpose = "olvenar-rename";
inline constexpr std::string_view kDomainJoinedRefusal = "This PC is joined to a domain: rename it in Active Directory";
inline constexpr std::size_t kMaxComputerName = 15;

// The rename order record.
struct Offer {
    std::uint32_t version = 0;
    std::string purpose;
    std::string id;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string host_key;
    std::string platform;
    std::string name;
    std::uint64_t policy_version = 0;
    std::uint64_t expires_at = 0;
    std::string requested_by;

    friend bool operator==(const Offer&, const Offer&) = default;
};

constexpr auto json_schema(std::type_identity<Offer>) {
    using json::field;
    return json::record<Offer>(
        "struct Offer", field("version", &Offer::version), field("purpose", &Offer::purpose), field("id", &Offer::id),
        field("tenantId", &Offer::tenant_id), field("clientId", &Offer::client_id), field("hostId", &Offer::host_id),
        field("hostKey", &Offer::host_key), field("platform", &Offer::platform), field("name", &Offer::name),
        field("policyVersion", &Offer::policy_version), field("expiresAt", &Offer::expires_at),
        field("requestedBy", &Offer::requested_by));
}

Result<Offer> read_rename_order(std::string_view payload);

// None: the name is acceptable; else the reason it is not.
std::optional<std::string> check_computer_name(std::string_view name);

// "Computer rename to NAME, requested by WHO; request ID".
std::string describe_rename(const Offer& order);

// The order checked whole, the first failing step deciding the error; looks at nothing of the PC.
Result<Offer> verify_rename_order(std::string_view envelope, const signed_requests::IdentityFields& identity,
                                  const security::Policy& policy, std::uint64_t now);

// None for an embedded Host; "rename", then "domainJoined" when the PC is joined or that cannot be
// told.
std::vector<std::string> host_actions(bool embedded, os::ComputerNaming& naming);

// Fails with "Could not read the PC's domain membership (error N)".
Result<bool> is_domain_joined(os::ComputerNaming& naming);

// Blocking: refused on a domain PC (or one whose membership is unreadable), then the audit event
// (nothing is renamed when it fails), then the new name.
Status rename_computer(os::ComputerNaming& naming, audit::EventLog& log, std::string_view host_id,
                       const Offer& order);

}  // namespace velmora::manage
