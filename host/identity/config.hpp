#pragma once
// The Host identity record of identity.dpapi (and of identity-legacy.dpapi
// during a switch to TPM sealing), with the small operations on it.
//
// Written compact in field order: `code`, `codeTarget`, `pausedBy`,
// `keyCreatedAt` and `keyRotatedAt` as null when absent, `sealed`, `replaces`
// and `pcPassword` left out. Read as an object (unknown keys skipped, and so
// not carried into the next write) or an array of 14 to 22 elements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/secret.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/json/json.hpp"
#include "engine/pc_password/verifier.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/host_config.hpp"
#include "host/state/state_files.hpp"

namespace velmora::identity {

using state::HostStorage;

struct PausedBy {
    security::WindowsTarget target;
    std::string sid;
    friend bool operator==(const PausedBy&, const PausedBy&) = default;
};

constexpr auto json_schema(std::type_identity<PausedBy>) {
    return json::record<PausedBy>("struct PausedBy", json::field("target", &PausedBy::target),
                                  json::field("sid", &PausedBy::sid));
}

// One one-time request acted on: its key and the Unix time until which it is remembered.
struct Consumed {
    std::string key;
    std::uint64_t until = 0;
    friend bool operator==(const Consumed&, const Consumed&) = default;
};

// A consumed entry is always the pair [key, until].
struct ConsumedCodec {
    static constexpr std::string_view expecting = "a sequence";
    static bool read(json::Parser& p, Consumed& out);
    static void write(json::Writer& w, const Consumed& v);
};

struct ConsumedListCodec {
    static constexpr std::string_view expecting = "a sequence";
    static bool read(json::Parser& p, std::vector<Consumed>& out);
    static void write(json::Writer& w, const std::vector<Consumed>& v);
};

struct Config {
    std::string server;
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    SecretBytes credential;
    std::string issuer;
    SecretBytes private_key;
    std::string public_key;
    bool pending = false;
    std::optional<std::string> code;
    std::uint64_t code_expires = 0;
    std::optional<security::WindowsTarget> code_target;
    std::uint64_t revision = 0;
    std::vector<Consumed> consumed;
    std::uint64_t grant_watermark = 0;
    bool locally_paused = false;
    std::optional<PausedBy> paused_by;
    std::optional<Sealed> sealed;
    std::optional<std::uint64_t> key_created_at;
    std::optional<std::uint64_t> key_rotated_at;
    std::optional<std::string> replaces;
    std::optional<pc_password::Verifier> pc_password;
    friend bool operator==(const Config&, const Config&) = default;
};

constexpr auto json_schema(std::type_identity<Config>) {
    using json::field;
    using json::kDefault;
    using json::kOmitEmpty;
    using security::SecretTextCodec;
    return json::record<Config>(
        "struct Config", field("server", &Config::server), field("tenantId", &Config::tenant_id),
        field("clientId", &Config::client_id), field("hostId", &Config::host_id),
        field<SecretTextCodec>("credential", &Config::credential), field("issuer", &Config::issuer),
        field<SecretTextCodec>("privateKey", &Config::private_key), field("publicKey", &Config::public_key),
        field("pending", &Config::pending), field("code", &Config::code),
        field("codeExpires", &Config::code_expires), field("codeTarget", &Config::code_target),
        field("revision", &Config::revision), field<ConsumedListCodec>("consumed", &Config::consumed),
        field("grantWatermark", &Config::grant_watermark, kDefault),
        field("locallyPaused", &Config::locally_paused, kDefault),
        field("pausedBy", &Config::paused_by, kDefault),
        field("sealed", &Config::sealed, kDefault | kOmitEmpty),
        field("keyCreatedAt", &Config::key_created_at, kDefault),
        field("keyRotatedAt", &Config::key_rotated_at, kDefault),
        field("replaces", &Config::replaces, kDefault | kOmitEmpty),
        field("pcPassword", &Config::pc_password, kDefault | kOmitEmpty));
}

Config clone_config(const Config& record);
Secrets secrets_of(const Config& record);
void apply_secrets(Config& record, const Secrets& secrets);
void replace_sealed(Config& record, Sealed sealed);

}  // namespace velmora::identity

namespace velmora::state {

Result<identity::Config> parse_config(std::string_view text);
// The record's JSON in a buffer reserved past the size limit (no copies by growth).
void serialize_config(json::Writer& w, const identity::Config& record);
Status write_identity_file(const HostStorage& storage, std::string_view name, const identity::Config& record);
Status write_identity(const HostStorage& storage, const identity::Config& record);
Result<std::optional<identity::Config>> read_identity_file(const HostStorage& storage, std::string_view name);

}  // namespace velmora::state
