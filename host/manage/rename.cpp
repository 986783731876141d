#include "host/manage/rename.hpp"

#include <algorithm>

#include "engine/commands/text_rules.hpp"
#include "engine/manage/describe.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::manage {
namespace {

constexpr std::uint64_t kMaxOrderLifetime = 150;
constexpr std::size_t kMaxRequesterChars = 120;

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<Offer> read_rename_order(std::string_view payload) { return json::read<Offer>(payload); }

std::optional<std::string> check_computer_name(std::string_view name) {
    if (name.empty()) return "Type the new computer name";
    if (name.size() > kMaxComputerName)
        return "A computer name has at most " + std::to_string(kMaxComputerName) + " characters";
    if (!std::ranges::all_of(name, [](char c) { return is_ascii_letter_or_digit(c) || c == '-'; }))
        return "Use only letters A to Z, digits and hyphens";
    if (std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
        return "A computer name cannot be only digits";
    if (name.front() == '-' || name.back() == '-') return "A computer name cannot start or end with a hyphen";
    return std::nullopt;
}

std::string describe_rename(const Offer& order) {
    return "Computer rename to " + order.name + ", requested by " + ellipsize(order.requested_by, kMaxRequesterChars) +
           "; request " + order.id;
}

Result<Offer> verify_rename_order(std::string_view envelope, const signed_requests::IdentityFields& identity,
                                  const security::Policy& policy, std::uint64_t now) {
    auto payload = signed_requests::open_envelope(envelope, identity.issuer);
    if (!payload) return fail(std::move(payload.error()));
    auto order = read_rename_order(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!order) return order;
    const Offer& o = *order;
    if (o.version != 1 || o.purpose != kRenamePurpose) return fail("Unsupported rename order");
    if (!signed_requests::is_request_id(o.id)) return fail("Invalid rename order ID");
    if (o.tenant_id != identity.tenant_id || o.client_id != identity.client_id || o.host_id != identity.host_id ||
        o.host_key != identity.public_key || o.platform != "windows")
        return fail("Rename order is for another Host");
    if (!signed_requests::within_lifetime(now, o.expires_at, kMaxOrderLifetime)) return fail("Rename order expired");
    if (o.policy_version != policy.revision || policy.tenant_id != identity.tenant_id ||
        policy.client_id != identity.client_id || policy.host_id != identity.host_id)
        return fail("Rename order differs from this Host's policy");
    if (policy.stopped || policy.mode == "Off") return fail("Remote access to this client is stopped");
    if (auto reason = check_computer_name(o.name)) return fail("Invalid computer name: " + *reason);
    if (!commands::is_display_name(o.requested_by, kMaxRequesterChars)) return fail("Invalid rename order");
    return order;
}

std::vector<std::string> host_actions(bool embedded, os::ComputerNaming& naming) {
    if (embedded) return {};
    auto joined = naming.domain_joined();
    if (joined && !*joined) return {"rename"};
    return {"rename", "domainJoined"};
}

Result<bool> is_domain_joined(os::ComputerNaming& naming) {
    auto joined = naming.domain_joined();
    if (joined) return *joined;
    const int code = joined.error().code().value_or(0);
    return fail("Could not read the PC's domain membership (error " + std::to_string(static_cast<unsigned>(code)) +
                    ")",
                std::move(joined.error()));
}

Status rename_computer(os::ComputerNaming& naming, audit::EventLog& log, std::string_view host_id,
                       const Offer& order) {
    auto joined = is_domain_joined(naming);
    if (!joined || *joined) return fail(std::string(kDomainJoinedRefusal));
    const std::string text =
        "host=" + std::string(host_id) + " rename=" + order.id + " event=host.rename " + describe_rename(order);
    if (auto written = audit::report_event(log, text); !written) return written;
    return naming.set_computer_name(order.name);
}

}  // namespace velmora::manage
