// The in-process Host's readers of what the support server answers and of what it keeps, on
// arbitrary input: no crash, and nothing taken that breaks its rules. An answer passes only
// with a policy this run's issuer signed for the Host (the envelope's only source here).
//
// Input: a selector byte, then the text. Selector % 9: 0 the enrolment answer, 1 the run-once
// registration answer, 2 the resume answer (the next byte its status), 3 the heartbeat's
// policy, 4 the invitation, 5 the used-grant record, 6 the sealed Host configuration's text,
// 7 a watcher entry and 8 a pending session of the heartbeat's session list. In the JSON of 0 to
// 3, 7 and 8, "$POLICY" (with its quotes) stands for an envelope of a valid policy, "$ISSUER" for
// the run's issuer key, "$GRANT" for the envelope text of the one watcher grant this run signs,
// "$SESSION" for that of the one session grant it signs, and "$FORGED" for the watcher grant's
// envelope with one bit of its signature turned.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "desktop/pellwin/admission.hpp"
#include "desktop/pellwin/enrollment.hpp"
#include "desktop/pellwin/host_run.hpp"
#include "desktop/pellwin/pellwin_start.hpp"
#include "desktop/pellwin/support_loop.hpp"
#include "desktop/pellwin/watcher.hpp"
#include "desktop/pellwin_restart/resume.hpp"
#include "engine/core/base64.hpp"
#include "engine/grants/used_grant_file.hpp"
#include "engine/json/json.hpp"
#include "fuzz/support/run_issuer.hpp"

namespace {

using namespace velmora;

constexpr std::uint64_t kNow = 1'000'000;

// The policy this run signs for Host "h".
const security::Policy& host_policy() {
    static const security::Policy policy = [] {
        security::Policy p;
        p.version = 1;
        p.tenant_id = "t";
        p.client_id = "c";
        p.host_id = "h";
        p.permissions = 1;
        p.mode = "AskFirst";
        p.revision = 1;
        p.expires_at = kNow + 60;
        return p;
    }();
    return policy;
}

// Each mark of `text` (with its quotes) replaced by the text it stands for.
std::string replace_marks(std::string text, std::initializer_list<std::pair<std::string_view, const std::string*>> marks) {
    for (const auto& [mark, with] : marks)
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with->size()))
            text.replace(at, mark.size(), *with);
    return text;
}

std::string with_policy(std::string text) {
    static const std::string envelope =
        json::to_text(json::Value(fuzzing::run_issuer().envelope(json::to_text(host_policy()))));
    static const std::string issuer = json::to_text(json::Value(fuzzing::run_issuer().key_text));
    return replace_marks(std::move(text), {{"\"$POLICY\"", &envelope}, {"\"$ISSUER\"", &issuer}});
}

// The Host's public key, as its grants name it.
const std::string& host_key() {
    static const std::string key = base64::encode(std::string(32, 'k'));
    return key;
}

// The Host the grants are for, trusting this run's issuer.
security::HostConfig host_config() {
    security::HostConfig config;
    config.tenant_id = "t";
    config.client_id = "c";
    config.host_id = "h";
    config.public_key = host_key();
    config.issuer = fuzzing::run_issuer().key_text;
    return config;
}

// The one watcher grant this run signs: view only, of session "s1" on Host "h".
const security::Grant& signed_watcher_grant() {
    static const security::Grant grant = [] {
        security::Grant g;
        g.version = 1;
        g.tenant_id = "t";
        g.client_id = "c";
        g.host_id = "h";
        g.session_id = "w1";
        g.technician_id = "tech";
        g.viewer_key = base64::encode(std::string(32, 'v'));
        g.host_key = host_key();
        g.permissions = 1;
        g.consent_required = true;
        g.policy_version = 1;
        g.issued_at = kNow - 10;
        g.expires_at = kNow + 60;
        g.observer_of = "s1";
        return g;
    }();
    return grant;
}

// The one session grant this run signs: view only, session "s2" of Host "h".
const security::Grant& signed_session_grant() {
    static const security::Grant grant = [] {
        security::Grant g = signed_watcher_grant();
        g.session_id = "s2";
        g.observer_of.reset();
        return g;
    }();
    return grant;
}

std::string with_grants(std::string text) {
    static const std::string payload = json::to_text(signed_watcher_grant());
    static const std::string good = json::to_text(json::Value(fuzzing::run_issuer().envelope(payload)));
    static const std::string forged = json::to_text(json::Value(fuzzing::run_issuer().envelope(payload, true)));
    static const std::string session =
        json::to_text(json::Value(fuzzing::run_issuer().envelope(json::to_text(signed_session_grant()))));
    return with_policy(
        replace_marks(std::move(text), {{"\"$GRANT\"", &good}, {"\"$FORGED\"", &forged}, {"\"$SESSION\"", &session}}));
}

bool nine_digits(std::string_view s) { return velmora::pellwin_restart::is_support_code(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned selector = data[0] % 9;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string issuer = fuzzing::run_issuer().key_text;
    switch (selector) {
        case 0: {
            auto reply = json::read<json::Value>(with_policy(text));
            if (!reply) return 0;
            desktop::pellwin::Invitation invitation{SecretBytes(std::string_view("token")), "t", "c", issuer, false};
            auto host = desktop::pellwin::read_enrollment_reply(*reply, invitation);
            if (host && host->host_id != "h") std::abort();
            break;
        }
        case 1: {
            auto reply = json::read<json::Value>(with_policy(text));
            if (!reply) return 0;
            auto config = desktop::pellwin::read_registration(*reply, trust::ServerConfig{"https://s.example", "t", "c", issuer}, kNow);
            if (config && (config->host_id != "h" || !config->pellwin || !config->code_expires_at ||
                           *config->code_expires_at <= kNow || *config->code_expires_at > kNow + 1830))
                std::abort();
            break;
        }
        case 2: {
            if (text.empty()) return 0;
            const unsigned status = 100 + static_cast<unsigned char>(text[0]) * 2;
            const std::string body = text.substr(1);
            auto api = [&](const desktop::runtime::ApiRequest&) -> Result<desktop::runtime::ApiReply> {
                return desktop::runtime::ApiReply(status, std::nullopt, body);
            };
            security::HostConfig saved;
            saved.server = "https://s.example";
            saved.host_id = "h";
            auto code = pellwin_restart::resume_session(api, saved, "s", kNow);
            if (code && (status < 200 || status > 299 || !nine_digits(code->code) || code->expires_at <= kNow ||
                         code->expires_at > kNow + 1830))
                std::abort();
            break;
        }
        case 3: {
            auto reply = json::read<json::Value>(with_policy(text));
            if (!reply) return 0;
            auto policy = desktop::pellwin::heartbeat_policy(*reply, host_config(), 1, kNow);
            if (policy && (policy->host_id != "h" || policy->expires_at <= kNow)) std::abort();
            break;
        }
        case 4: {
            auto invitation = desktop::pellwin::read_invitation(text);
            if (invitation) (void)json::to_text(json::Value(invitation->tenant_id));
            break;
        }
        case 5: {
            grants::ReplayGuard guard("t", "h", "c", "k");
            (void)desktop::pellwin::restore_record_text(text, guard, kNow);
            if (guard.size() > grants::kReplayCapacity) std::abort();
            if (guard.watermark() != 0 && guard.watermark() != kNow + grants::kRestartMargin) {
                // Only a record of this identity moves the watermark anywhere else.
                auto record = grants::parse_replay_record(text);
                if (!record || record->host_id != "h" || record->host_key != "k") std::abort();
            }
            break;
        }
        case 7: {
            auto entry = json::read<json::Value>(with_grants(text));
            if (!entry) return 0;
            // Only the grant this run signed is ever taken, and only as it was signed.
            auto grant = desktop::pellwin::check_watcher_entry(*entry, host_config(), "s1", host_policy(), kNow);
            if (grant && *grant != signed_watcher_grant()) std::abort();
            break;
        }
        case 8: {
            auto entry = json::read<json::Value>(with_grants(text));
            if (!entry) return 0;
            desktop::pellwin::HostRun run{.config = host_config(),
                                          .app = {},
                                          .stop = {},
                                          .keys = {},
                                          .guard = grants::ReplayGuard("t", "h", "c", host_key()),
                                          .used_grants = {},
                                          .wake = {},
                                          .current = {}};
            // Only the session grant this run signed is ever admitted, as it was signed, and once.
            auto grant = desktop::pellwin::check_session_grant(*entry, run, nullptr, host_policy(), kNow);
            if (grant && *grant != signed_session_grant()) std::abort();
            if (grant && desktop::pellwin::check_session_grant(*entry, run, nullptr, host_policy(), kNow)) std::abort();
            break;
        }
        default: {
            auto config = security::deserialize_host_config(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (config) (void)security::serialize_host_config(*config);
            break;
        }
    }
    return 0;
}
