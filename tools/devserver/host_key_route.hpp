#pragma once
// The Host's keys on its one account record.
//
// How a development Host makes itself reachable: it tells the server the Noise key its
// sessions are granted with (POST /v1/remote/hosts/{host}/session-key {"publicKey"}, with the
// Host's credentials). The key goes onto the Host's account record, where the key query reads
// it, and into every grant made for the Host from then on.
//
// How a Host replaces its key and secret: POST …/key/challenge {} gives a one-time challenge
// and a fresh server key ({"challenge","serverKey","expiresIn"}); POST …/key
// {"publicKey","challenge","proof","credential"} proves both the old and the new key against
// that challenge and answers {"publicKey","credentialRotated"}. A proven rotation changes the
// account record (so the key query and the grants follow it) and, when the server takes the new
// secret, the secret the Host must send from then on.

#include <chrono>
#include <optional>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

inline constexpr std::uint64_t kChallengeLifetime = 300;  // seconds, within the Host's 600

// How the server treats the next rotations (test hooks).
struct KeyRotationScript {
    bool credential_rotated = true;  // whether a proven rotation also takes the new secret
    // When set, the next proven rotation is recorded but answered with this status instead,
    // after `delay` (a lost or held answer).
    std::optional<unsigned> accepted_status;
    std::chrono::milliseconds delay{0};
};

class HostKeyRoute {
public:
    HostKeyRoute(Accounts& accounts, RemoteApi& remote) : accounts_(accounts), remote_(remote) {}
    void add_routes(Router& router);
    //   POST /v1/test/key-rotation {"credentialRotated", "acceptedStatus"?, "delayMs"?}
    void add_test_routes(Router& router);
    void script(KeyRotationScript script);

private:
    asio::awaitable<Response> session_key(const Request& request, const RouteParams& params);
    asio::awaitable<Response> challenge(const Request& request, const RouteParams& params);
    asio::awaitable<Response> rotate(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    Guarded<KeyRotationScript> script_;
};

}  // namespace velmora::devserver
