#pragma once
// The one development override of trusted keys and origins: the file
// development-trust.json in the system configuration root, which a
// development build (configured with VELMORA_DEVELOPMENT) reads to trust the
// development server's origin, its per-run issuer key and the organisation it
// registers run-once Hosts under (tenant and client) in place of the built-in
// server configuration's, and to add its release-signing key and release origin. The file counts only when it is a regular file owned by the
// expected owner (root) and writable by nobody else; otherwise it is ignored
// with a logged line. A build without the option has no reader: the calls
// below then answer none without looking, so no file changes what it trusts.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::trust {

inline constexpr std::string_view kDevelopmentTrustFile = "development-trust.json";
inline constexpr std::size_t kMaxDevelopmentTrust = 65536;

struct DevelopmentTrust {
    std::optional<std::string> server;      // the server origin in place of the built-in one
    std::optional<std::string> issuer_key;  // base64 DER SPKI in place of the built-in issuer key
    std::optional<std::string> release_key;
    std::optional<std::string> release_origin;
    std::optional<std::string> tenant_id;  // the tenant in place of the built-in one
    std::optional<std::string> client_id;  // the client in place of the built-in one
    friend bool operator==(const DevelopmentTrust&, const DevelopmentTrust&) = default;
};

constexpr auto json_schema(std::type_identity<DevelopmentTrust>) {
    using json::field;
    using json::kDefault;
    using json::kOmitEmpty;
    using T = DevelopmentTrust;
    return json::strict_record<T>("struct DevelopmentTrust", field("server", &T::server, kDefault | kOmitEmpty),
                                  field("issuerKey", &T::issuer_key, kDefault | kOmitEmpty),
                                  field("releaseKey", &T::release_key, kDefault | kOmitEmpty),
                                  field("releaseOrigin", &T::release_origin, kDefault | kOmitEmpty),
                                  field("tenantId", &T::tenant_id, kDefault | kOmitEmpty),
                                  field("clientId", &T::client_id, kDefault | kOmitEmpty));
}

// Whether this build reads the override at all.
bool development_trust_compiled() noexcept;

using TrustLog = std::function<void(std::string_view line)>;
// The override in `folder`, when the build reads it, the file exists, is owned by `owner`, is
// writable by nobody else and holds a valid record; none otherwise (a file that is there but
// refused is logged).
std::optional<DevelopmentTrust> read_development_trust(const std::filesystem::path& folder, uid_t owner,
                                                       const TrustLog& log);
// The override of this machine: the system configuration root, owned by root, refusals logged
// on standard error.
std::optional<DevelopmentTrust> development_trust();

// Writes the file (mode 0644, replacing one there) for the development server's start and tests.
Status write_development_trust(const std::filesystem::path& folder, const DevelopmentTrust& trust);

}  // namespace velmora::trust
