// The server's signed requests on arbitrary input: every verifier and record
// reader, no crash, and never a success for a payload the key did not sign.
//
// Input: a selector byte, then the rest. Bit 7 clear: the rest is a payload
// (for library scripts and script runs, parts split by NUL bytes) that this
// process signs with its own key, made at start-up and never written out,
// before the selected verifier opens it; the same envelope with one bit of its
// signature flipped must then be refused. Bit 7 set: the rest is an envelope
// text opened as it is; since no signature of this run's key can be in the
// input, any success must be for a payload this process signed, or it aborts.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commands/command_offer.hpp"
#include "engine/commands/library_script.hpp"
#include "engine/commands/run_as_account.hpp"
#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/value.hpp"
#include "engine/security/envelope.hpp"
#include "host/daemon/signed_checks.hpp"
#include "host/enrollment/enrollment.hpp"
#include "host/jobs/script_run.hpp"
#include "host/power/power_requests.hpp"
#include "host/power_jobs/offer.hpp"
#include "host/power_jobs/scheduled_job.hpp"
#include "host/signed/host_action.hpp"
#include "fuzz/support/host_policy.hpp"
#include "fuzz/support/run_issuer.hpp"

namespace {

using namespace velmora;

constexpr std::uint64_t kNow = 1'000'000;

using Issuer = fuzzing::RunIssuer;

Issuer& issuer() { return fuzzing::run_issuer(); }

signed_requests::IdentityFields identity(bool pending) {
    return fuzzing::host_identity(fuzzing::run_issuer().key_text, pending);
}

security::Policy policy() { return fuzzing::host_policy("AskFirst", false, kNow + 60); }

security::Grant grant() {
    security::Grant g;
    g.tenant_id = "t";
    g.client_id = "c";
    g.host_id = "h";
    g.host_key = "k";
    g.session_id = "s";
    g.permissions = 0x1FF;
    g.policy_version = 1;
    return g;
}

enrollment::EnrollmentOffer approved() {
    enrollment::EnrollmentOffer o;
    o.purpose = "host-assignment";
    o.id = "e";
    o.tenant_id = "t";
    o.host_id = "h";
    o.client_id = "c";
    o.policy_version = 1;
    o.expires_at = kNow + 60;
    return o;
}

// The payload of an envelope that opened, as its signer gave it.
crypto::Sha256Digest payload_digest(std::string_view envelope) {
    auto parsed = security::parse_envelope(envelope);
    if (!parsed) std::abort();
    auto payload = base64::decode(parsed->payload);
    if (!payload) std::abort();
    return crypto::sha256(*payload);
}

// Runs the verifier `which` on `envelope`; true when it accepted.
bool verify(unsigned which, const std::string& envelope, std::string_view script_text) {
    const std::string& key = issuer().key_text;
    switch (which) {
        case 0: {
            const commands::HostBinding host{"t", "c", "h", "k"};
            return commands::verify_command_offer(envelope, key, host, policy(), kNow).has_value();
        }
        case 1:
            return commands::verify_library_script(envelope, key, "t", commands::Shell::power_shell, script_text)
                .has_value();
        case 2: return signed_requests::verify_host_action(envelope, key, grant(), policy(), true, kNow).has_value();
        case 3:
            return daemon::verify_host_policy(identity(false), json::Value(json::object({{"policy", envelope}})))
                .has_value();
        case 4: {
            ManualClock clock;
            clock.set_unix_seconds(static_cast<std::int64_t>(kNow));
            return daemon::verify_watcher_grant(envelope, identity(false), "s", policy(), clock).has_value();
        }
        case 5:
            return enrollment::verify_offer(envelope, key, {"t", "h", "k"}, "s", kNow).has_value();
        case 6: return enrollment::verify_assignment(envelope, key, {"t", "h", "k"}, kNow).has_value();
        case 7: return enrollment::verify_receipt(approved(), envelope, key).has_value();
        case 8: return power::verify_power_request(envelope, identity(false), policy(), kNow).has_value();
        case 9: return power::verify_power_request(envelope, identity(true), policy(), kNow).has_value();
        case 10: return power::verify_wake_request(envelope, identity(false), kNow).has_value();
        case 11: return jobs::verify_script_run(envelope, script_text, identity(false), policy(), kNow).has_value();
        case 12: return power_jobs::verify_scheduled_job(envelope, identity(false), policy(), kNow).has_value();
        default: return false;
    }
}
constexpr unsigned kVerifiers = 13;

// Splits at the first NUL: the part before, and what follows it (empty without one).
std::pair<std::string_view, std::string_view> split(std::string_view s) {
    const std::size_t at = s.find('\0');
    if (at == std::string_view::npos) return {s, {}};
    return {s.substr(0, at), s.substr(at + 1)};
}

void signed_mode(unsigned which, std::string_view rest) {
    std::string payload;
    std::string_view script_text;
    if (which == 1) {
        auto [statement, text] = split(rest);
        payload = statement;
        script_text = text;
    } else if (which == 11) {
        // statement NUL run NUL script text; the run's "@script@" becomes the signed statement.
        auto [statement, more] = split(rest);
        auto [run, text] = split(more);
        payload = run;
        script_text = text;
        if (const std::size_t at = payload.find("\"@script@\""); at != std::string::npos) {
            payload.replace(at, 10, json::to_text(json::Value(issuer().envelope(statement))));
        }
    } else {
        payload = rest;
    }
    verify(which, issuer().envelope(payload), script_text);
    if (verify(which, issuer().envelope(payload, true), script_text)) std::abort();
}

void envelope_mode(unsigned which, std::string_view rest) {
    auto [envelope, script_text] = split(rest);
    const std::string text(envelope);
    if (verify(which, text, script_text) &&
        issuer().signed_payloads.count(payload_digest(text)) == 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const unsigned which = (data[0] & 0x7F) % (kVerifiers + 3);
    if (which == kVerifiers) {
        // The record readers that run without a signature in front of them.
        (void)power_jobs::read_offer(std::span(data + 1, size - 1));
        auto [tool, args] = split(rest);
        (void)commands::parse_tool_arguments(static_cast<commands::CommandTool>(tool.size() % 8), args);
        return 0;
    }
    if (which == kVerifiers + 1) {
        (void)commands::parse_account(commands::AccountForm::session, rest);
        (void)commands::parse_account(commands::AccountForm::numeric, rest);
        (void)power::parse_mac_address(rest);
        return 0;
    }
    if (which == kVerifiers + 2) return 0;
    if ((data[0] & 0x80) == 0) signed_mode(which, rest);
    else envelope_mode(which, rest);
    return 0;
}
