#include "engine/trust/server_config.hpp"

#include "engine/trust/development_trust.hpp"

#ifndef VELMORA_SERVER_CONFIG_JSON
// The development server's organisation; release builds set their own.
#define VELMORA_SERVER_CONFIG_JSON                                                                                  \
    R"({"server":"https://127.0.0.1:8443","clientId":"00000000000000000000000000000000",)"                         \
    R"("issuerKey":"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",)" \
    R"("tenantId":"development"})"
#endif

namespace velmora::trust {

std::string_view built_in_server_config_text() { return VELMORA_SERVER_CONFIG_JSON; }

Result<ServerConfig> read_server_config(std::string_view text) {
    auto config = json::read<ServerConfig>(text);
    if (!config) return config;
    if (auto override = development_trust()) {
        if (override->server) config->server = *override->server;
        if (override->issuer_key) config->issuer_key = *override->issuer_key;
        if (override->tenant_id) config->tenant_id = *override->tenant_id;
        if (override->client_id) config->client_id = *override->client_id;
    }
    return config;
}

}  // namespace velmora::trust
