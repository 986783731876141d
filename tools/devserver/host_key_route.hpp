#pragma once
// How a development Host makes itself reachable: it tells the server the Noise key its
// sessions are granted with (POST /v1/remote/hosts/{host}/session-key {"publicKey"}, with the
// Host's credentials). The key goes onto the Host's one account record, where the key query
// reads it, and into every grant made for the Host from then on. An installed Host's key comes
// with its registration instead, which this server does not serve.

#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

class HostKeyRoute {
public:
    HostKeyRoute(Accounts& accounts, RemoteApi& remote) : accounts_(accounts), remote_(remote) {}
    void add_routes(Router& router);

private:
    asio::awaitable<Response> session_key(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
};

}  // namespace velmora::devserver
