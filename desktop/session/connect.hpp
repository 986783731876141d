#pragma once
// The checks and the redeem that come before a Viewer session exists: the grant opened with
// the issuer's key and matched against this Viewer, the ticket redeemed at the server, and the
// server and access token the session's task will use. Nothing is registered here; a failure
// leaves nothing behind but, after the redeem was sent, what the server saw.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "desktop/runtime/api_proxy.hpp"
#include "engine/core/blocking.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/security/grant.hpp"
#include "engine/transport/keys.hpp"

namespace velmora::desktop::runtime {

inline constexpr std::string_view kUpdateInProgress = "An update is in progress";
inline constexpr std::string_view kGrantMismatch = "Grant does not match this viewer or has expired";
inline constexpr std::string_view kInvalidSessionId = "The grant's session id is not valid";

struct ConnectRequest {
    std::string grant;   // the signed envelope
    std::string issuer;  // the issuer's public key
    std::string ticket;
};

// What the session's task starts from.
struct PreparedConnection {
    security::Grant grant;
    std::string server;
    SecretBytes token;  // the session's own token, else the sign-in token, else empty
    transport::StaticKeyPair key;
};

// Checks the grant against this Viewer at the Unix second `now`, redeems the ticket (on
// `blocking`, through `api`) and chooses the token. `update_lock` is held shared throughout.
boost::asio::awaitable<Result<PreparedConnection>> prepare_connection(Runtime& rt,
                                                                      const async::BlockingPool& blocking,
                                                                      const ApiTransport& api,
                                                                      ConnectRequest request, std::uint64_t now);

}  // namespace velmora::desktop::runtime
