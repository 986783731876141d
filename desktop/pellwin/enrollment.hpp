#pragma once
// Enrolling this PC as a Host of an organisation from an invitation: a fresh key pair, the
// server's enrolment, the checks that the server that answered is the one the invitation
// names, the sealed configuration on disk (for a `host` enrolment; a run-once one keeps it in
// memory only) and the Host started.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <type_traits>

#include "desktop/pellwin/in_process_host.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::string_view kEnrollPath = "/v1/remote/enroll";
inline constexpr std::uint64_t kPellwinCodeLifetime = 1800;

// What the page hands over: an object, or an array of the five values in this order.
struct Invitation {
    SecretBytes token;
    std::string tenant_id;
    std::string client_id;
    std::string issuer_key;
    bool pellwin = false;
};

constexpr auto json_schema(std::type_identity<Invitation>) {
    using json::field;
    return json::record<Invitation>("struct Invitation", field<security::SecretTextCodec>("token", &Invitation::token),
                                    field("tenantId", &Invitation::tenant_id),
                                    field("clientId", &Invitation::client_id),
                                    field("issuerKey", &Invitation::issuer_key), field("pellwin", &Invitation::pellwin));
}

Result<Invitation> read_invitation(std::string_view text);

// What an enrolment answer gives the Host, once it names the invitation's signing key and
// carries a policy that key signed for the invitation's tenant, client and the answer's Host.
struct EnrolledHost {
    std::string host_id;
    SecretBytes credential;
};
Result<EnrolledHost> read_enrollment_reply(const json::Value& reply, const Invitation& invitation);

// {"hostId", "code" (as the server sent it, null without one), "pellwin"}, or the failure's text.
boost::asio::awaitable<Result<json::Value>> enroll_host(HostServices& services, Invitation invitation);

// Writes `bytes` beside `path`, flushes them and renames them over it, so a crash or a full disk
// leaves the old file whole.
Status replace_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace velmora::desktop::pellwin
