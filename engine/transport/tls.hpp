#pragma once
// TLS client settings of every server and relay connection: TLS 1.3 and 1.2,
// no client certificate, no ALPN, the server's name checked against the
// built-in public roots plus the platform's.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/types.h>

#include <cstddef>
#include <memory>

#include "engine/transport/environment.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::transport {

inline constexpr std::string_view kNoCipherSuites = "no usable cipher suites configured";

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using TlsContext = std::shared_ptr<asio::ssl::context>;

struct RootStoreDeleter {
    void operator()(X509_STORE* store) const noexcept;
};
using RootStore = std::unique_ptr<X509_STORE, RootStoreDeleter>;

// The trust anchors: the built-in public roots, then the platform's: the
// system's store, or in a development build, when SSL_CERT_FILE or SSL_CERT_DIR
// is set, what those name in its place (development_roots.hpp). Unreadable
// platform certificates are skipped.
RootStore root_store();
// How many public roots are built in.
std::size_t builtin_root_count();

// Fresh client settings for one connection.
Result<TlsContext> tls_client_config();

// Resolves the host, connects TCP (TCP_NODELAY), and runs the TLS handshake
// with the host as server name, checked against the certificate.
asio::awaitable<Result<TlsStream>> open_tls(ServerUrl url, TlsContext tls, Environment env);

// The Host header for a URL: host, and ":" port when it is not the default.
std::string host_header(const ServerUrl& url);

}  // namespace velmora::transport
