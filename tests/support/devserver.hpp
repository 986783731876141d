#pragma once
// The development server in-process, on a thread of its own, with the run's
// test CA and one Viewer and one Host account. Only for test programs that
// link velmora_devserver.

#include <memory>
#include <stdexcept>
#include <string>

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

inline devserver::Options with_hooks(devserver::Options options = {}) {
    options.test_hooks = true;
    return options;
}

}  // namespace velmora::testing
