/*
 * Starts a support session and ends on one of two paths, each handing a finished configuration to
 * start_host. After the start guards and the check of the built-in server configuration, it takes
 * what the program's own restart left behind and tries to resume that session. When there is
 * nothing to resume, or the attempt fails, it registers a new Host with a fresh key pair. The
 * server's answer then passes read_registration, which measures it against the built-in
 * configuration, before the private key is joined to it. One start permit is held from the first
 * check to the return.
 */
#include "desktop/pellwin/pellwin_start.hpp"

#include "desktop/pellwin/host_keys.hpp"
#include "desktop/pellwin_restart/resume.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/json/json.hpp"
#include "engine/security/envelope.hpp"
#include "engine/security/policy.hpp"
#include "engine/session/access.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/keys.hpp"
#include "engine/transport/origin.hpp"
#include "engine/trust/server_config.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

struct Restart {
    std::optional<pellwin_restart::RelaunchMarker> marker;
    std::optional<SecretBytes> saved;
};

// Both are taken every time, in this order, so both files are gone afterwards; an error of
// either counts as nothing found.
Restart take_restart(pellwin_restart::RestartPlace* place) {
    // Both members stay empty when there is no place to look in, which the caller treats as an
    // ordinary first start.
    Restart r;
    if (place == nullptr) return r;
    if (auto marker = pellwin_restart::take_relaunch_marker(*place)) r.marker = std::move(*marker);
    if (auto saved = pellwin_restart::take_resume_state(*place)) r.saved = std::move(*saved);
    return r;
}

}  // namespace

// The checks run from identity to detail, so the first text returned names the most basic
// mismatch. Nothing is put into a configuration until every check has passed.
Result<security::HostConfig> read_registration(const json::Value& reply, const trust::ServerConfig& built_in,
                                                std::uint64_t now) {
    const std::string* issuer = member_text(reply, "issuerKey");
    // The answer must name exactly the issuer key built into the program; that same built-in key
    // then opens the policy, so a server cannot bring its own.
    if (issuer == nullptr || *issuer != built_in.issuer_key)
        return fail("Pellwin server identity changed. Download the latest app from your technician.");
    const std::string* envelope = member_text(reply, "policy");
    if (envelope == nullptr) return fail("Missing policy");
    auto policy = security::open_signed_policy(*envelope, built_in.issuer_key);
    if (!policy) return fail(policy.error().message());
    const std::string* host_id = member_text(reply, "hostId");
    if (host_id == nullptr) return fail("Missing host ID");
    // The signed policy has to agree with both the built-in tenant and client and the host ID in
    // the unsigned part of the answer. An expiry equal to `now` is already too late: with `now`
    // 1000, 1000 fails and 1001 passes.
    if (policy->tenant_id != built_in.tenant_id || policy->client_id != built_in.client_id ||
        policy->host_id != *host_id || policy->mode != security::kModeAskFirst || policy->stopped ||
        policy->expires_at <= now)
        return fail("Pellwin policy could not be verified");
    // This expiry belongs to the support code and is separate from the policy's `expires_at`
    // tested above.
    const auto expires_at = pellwin_restart::code_expiry(reply.find("expiresAt"));
    if (!expires_at) return fail("Missing code expiry");
    if (auto clock = session::support_code_expiry_error(*expires_at, now); !clock) return fail(clock.error().message());
    const json::Value* code = reply.find("code");
    if (code == nullptr || !code->is_string()) return fail("Missing support code");
    if (!pellwin_restart::is_support_code(*code->as_string())) return fail("Invalid support code");
    const std::string* credential = member_text(reply, "credential");
    if (credential == nullptr) return fail("Missing credential");
    security::HostConfig config;
    config.server = built_in.server;
    config.tenant_id = built_in.tenant_id;
    config.client_id = built_in.client_id;
    config.host_id = *host_id;
    config.credential = SecretBytes(std::string_view(*credential));
    // Server, tenant, client and issuer come from the built-in configuration, not from the answer.
    // The key pair is still absent here; the caller adds it.
    config.issuer = built_in.issuer_key;
    config.pellwin = true;
    config.code_expires_at = *expires_at;
    return config;
}

boost::asio::awaitable<Result<json::Value>> start_pellwin_session(HostServices& services) {
    runtime::Runtime& rt = *services.runtime;
    // The permit lives in this coroutine's frame, so it survives every suspension below. A second
    // start made meanwhile is refused at once.
    auto permit = pass_start_guards(rt, kPellwinStartTexts);
    if (!permit) co_return fail(std::move(permit.error()));
    auto built_in = trust::read_server_config(services.server_config_text());
    if (!built_in) co_return fail(built_in.error().message());
    // Only the validity of the address matters here; the parsed origin is dropped. Checking before
    // take_restart means a bad configuration does not use up the marker and the saved details.
    if (auto origin = transport::parse_server_origin(built_in->server); !origin) co_return fail(origin.error().message());

    Restart restart = co_await async::run_blocking(services.blocking, [&] { return take_restart(services.restart); });
    // A resume needs both halves. A marker alone is reported to the diagnostic, saved details
    // alone are wiped without a word, and each of these cases goes on to a new registration.
    if (restart.marker && restart.saved) {
        auto resumed = co_await async::run_blocking(services.blocking, [&] {
            return pellwin_restart::resume_attempt(services.api, *restart.marker, restart.saved->span(), *built_in,
                                                   session::unix_now(*services.clock));
        });
        // Wiped as soon as the attempt is over, whatever its outcome, since the success path
        // returns before the wipe further down.
        restart.saved->wipe();
        if (resumed) {
            start_host(services, std::move(resumed->config));
            co_return std::move(resumed->answer);
        }
        if (services.diagnostic) services.diagnostic(std::string(kResumeFailed) + resumed.error().chain());
    } else if (restart.marker) {
        if (services.diagnostic) services.diagnostic(std::string(kResumeFailed) + "no saved connection details were found");
    }
    // Reached with saved details that had no marker, and again after a failed resume.
    if (restart.saved) restart.saved->wipe();

    // Each registration gets its own pair. Only the public half goes into the request; the private
    // half stays here until the configuration has been accepted.
    auto keys = transport::generate_static_keypair();
    if (!keys) co_return fail(keys.error().message());
    runtime::ApiRequest request;
    request.method = "POST";
    request.target = std::string(kRegisterPath);
    request.url = built_in->server + request.target;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::to_text(json::Value(json::Object{{"name", services.pc_name()}, {"publicKey", keys->public_key}}));
    auto reply = co_await async::run_blocking(services.blocking, [&] { return services.api(request); });
    if (!reply) co_return fail(reply.error().message());
    if (reply->status < 200 || reply->status > 299) {
        const auto status = static_cast<std::uint16_t>(reply->status);
        co_return fail("Unable to get a support code (" + std::to_string(status) + " " +
                       std::string(retry::reason_phrase(status)) + "). Please try again or contact your technician.");
    }
    auto parsed = json::read<json::Value>(reply->body);
    if (!parsed) co_return fail(parsed.error().message());
    // The clock is read after the request, so time spent waiting for the server counts against
    // both expiries.
    auto config = read_registration(*parsed, *built_in, session::unix_now(*services.clock));
    // The configuration has its own credential by now. Wiping before the result is looked at
    // covers a refused answer too.
    wipe_json_text(*parsed, "credential");
    if (!config) co_return fail(std::move(config.error()));
    config->private_key = private_key_text(keys->private_key);
    config->public_key = keys->public_key;
    // Built before the configuration is moved into start_host. Both dereferences rely on
    // read_registration having found a code and set its expiry.
    json::Value answer = json::Object{{"hostId", config->host_id},
                                      {"code", *parsed->find("code")},
                                      {"pellwin", true},
                                      {"expiresAt", *config->code_expires_at}};
    start_host(services, std::move(*config));
    co_return answer;
}

}  // namespace velmora::desktop::pellwin
