/*
 * Sends the Host's own POSTs, ends sessions on the server, and builds or checks links on the
 * server's origin. host_post works from its HostConfig alone and leaves the verdict on a reply to
 * the retry classification, while end_server_session goes through call_api and changes the tokens
 * in Runtime.
 */
#include "desktop/runtime/host_requests.hpp"

#include <boost/url.hpp>

#include "engine/transport/origin.hpp"
#include "engine/transport/path_segment.hpp"

namespace velmora::desktop::runtime {

// A line break inside a value would end its header line and start another, as the values are
// written to the wire unchanged. The error names the header but not its value, which may be the
// secret.
Status check_header_values(const ApiRequest& request) {
    for (const auto& [name, value] : request.headers) {
        for (char c : value) {
            if (c == '\r' || c == '\n' || c == '\0') return fail("Invalid header value for " + name);
        }
    }
    return {};
}

// Failures found before anything is sent are reported as Transient too, so the caller sees one
// kind of error for them and need not tell them apart.
std::expected<json::Value, retry::HostPostError> host_post(const HostConfig& config, const ApiTransport& transport,
                                                           std::string_view path, const json::Value& body) {
    using retry::HostPostError;
    using retry::Transient;
    // The configured server was checked at enrolment; it is checked again before the secret goes out.
    auto origin = transport::parse_server_origin(config.server);
    if (!origin) return std::unexpected(HostPostError(Transient{origin.error()}));
    if (!path.starts_with('/')) return std::unexpected(HostPostError(Transient{Error("Invalid Host request path")}));
    ApiRequest request;
    request.method = "POST";
    request.target = std::string(path);
    request.url = origin->origin() + request.target;
    request.headers.emplace_back("X-Tenant-Id", config.tenant_id);
    request.headers.emplace_back("X-Host-Secret", std::string(config.credential.view()));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::to_text(body);
    if (auto checked = check_header_values(request); !checked) return std::unexpected(HostPostError(Transient{checked.error()}));
    auto sent = transport(request);
    for (auto& [name, value] : request.headers) secure_wipe(value.data(), value.size());
    // A transport failure is passed on as an error, so replies and lost connections are classified
    // in one place.
    Result<retry::HostReply> reply = sent ? Result<retry::HostReply>(retry::HostReply{
                                                static_cast<std::uint16_t>(sent->status), sent->retry_after, sent->body})
                                          : Result<retry::HostReply>(std::unexpected(sent.error()));
    return retry::classify_host_reply(reply);
}

// Only the listed characters pass, so the space is the only one that needs escaping: "My App.zip"
// ends in "/downloads/My%20App.zip".
Result<std::string> download_url(std::string_view server, std::string_view name) {
    if (name.empty() || name.size() > 128 || name.find("..") != std::string_view::npos) return fail("Unknown download");
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return fail("Unknown download");
    }
    auto origin = transport::parse_server_origin(server);
    if (!origin) return fail(origin.error());
    std::string segment;
    for (char c : name) {
        if (c == ' ') segment += "%20";
        else segment.push_back(c);
    }
    // A "." segment names the folder itself, as appending segments drops it.
    if (segment == ".") return origin->origin() + "/downloads/";
    return origin->origin() + "/downloads/" + segment;
}

// The result of the call is ignored, so the local token goes even when the server cannot be
// reached. The call must come first: it looks up that token to authorise itself, and takes the
// same lock.
void end_server_session(Runtime& rt, const ApiTransport& transport, const std::string& session_id) {
    // The session id is the server's: it reaches the path only as one segment.
    if (auto segment = transport::path_segment(session_id))
        (void)call_api(rt, transport, "POST", "/v1/remote/sessions/" + *segment + "/end", json::Value(json::Object{}));
    auto tokens = rt.session_tokens.lock();
    if (auto it = tokens->find(session_id); it != tokens->end()) {
        it->second.wipe();
        tokens->erase(it);
    }
}

// Accepts only the path "/step-up" on the server's own origin with a single, non-empty "code"
// parameter. "?code=abc" passes; "?code=" and "?code=abc&x=1" do not.
bool is_step_up_link(std::string_view server, std::string_view url) {
    auto origin = transport::parse_server_origin(server);
    if (!origin) return false;
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->has_userinfo() || parsed->has_fragment() || parsed->encoded_path() != "/step-up") return false;
    auto link_origin = transport::parse_server_origin(std::string(parsed->scheme()) + "://" +
                                                      std::string(parsed->encoded_host_and_port()));
    if (!link_origin || link_origin->origin() != origin->origin()) return false;
    const auto params = parsed->params();
    if (params.size() != 1) return false;
    const auto code = *params.begin();
    return code.key == "code" && code.has_value && !code.value.empty();
}

}  // namespace velmora::desktop::runtime
