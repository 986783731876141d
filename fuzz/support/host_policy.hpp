#pragma once
// The Host policy of the fuzz targets' fixed identity: tenant "t", client
// "c", Host "h", revision 1, every permission, and its envelope as this run's
// issuer signs it; and that identity, whose own key text is "k".

#include <cstdint>
#include <string>

#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"
#include "fuzz/support/run_issuer.hpp"
#include "host/signed/identity_fields.hpp"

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

inline std::string signed_host_policy(std::string mode, bool stopped, std::uint64_t expires_at) {
    return run_issuer().envelope(json::to_text(host_policy(std::move(mode), stopped, expires_at)));
}

inline signed_requests::IdentityFields host_identity(std::string issuer, bool pending) {
    signed_requests::IdentityFields id;
    id.tenant_id = "t";
    id.client_id = "c";
    id.host_id = "h";
    id.public_key = "k";
    id.issuer = std::move(issuer);
    id.pending = pending;
    return id;
}

}  // namespace velmora::fuzzing
