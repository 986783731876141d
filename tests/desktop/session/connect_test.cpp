// The checks before a Viewer session exists, against the development server's own sessions.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include "desktop/session/connect.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/security/envelope.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::desktop::runtime {
namespace {

using testing::kHostId;
using testing::kTenantId;

// Runs `prepare_connection` with a chosen time and a counting transport, so that a test can tell a
// refusal made locally from one that came from the server.
class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server->set_host_noise(std::string(kTenantId), std::string(kHostId),
                                           devserver::HostNoise{std::string(44 - 1, 'A') + "=", "client-1", 7}));
        *rt.server_url.lock() = server->origin();
        *rt.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        // The key goes into the session request, so the server issues its grant for this very
        // Viewer.
        own_key = *rt.viewer_public_key();
    }

    // A session the server made for this Viewer: its grant, issuer key and ticket.
    ConnectRequest session_from_server() {
        json::Value body = json::Object{{"hostId", std::string(kHostId)}, {"viewerKey", own_key}};
        auto answer = call_api(rt, api, "POST", "/v1/remote/sessions", body);
        EXPECT_TRUE(answer) << answer.error().message();
        // The call above uses `api`, which does not count. The reset drops what earlier connects
        // counted, so a test sees only the requests that follow.
        requests = 0;
        return ConnectRequest{*answer->find("session")->find("grant")->as_string(),
                              *answer->find("issuerKey")->as_string(), *answer->find("ticket")->as_string()};
    }
    // Only for a grant that opens under the issuer key in the same request; there is no way to
    // report an error here.
    security::Grant grant_of(const ConnectRequest& r) { return *security::open_signed_grant(r.grant, r.issuer); }
    // The grant's own text with one member changed, signed again by the server's issuer.
    std::string resigned(const ConnectRequest& r, const std::string& key, json::Value value) {
        auto g = grant_of(r);
        json::Value v = *json::from_text<json::Value>(json::to_text(g));
        (*v.as_object())[key] = std::move(value);
        // Signed by the server's own signer, so the signature still fits the issuer key and only
        // the changed member can cause a refusal.
        return *server->signer().envelope(json::to_text(v));
    }

    // The time is passed in, so a test can stand exactly at the expiry without waiting for it. The
    // call returns once the coroutine has finished.
    Result<PreparedConnection> connect(ConnectRequest r, std::uint64_t now) {
        return runner.run(prepare_connection(rt, blocking, counted, std::move(r), now));
    }

    std::unique_ptr<devserver::DevServer> server = testing::start_devserver(testing::with_hooks());
    Runtime rt;
    std::string own_key;
    ApiTransport api = https_transport();
    // Atomic because the connection code gets a thread pool along with `counted`, so the transport
    // may be called from another thread than the test's.
    std::atomic<int> requests{0};
    // Counts before passing the request on, so a request that fails is counted too.
    ApiTransport counted = [this](const ApiRequest& r) {
        ++requests;
        return api(r);
    };
    // Declared before `blocking`, which is made from it; members are initialised in the order they
    // are declared.
    boost::asio::thread_pool pool{1};
    async::BlockingPool blocking = async::blocking_pool(pool);
    testing::Runtime runner;
};

TEST_F(ConnectTest, TheGrantIsGoodUntilTheSecondItExpires) {
    // The last good second is the one before `expires_at`: with an expiry of 1000, a connect at
    // 999 works and one at 1000 is refused.
    auto r = session_from_server();
    const auto expires = grant_of(r).expires_at;
    auto at_expiry = connect(r, expires);
    ASSERT_FALSE(at_expiry);
    EXPECT_EQ(at_expiry.error().message(), kGrantMismatch);
    // The refusal came before the ticket was used, which is why the same session can still connect
    // below.
    EXPECT_EQ(requests, 0);
    auto before = connect(r, expires - 1);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->grant.session_id, grant_of(r).session_id);
    EXPECT_EQ(before->server, server->origin());
    EXPECT_EQ(before->key.public_key, own_key);
    // The only request of a successful connect is the one that redeems the ticket.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(server->accepted("redeem")->size(), 1u);
}

TEST_F(ConnectTest, RefusalsBeforeAnyRequest) {
    auto r = session_from_server();
    // A minute before the expiry, so that the time cannot be the reason for any refusal below.
    const auto now = grant_of(r).expires_at - 60;
    struct Row {
        std::string name;
        ConnectRequest request;
        std::string error;
    };
    // The same key without its padding. It is compared as text, so even this harmless difference
    // is a mismatch.
    std::string unpadded = own_key;
    while (unpadded.ends_with('=')) unpadded.pop_back();
    auto other = devserver::RequestSigner::generate();
    ASSERT_TRUE(other);
    // Keeps the server's issuer key while the grant is signed by another one, so the two do not
    // belong together.
    ConnectRequest foreign = r;
    foreign.grant = *other->envelope(json::to_text(grant_of(r)));
    // Each row spoils one thing. The id with the slash has the full 32 characters, so only the
    // character is wrong; the short one has good characters but just 16 of them. An empty error
    // means that the refusal matters and its text is not checked.
    const Row rows[] = {
        {"unpadded viewer key", {resigned(r, "viewerKey", unpadded), r.issuer, r.ticket}, std::string(kGrantMismatch)},
        {"another viewer's key", {resigned(r, "viewerKey", std::string(43, 'B') + "="), r.issuer, r.ticket},
         std::string(kGrantMismatch)},
        {"session id with a slash", {resigned(r, "sessionId", "0123456789abcdef0123456789abcde/"), r.issuer, r.ticket},
         std::string(kInvalidSessionId)},
        {"short session id", {resigned(r, "sessionId", "0123456789abcdef"), r.issuer, r.ticket},
         std::string(kInvalidSessionId)},
        {"signed by another key", foreign, ""},
    };
    for (const Row& row : rows) {
        auto got = connect(row.request, now);
        ASSERT_FALSE(got) << row.name;
        if (!row.error.empty()) {
            EXPECT_EQ(got.error().message(), row.error) << row.name;
        }
    }
    // Checked after all rows: none of them sent a request, so no ticket was used up.
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(server->accepted("redeem")->empty());
}

TEST_F(ConnectTest, AnUpdateInProgressRefusesAtOnce) {
    auto r = session_from_server();
    // Held exclusively, as a running update would hold it. The connect needs a shared hold and
    // reports the update instead of waiting for it.
    auto update = rt.update_lock.try_write();
    ASSERT_TRUE(update);
    r.grant = "not even an envelope";  // refused before the grant is read
    auto got = connect(r, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kUpdateInProgress);
    update->release();
    // The connect's shared hold was let go: an update can take the lock again.
    EXPECT_TRUE(rt.update_lock.try_write());
}

TEST_F(ConnectTest, AnyRedeemAnswerWillDoAndARefusalIsTheServersText) {
    for (const char* answer : {"null", "{}"}) {
        // Each answer needs a session of its own, because a ticket can be redeemed only once.
        auto r = session_from_server();
        // The first number is how many calls fail with the status. With 0 the 503 is not sent, and
        // the given text is the body of a normal answer.
        ASSERT_TRUE(server->script_route("redeem", devserver::RouteScript{0, 503, std::string(answer)}));
        auto got = connect(r, grant_of(r).expires_at - 1);
        EXPECT_TRUE(got) << answer << ": " << got.error().message();
    }
    auto r = session_from_server();
    ASSERT_TRUE(connect(r, grant_of(r).expires_at - 1));
    // Grant and time are as good as before, so this refusal can only come from the server, and its
    // status is carried in the error text.
    auto again = connect(r, grant_of(r).expires_at - 1);  // one time only
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("API_ERROR:409:")) << again.error().message();
}

TEST_F(ConnectTest, TheSessionsOwnTokenComesFirst) {
    auto r = session_from_server();
    const std::string id = grant_of(r).session_id;
    const std::string session_token = "session-token-0123456789";
    // The server has to know the token for the same user, or it would refuse the redeem request
    // that carries it.
    server->accounts().add_viewer(std::string(testing::kViewerUser), SecretBytes(std::string_view(session_token)));
    // Stored under this session's id while the sign-in token is set as well, so the connect really
    // has to choose between the two.
    rt.session_tokens.lock()->emplace(id, SecretBytes(std::string_view(session_token)));
    auto got = connect(r, grant_of(r).expires_at - 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->token, SecretBytes(std::string_view(session_token)));
    // The server's record holds the SHA-256 digest of the token it received, so the expected token
    // is hashed for the comparison.
    EXPECT_EQ(server->accepted("redeem")->back().bearer_digest, hex::encode(crypto::sha256(session_token)));

    // A new session has another id and no entry in `session_tokens`, so the sign-in token is used
    // instead.
    auto second = session_from_server();
    auto signed_in = connect(second, grant_of(second).expires_at - 1);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(signed_in->token, SecretBytes(testing::kViewerToken));
    EXPECT_EQ(server->accepted("redeem")->back().bearer_digest, hex::encode(crypto::sha256(testing::kViewerToken)));
}

}  // namespace
}  // namespace velmora::desktop::runtime
