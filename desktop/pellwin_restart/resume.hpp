#pragma once
// Resuming a run-once support session after the program restarted the PC: the saved
// connection details checked against the restart marker and this build, the server asked to
// resume the session under the same Host identity, and the fresh support code it answers.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/runtime/api_proxy.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/json/value.hpp"
#include "engine/security/host_config.hpp"
#include "engine/trust/server_config.hpp"
#include "desktop/pellwin_restart/restart.hpp"

namespace velmora::pellwin_restart {

inline constexpr std::string_view kReconnecting = "Your technician is reconnecting after the restart.";

struct ResumeRequest {
    std::string url;
    std::string body;  // JSON text
};

// POST <server without its trailing "/"s>/v1/remote/pellwin/<host id as one segment>/resume
// with {"sessionId"}.
ResumeRequest resume_request(std::string_view server, std::string_view host_id, std::string_view session_id);

// Exactly nine ASCII digits.
bool is_support_code(std::string_view text);

// The whole-number form of a code's expiry: an unsigned integer without sign, fraction or
// exponent that fits in 64 bits.
std::optional<std::uint64_t> code_expiry(const json::Value* value);

struct SupportCode {
    std::string code;
    std::uint64_t expires_at = 0;
};

// Asks the server to resume `session_id` as the saved Host: its new code and expiry.
Result<SupportCode> resume_session(const desktop::runtime::ApiTransport& api, const security::HostConfig& saved,
                                   std::string_view session_id, std::uint64_t now);

// The attempt: the saved details read and matched with the marker and `built_in` (server,
// tenant, client and issuer key), then resumed. The configuration to start the Host with, its
// code expiry set from the reply, and the answer for the page.
struct Resumed {
    security::HostConfig config;
    json::Value answer;
};
Result<Resumed> resume_attempt(const desktop::runtime::ApiTransport& api, const RelaunchMarker& marker,
                               std::span<const std::uint8_t> saved, const trust::ServerConfig& built_in,
                               std::uint64_t now);

}  // namespace velmora::pellwin_restart
