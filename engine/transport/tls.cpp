#include "engine/transport/tls.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string_view>
#include <vector>

#include "engine/transport/development_roots.hpp"
#include "engine/transport/socket.hpp"

namespace velmora::transport {
namespace detail {
extern const std::string_view kBuiltinRoots[];
extern const unsigned kBuiltinRootCount;
}  // namespace detail

namespace {

struct X509Deleter {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    return out;
}

// Parsed once; each store takes its own reference.
const std::vector<X509Ptr>& builtin_roots() {
    static const std::vector<X509Ptr> roots = [] {
        std::vector<X509Ptr> all;
        for (unsigned i = 0; i < detail::kBuiltinRootCount; ++i)
            for (auto& x : read_pem_certificates(detail::kBuiltinRoots[i])) all.push_back(std::move(x));
        return all;
    }();
    return roots;
}

void add_file(X509_STORE* store, const char* path) {
    if (X509_STORE_load_file(store, path) != 1) ERR_clear_error();
}

// Folders (":"-separated) of certificates under their hashed names, as
// "openssl rehash" makes them, looked up when a chain needs one.
void add_folder(X509_STORE* store, const char* folders) {
    if (X509_STORE_load_path(store, folders) != 1) ERR_clear_error();
}

void add_platform_roots(X509_STORE* store) {
    if (add_development_roots(store)) return;
    add_file(store, X509_get_default_cert_file());
    add_folder(store, X509_get_default_cert_dir());
}

std::string tls_library_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

void RootStoreDeleter::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }

std::size_t builtin_root_count() { return builtin_roots().size(); }

RootStore root_store() {
    RootStore store(X509_STORE_new());
    if (!store) return store;
    for (const auto& x : builtin_roots())
        if (X509_STORE_add_cert(store.get(), x.get()) != 1) ERR_clear_error();  // a duplicate is no fault
    add_platform_roots(store.get());
    return store;
}

Result<TlsContext> tls_client_config() {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) return fail(tls_library_error("Could not set up TLS"));
    // The Asio context takes ownership of the handle.
    auto context = std::make_shared<asio::ssl::context>(raw);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return fail(tls_library_error("Could not set the TLS versions"));
    const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(raw);
    if (ciphers == nullptr || sk_SSL_CIPHER_num(ciphers) == 0) return fail(std::string(kNoCipherSuites));
    RootStore store = root_store();
    if (!store) return fail(tls_library_error("Could not set up the trusted roots"));
    SSL_CTX_set_cert_store(raw, store.release());
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return context;
}

std::string host_header(const ServerUrl& url) {
    std::string out = url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

namespace {

// Tries the addresses in order, each on a socket of its own that no started program inherits
// (Asio's own connect over a range opens them inheritable).
asio::awaitable<boost::system::error_code> connect_first(boost::beast::tcp_stream& stream,
                                                         const std::vector<asio::ip::tcp::endpoint>& endpoints) {
    boost::system::error_code last = asio::error::not_found;
    for (const auto& endpoint : endpoints) {
        boost::system::error_code ignored;
        stream.socket().close(ignored);
        last = open_close_on_exec(stream.socket(), endpoint.protocol());
        if (last) continue;
        auto [connect_error] = co_await stream.async_connect(endpoint, use_tuple);
        if (!connect_error || connect_error == asio::error::operation_aborted) co_return connect_error;
        last = connect_error;
    }
    co_return last;
}

}  // namespace

asio::awaitable<Result<TlsStream>> open_tls(ServerUrl url, TlsContext tls, Environment env) {
    auto addresses = co_await resolve(env, url.resolver_host());
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& a : *addresses) endpoints.emplace_back(a, url.effective_port());

    TlsStream stream(co_await asio::this_coro::executor, *tls);
    SSL* ssl = stream.native_handle();
    if (url.host_kind == HostKind::domain) {
        if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 || SSL_set1_host(ssl, url.host.c_str()) != 1)
            co_return fail(tls_library_error("Could not set the server name"));
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.resolver_host().c_str()) != 1) {
        co_return fail(tls_library_error("Could not set the server address"));
    }

    auto connecting = connect_first(boost::beast::get_lowest_layer(stream), endpoints);
    const boost::system::error_code connect_error = co_await std::move(connecting);
    if (connect_error) co_return std::unexpected(net_error(connect_error));
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);

    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_error) co_return std::unexpected(net_error(handshake_error));
    co_return std::move(stream);
}

}  // namespace velmora::transport
