#pragma once
// The desktop program's Host identity and server settings ("host.dpapi"): kept
// only sealed, since it holds the Host's private key and credential.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"

namespace velmora::security {

// A JSON string held in a wiped buffer (the parser's scratch copy, sized once, is wiped too).
struct SecretTextCodec {
    static constexpr std::string_view expecting = "a string";
    static bool read(json::Parser& p, SecretBytes& out);
    static void write(json::Writer& w, const SecretBytes& v);
};

struct HostConfig {
    std::string server;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    SecretBytes credential;
    std::string issuer;
    SecretBytes private_key;
    std::string public_key;
    bool pellwin = false;
    std::optional<std::uint64_t> code_expires_at;

    friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

constexpr auto json_schema(std::type_identity<HostConfig>) {
    using json::field;
    return json::record<HostConfig>(
        "struct HostConfig", field("server", &HostConfig::server), field("tenantId", &HostConfig::tenant_id),
        field("clientId", &HostConfig::client_id), field("hostId", &HostConfig::host_id),
        field<SecretTextCodec>("credential", &HostConfig::credential), field("issuer", &HostConfig::issuer),
        field<SecretTextCodec>("privateKey", &HostConfig::private_key),
        field("publicKey", &HostConfig::public_key), field("pellwin", &HostConfig::pellwin),
        field("codeExpiresAt", &HostConfig::code_expires_at));
}

// Compact JSON in member order; `codeExpiresAt` is written as null when absent.
Result<SecretBytes> serialize_host_config(const HostConfig& config);
// Reads one document holding one record; fails with the JSON reader's message.
Result<HostConfig> deserialize_host_config(std::span<const std::uint8_t> json);

}  // namespace velmora::security
