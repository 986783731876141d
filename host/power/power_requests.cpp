#include "host/power/power_requests.hpp"

#include "engine/commands/text_rules.hpp"
#include "engine/core/hex.hpp"
#include "engine/pc_password/seal.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::power {
namespace {

using signed_requests::is_request_id;
using signed_requests::within_lifetime;

constexpr std::uint64_t kMaxRequestLifetime = 90;
constexpr std::size_t kMaxRequesterChars = 120;
constexpr std::size_t kMaxMacs = 8;

}  // namespace

std::optional<MacAddress> parse_mac_address(std::string_view text) {
    constexpr std::size_t kLength = 6 * 2 + 5;
    if (text.size() != kLength) return std::nullopt;
    MacAddress out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != '-') return std::nullopt;
        const int hi = hex::digit_value(text[at]);
        const int lo = hex::digit_value(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (out == MacAddress{} || (out[0] & 1u) != 0) return std::nullopt;
    return out;
}

Result<Offer> verify_power_request(std::string_view envelope, const IdentityFields& identity,
                                   const security::Policy& policy, std::uint64_t now) {
    auto request = signed_requests::open_record<Offer>(envelope, identity.issuer);
    if (!request) return fail(std::move(request.error()));
    const Offer& r = *request;
    if (r.version != 1 || r.purpose != kPowerPurpose ||
        (r.kind != "restart" && r.kind != "shutdown" && r.kind != "logoff")) {
        return fail("Unsupported power request");
    }
    if (!is_request_id(r.id)) return fail("Invalid power request ID");
    if (r.tenant_id != identity.tenant_id || r.client_id != identity.client_id || r.host_id != identity.host_id ||
        r.host_key != identity.public_key) {
        return fail("Power request is for another Host");
    }
    if (identity.pending) {
        if (!r.password_seal || r.password_seal->empty() || !r.request_key ||
            !pc_password::is_power_request_key(*r.request_key) || r.windows_target) {
            return fail("This PC is not enrolled: a request needs the PC's password");
        }
    } else {
        if (r.password_seal || r.request_key) return fail("This PC is enrolled: a request with a PC password is refused");
        if ((r.kind == "logoff") != r.windows_target.has_value()) return fail("Invalid power request");
    }
    if (!within_lifetime(now, r.expires_at, kMaxRequestLifetime)) return fail("Power request expired");
    if (r.policy_version != policy.revision || r.tenant_id != policy.tenant_id || r.client_id != policy.client_id ||
        r.host_id != policy.host_id) {
        return fail("Power request differs from this Host's policy");
    }
    if (!commands::is_display_name(r.requested_by, kMaxRequesterChars)) return fail("Invalid power request");
    return request;
}

Result<VerifiedWake> verify_wake_request(std::string_view envelope, const IdentityFields& identity,
                                         std::uint64_t now) {
    auto wake = signed_requests::open_record<Wake>(envelope, identity.issuer);
    if (!wake) return fail(std::move(wake.error()));
    const Wake& w = *wake;
    if (w.version != 1 || w.purpose != kWakePurpose) return fail("Unsupported wake request");
    if (!is_request_id(w.id)) return fail("Invalid wake request ID");
    if (w.tenant_id != identity.tenant_id || w.host_id != identity.host_id || w.host_key != identity.public_key) {
        return fail("Wake request is for another Host");
    }
    if (!within_lifetime(now, w.expires_at, kMaxRequestLifetime)) return fail("Wake request expired");
    if (w.macs.empty() || w.macs.size() > kMaxMacs) return fail("Invalid wake request");
    VerifiedWake out;
    out.addresses.reserve(w.macs.size());
    for (const std::string& text : w.macs) {
        auto address = parse_mac_address(text);
        if (!address) return fail("Invalid MAC address");
        out.addresses.push_back(*address);
    }
    out.wake = std::move(*wake);
    return out;
}

}  // namespace velmora::power
