// Rename orders on arbitrary input: the verifier, the record reader and the name rules, no crash,
// and never a success for an order the key did not sign.
//
// Input: a selector byte, then the rest. Bit 7 clear: the rest is a payload this process signs
// with its own key (made at start-up, never written out) before the verifier opens it; the same
// envelope with one bit of its signature flipped must then be refused. Bit 7 set: the rest is an
// envelope text opened as it is, and any success must be for a payload this process signed. The
// low bits pick the identity (pending or not) and whether the policy is stopped.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/base64.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/security/envelope.hpp"
#include "host/manage/rename.hpp"
#include "fuzz/support/host_policy.hpp"
#include "fuzz/support/run_issuer.hpp"

namespace {

using namespace velmora;

constexpr std::uint64_t kNow = 1'000'000;

signed_requests::IdentityFields identity(bool pending) {
    return fuzzing::host_identity(fuzzing::run_issuer().key_text, pending);
}

bool verify(std::uint8_t selector, const std::string& envelope) {
    const security::Policy policy = fuzzing::host_policy((selector & 2) != 0 ? "Off" : "Unattended", false, kNow + 60);
    auto order = manage::verify_rename_order(envelope, identity((selector & 1) != 0), policy, kNow);
    if (!order) return false;
    // What was accepted holds to the rules the verifier promises.
    if (manage::check_computer_name(order->name) || order->name.size() > manage::kMaxComputerName) std::abort();
    if (order->expires_at <= kNow || order->expires_at > kNow + 150) std::abort();
    (void)manage::describe_rename(*order);
    return true;
}

bool signed_by_this_run(std::string_view envelope) {
    auto parsed = security::parse_envelope(envelope);
    if (!parsed) std::abort();
    auto payload = base64::decode(parsed->payload);
    if (!payload) std::abort();
    return fuzzing::run_issuer().signed_payloads.count(crypto::sha256(*payload)) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    (void)manage::read_rename_order(rest);
    (void)manage::check_computer_name(rest);
    if ((data[0] & 0x80) == 0) {
        fuzzing::RunIssuer& issuer = fuzzing::run_issuer();
        verify(data[0], issuer.envelope(rest));
        if (verify(data[0], issuer.envelope(rest, true))) std::abort();
    } else if (verify(data[0], rest) && !signed_by_this_run(rest)) {
        std::abort();
    }
    return 0;
}
