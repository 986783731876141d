#include "desktop/pellwin/enrollment.hpp"

#include "desktop/pellwin/host_keys.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/grants/used_grant_file.hpp"
#include "engine/paths/paths.hpp"
#include "engine/security/envelope.hpp"
#include "engine/session/clock.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

// The files of a `host` enrolment: the configuration first, then a fresh used-grant record.
Status store_host(HostServices& services, const security::HostConfig& config) {
    auto folder = services.data_folder();
    if (!folder) return fail(folder.error().message());
    std::error_code ec;
    paths::create_private_folders(*folder, ec);
    if (ec) return fail(ec.message());
    auto text = security::serialize_host_config(config);
    if (!text) return fail(text.error().message());
    auto sealed = secure_store::protect(*services.keys, text->span(), false);
    if (!sealed) return fail(sealed.error().message());
    if (auto written = replace_file_synced(*folder / kHostConfigFileName, *sealed); !written)
        return fail(written.error().message());
    const grants::ReplayGuard guard(config.tenant_id, config.host_id, config.client_id, config.public_key);
    if (auto saved = grants::save_used_grants(*services.keys, *folder / grants::kUsedGrantFileName, guard); !saved)
        return fail(saved.error().message());
    return {};
}

}  // namespace

Result<Invitation> read_invitation(std::string_view text) { return json::read<Invitation>(text); }

Result<EnrolledHost> read_enrollment_reply(const json::Value& reply, const Invitation& invitation) {
    const std::string* issuer = member_text(reply, "issuerKey");
    if (issuer == nullptr || *issuer != invitation.issuer_key) return fail("Server signing key differs from invitation");
    const std::string* envelope = member_text(reply, "policy");
    if (envelope == nullptr) return fail("Missing policy");
    auto policy = security::open_signed_policy(*envelope, invitation.issuer_key);
    if (!policy) return fail(policy.error().message());
    if (policy->tenant_id != invitation.tenant_id || policy->client_id != invitation.client_id)
        return fail("Enrollment tenant mismatch");
    const std::string* host_id = member_text(reply, "hostId");
    if (host_id == nullptr) return fail("Missing host ID");
    const std::string* credential = member_text(reply, "credential");
    if (credential == nullptr) return fail("Missing credential");
    // A policy for another Host would only show as a refused heartbeat once the files were
    // written: the enrolment is refused before.
    if (policy->host_id != *host_id) return fail("Enrollment tenant mismatch");
    return EnrolledHost{*host_id, SecretBytes(std::string_view(*credential))};
}

Status replace_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    if (auto written = crash_report::write_new_file_synced(temporary, bytes); !written) return written;
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return fail(Error::platform(std::system_category().message(ec.value()), ec.value()));
    }
    return {};
}

boost::asio::awaitable<Result<json::Value>> enroll_host(HostServices& services, Invitation invitation) {
    runtime::Runtime& rt = *services.runtime;
    auto permit = pass_start_guards(rt, kHostStartTexts);
    if (!permit) co_return fail(std::move(permit.error()));
    auto keys = transport::generate_static_keypair();
    if (!keys) co_return fail(keys.error().message());

    json::Value body = json::Object{{"tenantId", invitation.tenant_id},
                                    {"token", std::string(invitation.token.view())},
                                    {"name", services.pc_name()},
                                    {"publicKey", keys->public_key}};
    auto reply = co_await async::run_blocking(services.blocking, [&] {
        return runtime::call_api(rt, services.api, "POST", kEnrollPath, body);
    });
    wipe_json_text(body, "token");
    if (!reply) co_return fail(reply.error().message());

    auto enrolled = read_enrollment_reply(*reply, invitation);
    wipe_json_text(*reply, "credential");
    if (!enrolled) co_return fail(std::move(enrolled.error()));
    security::HostConfig config;
    config.server = *rt.server_url.lock();
    config.host_id = std::move(enrolled->host_id);
    config.credential = std::move(enrolled->credential);
    config.tenant_id = invitation.tenant_id;
    config.client_id = invitation.client_id;
    config.issuer = invitation.issuer_key;
    config.private_key = private_key_text(keys->private_key);
    config.public_key = keys->public_key;
    config.pellwin = invitation.pellwin;
    if (invitation.pellwin) config.code_expires_at = session::unix_now(*services.clock) + kPellwinCodeLifetime;

    if (!invitation.pellwin) {
        auto stored = co_await async::run_blocking(services.blocking, [&] { return store_host(services, config); });
        if (!stored) co_return fail(std::move(stored.error()));
    }
    const json::Value* code = reply->find("code");
    json::Value answer = json::Object{{"hostId", config.host_id},
                                      {"code", code != nullptr ? *code : json::Value(nullptr)},
                                      {"pellwin", invitation.pellwin}};
    start_host(services, std::move(config));
    co_return answer;
}

}  // namespace velmora::desktop::pellwin
