#pragma once
// The built-in server configuration: the support server's origin, the client that run-once and
// installer-made Hosts belong to, the issuer key that signs their policies and the tenant. A
// build setting (VELMORA_SERVER_CONFIG_JSON); a development build may put the development
// server's origin and issuer key in its place (development_trust.hpp).

#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::trust {

struct ServerConfig {
    std::string server;
    std::string tenant_id;
    std::string client_id;
    std::string issuer_key;
    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Four required texts; other members are skipped, a member given twice is an error.
constexpr auto json_schema(std::type_identity<ServerConfig>) {
    using json::field;
    return json::record<ServerConfig>("struct InstallerPin", field("server", &ServerConfig::server),
                                      field("tenantId", &ServerConfig::tenant_id),
                                      field("clientId", &ServerConfig::client_id),
                                      field("issuerKey", &ServerConfig::issuer_key));
}

// The configuration's JSON text as the build set it.
std::string_view built_in_server_config_text();
// Reads `text` with the JSON reader's message (and its position) on failure, then puts a
// development build's override in place of the origin and the issuer key.
Result<ServerConfig> read_server_config(std::string_view text);

}  // namespace velmora::trust
