#pragma once
// The Host policy of the fuzz targets' fixed identity: tenant "t", client
// "c", Host "h", revision 1, every permission.

#include <cstdint>
#include <string>

#include "engine/security/policy.hpp"

namespace velmora::fuzzing {

inline security::Policy host_policy(std::string mode, bool stopped, std::uint64_t expires_at) {
    security::Policy p;
    p.version = 1;
    p.tenant_id = "t";
    p.client_id = "c";
    p.host_id = "h";
    p.mode = std::move(mode);
    p.permissions = 0x1FF;
    p.revision = 1;
    p.stopped = stopped;
    p.expires_at = expires_at;
    return p;
}

}  // namespace velmora::fuzzing
