#pragma once
// The Host API client of the development server's Host "host-1" of "tenant-1",
// for the tests of what a command run sends the server.

#include <stdexcept>

#include "host/daemon/api_client.hpp"
#include "support/devserver.hpp"

namespace velmora::commands {

inline daemon::HostApi devserver_host_api(const devserver::DevServer& server) {
    auto built = daemon::build_api_client(std::chrono::seconds(5));
    if (!built) throw std::runtime_error(built.error().chain());
    identity::Config c;
    c.server = server.origin();
    c.tenant_id = "tenant-1";
    c.host_id = "host-1";
    c.credential = SecretBytes(testing::kHostSecret);
    return daemon::HostApi::of(c, std::move(*built));
}

}  // namespace velmora::commands
