#pragma once
// The parts of opening a launch link that stand on their own: the redeem
// request's body, the reading of the server's answer, the texts shown when a
// launch cannot be opened, the cross-organisation decision, and the launch
// object the front-end receives.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/launch/links.hpp"
#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::launch {

inline constexpr std::string_view kLaunchNotUnderstood = "The server's answer to the launch link was not understood";
inline constexpr std::string_view kRedeemPath = "/v1/remote/launches/redeem";

// What a redeemed launch brings: what the connection needs, the session's token, and the
// members the front-end shows (null when absent).
struct RedeemedLaunch {
    std::string session_id;
    std::string grant;
    std::string issuer_key;
    std::string ticket;
    SecretBytes token;
    json::Value host_id, reason, permissions, name, technician;
};

// {"reference","tenantId","viewerKey"}.
json::Value redeem_request_body(const LaunchLink& link, std::string_view viewer_key);

// The answer read, or kLaunchNotUnderstood; nothing of it is kept when it fails.
Result<RedeemedLaunch> read_launch_redeem(const json::Value& answer);

// "This link is for …" when the link names another server than the Viewer's.
std::optional<std::string> other_server_text(std::string_view link_server, std::string_view viewer_server);

// A failed redeem as shown: the server's message of an "API_ERROR:<status>:<message>" text,
// any other text as it is.
std::string redeem_error_text(std::string_view error);

// Whether the front-end must ask first: it knows no tenant, or works in one (possibly "") that is
// not the link's.
bool needs_confirmation(const std::optional<std::string>& front_end_tenant, std::string_view link_tenant);

// {"confirm","hostId","id","name","permissions","reason","technician","tenant"}.
json::Value launch_object(const RedeemedLaunch& launch, std::string_view tenant, bool confirm);

}  // namespace velmora::desktop::launch
