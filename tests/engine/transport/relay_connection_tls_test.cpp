/*
 * Checks what a connection attempt refuses before or during the TLS handshake, which headers reach
 * the server, and what a cancelled attempt leaves behind. Most tests call `connect_websocket`
 * directly, which leaves out the relay lookup; the one about cancelling a relay attempt goes
 * through `connect_relay` and the cache. The last test needs no server and inspects the
 * certificate store and the TLS settings themselves.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "relay_connection_fixture.hpp"

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;
using testing::host_headers;
using testing::run_async;
using testing::viewer_headers;

// Its own suite: a test suite must have one fixture type in every source file.
class RelayConnectionTlsTest : public RelayConnectionTest {};

TEST_F(RelayConnectionTlsTest, BadHeadersAreRefusedBeforeAnyNetworkActivity) {
    Headers headers = viewer_headers();
    // A line break inside a value would end the header line early and let the rest pass for
    // another header.
    headers.push_back({"x-note", SecretBytes(std::string_view("two\nlines"))});
    auto r = runtime.run(connect_websocket("https://127.0.0.1:" + std::to_string(port), "session-1", headers, env()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kInvalidHeaderValue);
    // Counts connections, not relay openings, so even a connection dropped before its request
    // would show.
    EXPECT_EQ(server->stats().connections, 0u);
}

TEST_F(RelayConnectionTlsTest, HeaderValuesAreSentAsGivenAndALaterHeaderReplacesAnEarlierOne) {
    // Holds a tab and the two UTF-8 bytes of an accented letter. The server compares the token
    // with the one registered below, so any trimming or re-encoding on the way would end in a 401.
    const std::string token = "tab\tand caf\xc3\xa9";
    server->accounts().add_viewer("other", SecretBytes(std::string_view(token)));
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    Headers headers = viewer_headers("wrong token");
    // Added after the wrong token's header; the connection succeeds only if this later value is
    // the one the server goes by.
    headers.push_back({"Authorization", SecretBytes("Bearer " + token)});
    auto viewer = runtime.run(connect_websocket(origin, "session-1", std::move(headers), env()));
    EXPECT_TRUE(viewer) << viewer.error().chain();

    // The counterpart: the wrong token alone is refused, so the success above was due to the later
    // header.
    auto refused = runtime.run(connect_websocket(origin, "session-2", viewer_headers("wrong token"), env()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP error: 401 Unauthorized");
}

TEST_F(RelayConnectionTlsTest, AServerWithAnUntrustedCertificateIsRefused) {
    // A second authority, which the client has not been told to trust; the server's certificate
    // and key both come from it.
    const testing::TestCa other = testing::make_ca("untrusted");
    auto stranger = devserver::DevServer::create(
        {.listen = "127.0.0.1:0", .certificate = other.server_certificate, .private_key = other.server_key});
    ASSERT_TRUE(stranger);
    (*stranger)->start();
    auto r = runtime.run(connect_websocket((*stranger)->origin(), "session-1", viewer_headers(), env()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
    // The handshake fails before any request is sent, so the credentials never reach this server.
    EXPECT_EQ((*stranger)->stats().relay_openings, 0u);
}

TEST_F(RelayConnectionTlsTest, TheServersNameIsCheckedAgainstItsCertificate) {
    Environment e = env();
    // The name leads to the fixture's own server, whose certificate comes from the run's trusted
    // authority. The connection is made and the chain is good, so the name is the one thing left
    // to refuse.
    e.resolver = resolver_of({{"elsewhere.example", address("127.0.0.1")}});
    auto r = runtime.run(connect_websocket("https://elsewhere.example:" + std::to_string(port), "s", viewer_headers(), e));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
}

TEST_F(RelayConnectionTlsTest, AnUnknownNameCannotBeResolved) {
    auto r = runtime.run(connect_websocket("https://nowhere.velmora.test", "s", viewer_headers(), env()));
    ASSERT_FALSE(r);
    // The resolver's own error comes through unchanged, without a prefix.
    EXPECT_EQ(r.error().message(), kNoAddress);
}

TEST_F(RelayConnectionTlsTest, ACancelledConnectionAttemptEndsAtOnce) {
    ASSERT_TRUE(server->set_faults({.stall_relay = true}));
    const auto started = std::chrono::steady_clock::now();
    // The server accepts the connection and then leaves the opening unanswered, so it is the outer
    // 200 ms limit that ends the attempt. An empty result means that this limit struck.
    auto r = runtime.run(with_timeout(connect_websocket(server_text(), "s", viewer_headers(), env()), 200ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RelayConnectionTlsTest, ACancelledRelayAttemptNeitherFallsBackNorMarksTheRelay) {
    ASSERT_TRUE(relay->set_faults({.stall_relay = true}));
    Environment patient = env();
    // Longer than the 300 ms of the outer limit below. If the relay's own limit struck first, that
    // would count as a failing relay and lead to the server.
    patient.timeouts.relay_connect = 10s;
    ASSERT_TRUE(runtime.run(relay_origin(server_text(), patient)));  // so only the relay attempt is cancelled
    const auto started = std::chrono::steady_clock::now();
    auto r = runtime.run(with_timeout(connect_relay(server_text(), "s", viewer_headers(), patient), 300ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The relay is still the cached answer: the next attempt goes there, not to the server.
    ASSERT_TRUE(relay->set_faults({}));
    // Had the cancelled attempt marked the relay, this one would go to the server and the count
    // below would be 1.
    EXPECT_TRUE(runtime.run(connect_relay(server_text(), "s", viewer_headers(), patient)));
    EXPECT_EQ(server->stats().relay_openings, 0u) << "no fall-back, then or now";
    // The single lookup is the one made in advance above; both attempts used its cached answer.
    EXPECT_EQ(server->stats().lookups, 1u);
}

TEST(TlsClientConfig, TrustsTheBuiltInRootsAndThePlatformsOrSslCertFile) {
    EXPECT_GT(builtin_root_count(), 100u);
    // Has to come before `root_store()`, because the store takes its extra root from the file this
    // variable names.
    const testing::TestCa& ca = testing::test_ca();  // sets SSL_CERT_FILE
    auto store = root_store();
    ASSERT_TRUE(store);
    // The built-in roots and the one from SSL_CERT_FILE.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(objects)), builtin_root_count() + 1) << ca.dir;
    // The platform's folder is looked up by hashed names: the system's is found when nothing is set.
    const char* file = std::getenv("SSL_CERT_FILE");
    // Copied, because the pointer from `getenv` may no longer be valid once the variable is
    // removed.
    const std::string kept = file;
    unsetenv("SSL_CERT_FILE");
    auto system = root_store();
    // Put back before the next check, so that a failure there cannot leave later tests of this
    // process without the test authority.
    setenv("SSL_CERT_FILE", kept.c_str(), 1);
    // At least, not exactly: certificates in a hashed folder are loaded when a chain needs them,
    // so they need not be in the store yet.
    EXPECT_GE(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(system.get()))), builtin_root_count());

    auto tls = tls_client_config();
    ASSERT_TRUE(tls);
    SSL_CTX* ctx = (*tls)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    // On a client this makes the handshake fail when the server's chain does not verify.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
}


}  // namespace
}  // namespace velmora::transport::test
