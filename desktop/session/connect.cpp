#include "desktop/session/connect.hpp"

#include "desktop/windows/routing.hpp"
#include "engine/security/envelope.hpp"
#include "engine/transport/path_segment.hpp"

namespace velmora::desktop::runtime {

boost::asio::awaitable<Result<PreparedConnection>> prepare_connection(Runtime& rt,
                                                                      const async::BlockingPool& blocking,
                                                                      const ApiTransport& api,
                                                                      ConnectRequest request, std::uint64_t now) {
    // Released on every way out, the abandoned connect's included.
    auto hold = rt.update_lock.try_read();
    if (!hold) co_return fail(std::string(kUpdateInProgress));

    auto grant = security::open_signed_grant(request.grant, request.issuer);
    if (!grant) co_return std::unexpected(grant.error());
    // The id goes into request paths, window labels and map keys: only the server's form is taken.
    if (!chat::is_session_id(grant->session_id)) co_return fail(std::string(kInvalidSessionId));

    auto key = rt.viewer_key();
    if (!key) co_return std::unexpected(key.error());
    auto own = rt.viewer_public_key();
    if (!own) co_return std::unexpected(own.error());
    // Byte for byte: another spelling of the same key is another key here. Everything else of
    // the grant is the Host's to check.
    if (grant->viewer_key != *own || !(now < grant->expires_at)) co_return fail(std::string(kGrantMismatch));

    auto segment = transport::path_segment(grant->session_id);
    if (!segment) co_return fail(segment.error());
    const std::string path = "/v1/remote/sessions/" + *segment + "/redeem";
    json::Value body = json::Object{{"ticket", std::move(request.ticket)}};
    auto redeem = [&rt, api, path, body = std::move(body)] { return call_api(rt, api, "POST", path, body); };
    // Made apart from the co_await: g++ 12 destroys a temporary argument there twice.
    auto redeeming = async::run_blocking(blocking, std::move(redeem));
    auto redeemed = co_await std::move(redeeming);
    if (!redeemed) co_return std::unexpected(redeemed.error());

    PreparedConnection prepared{std::move(*grant), *rt.server_url.lock(), SecretBytes(), std::move(*key)};
    {
        // The one nesting: the session's tokens, then the sign-in token.
        auto tokens = rt.session_tokens.lock();
        if (auto it = tokens->find(prepared.grant.session_id); it != tokens->end())
            prepared.token = it->second;
        else
            prepared.token = *rt.sign_in_token.lock();
    }
    co_return prepared;
}

}  // namespace velmora::desktop::runtime
