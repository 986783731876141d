#pragma once
// Enrolment staging: the Host's setup program hands over an enrolment before
// the service first starts, from an enrolment file or from its own file name,
// and it is checked against the installer pin (the organisation's server
// configuration built into the program) and written, sealed for the machine,
// as rmm-enrollment.dpapi.
//
// The token is a secret: it lives in a wiped buffer and is never logged; the
// setup program's path, which carries it, appears in no message.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"
#include "engine/security/host_config.hpp"
#include "engine/trust/server_config.hpp"
#include "host/embedded/config.hpp"
#include "host/enrollment/enrollment.hpp"
#include "host/state/storage.hpp"

namespace velmora::enrollment {

inline constexpr std::string_view kSetupPrefix = "Velmora-Host-Setup-";
inline constexpr std::size_t kMaxEnrollmentFile = 16384;
inline constexpr std::string_view kMismatch = "Enrollment file does not match this organisation's Host installer";

struct RmmEnrollment {
    SecretBytes token;
    std::string tenant_id;
    std::string client_id;
    std::string issuer_key;
    bool pellwin = false;
    std::optional<std::string> server;
    bool from_installer_name = false;
    friend bool operator==(const RmmEnrollment&, const RmmEnrollment&) = default;
};

constexpr auto json_schema(std::type_identity<RmmEnrollment>) {
    using json::field;
    using R = RmmEnrollment;
    return json::record<R>("struct RmmEnrollment", field<security::SecretTextCodec>("token", &R::token),
                           field("tenantId", &R::tenant_id), field("clientId", &R::client_id),
                           field("issuerKey", &R::issuer_key), field("pellwin", &R::pellwin),
                           field("server", &R::server, json::kDefault),
                           field("fromInstallerName", &R::from_installer_name, json::kDefault));
}

// The built-in server configuration, which an installer's enrolment must match.
using InstallerPin = trust::ServerConfig;

// An embedded Host's server configuration, from its configuration.
InstallerPin embedded_server_config(const embedded::Embedded& embedded);
// The embedded Host's configuration when one is set, else the built-in one (with a development
// build's trust override in place of its origin and issuer key).
Result<InstallerPin> built_in_server_config();
Status check_matches_installer(const RmmEnrollment& enrollment, const InstallerPin& pin);
Result<RmmEnrollment> read_rmm_enrollment(std::string_view text);
// The 64 hexadecimal digits of "Velmora-Host-Setup-<token>[ (n)].exe".
std::optional<SecretBytes> token_from_setup_name(const std::filesystem::path& path);

Status stage_enrollment_file(const std::filesystem::path& path, const state::Services& services);
Status stage_enrollment_from_setup_name(const std::filesystem::path& path, const state::Services& services);

}  // namespace velmora::enrollment

namespace velmora::state {

// Refused while identity.dpapi exists; sealed for the machine.
Status write_rmm_enrollment(const HostStorage& storage, const enrollment::RmmEnrollment& record);
Result<std::optional<enrollment::RmmEnrollment>> read_staged_enrollment(const HostStorage& storage);
Status write_approved_enrollment(const HostStorage& storage, const enrollment::EnrollmentOffer& offer);
Result<std::optional<enrollment::EnrollmentOffer>> read_approved_enrollment(const HostStorage& storage);

}  // namespace velmora::state
