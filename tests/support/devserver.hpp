#pragma once
// The development server in-process, on a thread of its own, with the run's
// test CA and one Viewer and one Host account. Only for test programs that
// link velmora_devserver.

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/transport/environment.hpp"
#include "engine/transport/relay.hpp"
#include "support/test_ca.hpp"
#include "tools/devserver/dev_server.hpp"

namespace velmora::testing {

inline constexpr std::string_view kViewerUser = "technician";
inline constexpr std::string_view kViewerToken = "viewer-token-0123456789";
inline constexpr std::string_view kTenantId = "tenant-1";
inline constexpr std::string_view kHostId = "host-1";
inline constexpr std::string_view kHostSecret = "host-secret-0123456789";

inline transport::Headers viewer_headers(std::string_view token = kViewerToken) {
    transport::Headers headers;
    headers.push_back({"authorization", SecretBytes("Bearer " + std::string(token))});
    return headers;
}

inline transport::Headers host_headers(std::string_view secret = kHostSecret) {
    transport::Headers headers;
    headers.push_back({"x-tenant-id", SecretBytes(kTenantId)});
    headers.push_back({"x-host-id", SecretBytes(kHostId)});
    headers.push_back({"x-host-secret", SecretBytes(secret)});
    return headers;
}

// Started with test hooks unless `options` says otherwise; `listen` is kept.
inline std::unique_ptr<devserver::DevServer> start_devserver(devserver::Options options = {}) {
    const TestCa& ca = test_ca();
    options.certificate = ca.server_certificate;
    options.private_key = ca.server_key;
    auto server = devserver::DevServer::create(std::move(options));
    if (!server) throw std::runtime_error("cannot start the development server: " + server.error().chain());
    (*server)->accounts().add_viewer(std::string(kViewerUser), SecretBytes(kViewerToken));
    (*server)->accounts().add_host(std::string(kTenantId), std::string(kHostId), SecretBytes(kHostSecret));
    (*server)->start();
    return std::move(*server);
}

// The server under the name its certificate carries, for sessions whose
// server must not be a loopback address (the direct path refuses a loopback
// server's candidates): its origin, and a resolver that maps the name to the
// server's address (empty for any other name).
inline constexpr std::string_view kServerName = "velmora.test";
inline std::string named_origin(const devserver::DevServer& server) {
    return "https://" + std::string(kServerName) + ":" + std::to_string(server.endpoint().port());
}
inline boost::asio::awaitable<Result<transport::Addresses>> resolve_server_name(boost::asio::ip::address address, std::string host) {
    if (host != kServerName) co_return fail(std::string(transport::kNoAddress));
    co_return transport::Addresses{address};
}
inline transport::Resolver named_resolver(const devserver::DevServer& server) {
    return [address = server.endpoint().address()](std::string host) {
        return resolve_server_name(address, std::move(host));
    };
}

inline devserver::Options with_hooks(devserver::Options options = {}) {
    options.test_hooks = true;
    return options;
}

}  // namespace velmora::testing
