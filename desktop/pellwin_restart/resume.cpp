/*
 * Turns a saved Host configuration and a restart marker into a running session's new support code.
 * resume_attempt does the local matching first, then resume_session makes one POST built by
 * resume_request and checks the reply field by field. Failures come back as errors whose text can
 * be shown to the person, with the cause attached where there is one. The new expiry ends up in
 * both the configuration and the page's answer.
 */
#include "desktop/pellwin_restart/resume.hpp"

#include "desktop/runtime/host_requests.hpp"
#include "engine/json/json.hpp"
#include "engine/session/access.hpp"
#include "engine/transport/path_segment.hpp"

namespace velmora::pellwin_restart {

using desktop::runtime::ApiReply;
using desktop::runtime::ApiRequest;

// All trailing slashes go, so a server saved with one or two at its end gives the same address as
// one saved with none. The session id goes through the JSON writer, which escapes it.
ResumeRequest resume_request(std::string_view server, std::string_view host_id, std::string_view session_id) {
    while (server.ends_with('/')) server.remove_suffix(1);
    // Only an empty id has no segment; it then names no Host, and the server says so.
    const std::string segment = transport::path_segment(host_id).value_or(std::string());
    return ResumeRequest{std::string(server) + "/v1/remote/pellwin/" + segment + "/resume",
                         json::to_text(json::Value(json::Object{{"sessionId", std::string(session_id)}}))};
}

bool is_support_code(std::string_view text) {
    if (text.size() != 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint64_t> code_expiry(const json::Value* value) {
    // A missing member arrives as a null pointer, so the result of find can be passed straight in.
    if (value == nullptr) return std::nullopt;
    const json::Number* n = value->as_number();
    if (n == nullptr || n->kind != json::Number::Kind::Unsigned) return std::nullopt;
    return n->u;
}

Result<SupportCode> resume_session(const desktop::runtime::ApiTransport& api, const security::HostConfig& saved,
                                   std::string_view session_id, std::uint64_t now) {
    ResumeRequest made = resume_request(saved.server, saved.host_id, session_id);
    ApiRequest request;
    request.method = "POST";
    request.url = made.url;
    const std::size_t path_at = made.url.find("/v1/remote/pellwin/");
    // Cut out of the finished address, so the encoded host id is the same in both.
    request.target = made.url.substr(path_at);
    request.headers.emplace_back("X-Tenant-Id", saved.tenant_id);
    request.headers.emplace_back("X-Host-Secret", std::string(saved.credential.view()));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(made.body);
    auto checked = desktop::runtime::check_header_values(request);
    // A header that fails the check becomes the reply's error without a request being sent, and
    // both cases then pass through the wipe below.
    Result<ApiReply> reply = checked ? api(request) : Result<ApiReply>(fail(std::move(checked.error())));
    // The headers hold the Host's secret, so they are wiped before the first return. Capacity
    // rather than size also covers bytes left behind the end of a string.
    for (auto& [name, value] : request.headers) secure_wipe(value.data(), value.capacity());
    if (!reply) return fail("Could not reach the support server to resume", std::move(reply.error()));
    // Parsed before the status is looked at, because a refusal may carry a message of its own. A
    // body that is not JSON matters for a 2xx status alone; a 500 with an HTML page still gives
    // the refusal with the default text.
    auto body = json::read<json::Value>(reply->body);
    if (reply->status < 200 || reply->status > 299) {
        std::string message = "Please get a new support code instead.";
        if (body && body->is_object())
            if (const json::Value* m = body->find("message"); m != nullptr && m->is_string()) message = *m->as_string();
        return fail("The support server would not resume this session (" + std::to_string(reply->status) + "). " +
                    message);
    }
    if (!body) return fail("The resume reply could not be read", std::move(body.error()));
    const json::Value* code = body->is_object() ? body->find("code") : nullptr;
    if (code == nullptr || !code->is_string()) return fail("Missing support code");
    if (!is_support_code(*code->as_string())) return fail("Invalid support code");
    const auto expires_at = code_expiry(body->is_object() ? body->find("expiresAt") : nullptr);
    if (!expires_at) return fail("Missing code expiry");
    // A well-formed expiry must still pass the session's own test against now before the code is
    // handed on.
    if (auto clock = session::support_code_expiry_error(*expires_at, now); !clock) return fail(std::move(clock.error()));
    return SupportCode{*code->as_string(), *expires_at};
}

Result<Resumed> resume_attempt(const desktop::runtime::ApiTransport& api, const RelaunchMarker& marker,
                               std::span<const std::uint8_t> saved, const trust::ServerConfig& built_in,
                               std::uint64_t now) {
    auto config = security::deserialize_host_config(saved);
    if (!config) return fail("Saved connection details could not be read", std::move(config.error()));
    // The marker and the details are separate files, so they are matched by host id; a pair from
    // different restarts of different Hosts stops here, before anything is sent.
    if (config->host_id != marker.host_id) return fail("Saved connection details do not match the restart marker");
    // The issuer key too: details saved under another server key would have the Host trust it.
    if (config->tenant_id != built_in.tenant_id || config->client_id != built_in.client_id ||
        config->server != built_in.server || config->issuer != built_in.issuer_key)
        return fail("Saved connection details do not match this build");
    auto code = resume_session(api, *config, marker.session_id, now);
    if (!code) return fail(std::move(code.error()));
    // Replaces the expiry saved before the restart, which belonged to the old code.
    config->code_expires_at = code->expires_at;
    // Built before the return moves the configuration away, since it still reads host_id from it.
    json::Value answer = json::Object{{"hostId", config->host_id}, {"code", code->code},         {"pellwin", true},
                                      {"expiresAt", code->expires_at}, {"reconnect", true}, {"message", std::string(kReconnecting)}};
    return Resumed{std::move(*config), std::move(answer)};
}

}  // namespace velmora::pellwin_restart
