#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The session tests' Host: the development Host's session runner with the test
// account's secret, and grants signed by the server's issuer and opened and
// verified as a Host does before it starts.

#include <chrono>
#include <string>

#include "engine/grants/replay_guard.hpp"
#include "engine/security/envelope.hpp"
#include "engine/security/verify.hpp"
#include "support/devserver.hpp"
#include "tools/devhost/session_host.hpp"

namespace velmora::testing {

namespace asio = boost::asio;

// A grant for `session` from the server's issuer, through the Host's own checks.
inline Result<security::Grant> signed_grant(const devserver::DevServer& server, const std::string& session,
                                            const std::string& viewer_key, const std::string& host_key,
                                            std::uint32_t permissions, bool direct = false) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    security::Grant g;
    g.version = security::kProtocolVersion;
    g.tenant_id = std::string(kTenantId);
    g.client_id = "client-1";
    g.host_id = std::string(kHostId);
    g.session_id = session;
    g.technician_id = "tech-1";
    g.technician_name = "Ann Example";
    g.viewer_key = viewer_key;
    g.host_key = host_key;
    g.permissions = permissions;
    g.issued_at = now;
    g.expires_at = now + 120;
    g.policy_version = 7;
    g.reason = "Printer problem";
    g.direct = direct;
    auto payload = json::to_text(g);
    auto envelope = server.signer().envelope(payload);
    if (!envelope) return std::unexpected(envelope.error());
    auto opened = security::open_signed_grant(*envelope, server.signer().issuer_key());
    if (!opened) return opened;
    security::Policy policy{1, g.tenant_id, g.client_id, g.host_id, 0x1FF, std::string(security::kModeUnattended),
                            false, 7, now + 600};
    grants::ReplayGuard guard(g.tenant_id, g.host_id, g.client_id, host_key);
    auto verified = security::verify_grant(guard, *opened, policy, now);
    if (!verified) return std::unexpected(verified.error());
    return opened;
}

// The development Host's session runner, on the test Host account unless told otherwise.
class HostOnThread : public devhost::SessionHost {
public:
    using Setup = devhost::SessionHost::Setup;
    explicit HostOnThread(Setup setup) : SessionHost(with_account(std::move(setup))) {}

private:
    static Setup with_account(Setup setup) {
        if (setup.host_secret.empty()) setup.host_secret = SecretBytes(kHostSecret);
        return setup;
    }
};

}  // namespace velmora::testing
