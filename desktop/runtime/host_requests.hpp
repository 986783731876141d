#pragma once
// Server calls beside the technician's proxy: the in-process Host's own POSTs,
// the download address of a file name, and ending a Viewer session on the server.

#include <string>
#include <string_view>

#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/core/secret.hpp"

namespace velmora::desktop::runtime {

struct HostConfig {
    std::string server;
    std::string tenant_id;
    std::string host_id;
    SecretBytes credential;
};

// "Invalid header value for <name>" when a header's value would break the request.
Status check_header_values(const ApiRequest& request);

// POSTs `body` to the server's `path` with the Host's headers only. The server is checked as an
// origin first, so the Host's secret never goes anywhere but to an HTTPS origin.
std::expected<json::Value, retry::HostPostError> host_post(const HostConfig& config, const ApiTransport& transport,
                                                           std::string_view path, const json::Value& body);

// "<server origin>/downloads/<name>" for a name of 1 to 128 letters, digits, spaces, "-", "." and
// "_" without ".."; "Unknown download" otherwise.
Result<std::string> download_url(std::string_view server, std::string_view name);

// Tells the server the session is over and forgets its access token, whatever the answer.
void end_server_session(Runtime& rt, const ApiTransport& transport, const std::string& session_id);

// Whether `url` is the server's own step-up link: same origin, path "/step-up", exactly one
// query parameter "code" with a value, no user, password or fragment.
bool is_step_up_link(std::string_view server, std::string_view url);

}  // namespace velmora::desktop::runtime
