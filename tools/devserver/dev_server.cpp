/*
 * Sets up a loopback HTTPS listener and serves its connections as coroutines on one io_context.
 * create() does everything that can fail, in order: address, certificate and key, signer, socket,
 * optional reflector, then routes; nothing is served until start() or run() drives the context.
 * Each accepted socket gets its own coroutine, which reads requests one after another and offers
 * each to the file, download and release routes, then to scripted answers, and last to the router.
 * Those special routes and WebSocket upgrades take over the stream and end the loop, while plain
 * answers can keep the connection open for the next request.
 */
#include "tools/devserver/dev_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/websocket_packets.hpp"

namespace velmora::devserver {
namespace {

namespace websocket = boost::beast::websocket;
using transport::use_tuple;

// The ordinary body limit; serve_connection picks between it and the larger one below once it has
// read the header.
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// A command's output chunk holds up to 64 KiB in base64.
constexpr std::size_t kMaxOutputChunkBody = 128 * 1024;
constexpr std::size_t kMaxPemFile = 1 << 20;  // a certificate chain or key is a few KiB
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kIdleRequestTime = std::chrono::seconds(30);

// The completion handler of the spawned coroutines. A null pointer means a normal end; otherwise
// rethrowing is the way to reach the message, and catching it here keeps one failed connection
// from ending io_context::run() for all the others.
void report_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "velmora-devserver: connection failed: %s\n", x.what());
    }
}

// The whole of a small file, or why it cannot be read.
Result<SecretBytes> read_small_file(const std::filesystem::path& path, std::string_view what) {
    // Reads errno when called, so it must run before another call can change it.
    const auto cannot = [&] {
        return fail("Cannot read the " + std::string(what) + " file " + path.string() + ": " + std::strerror(errno));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot();
    SecretBytes bytes;
    std::uint8_t buffer[4096];
    ssize_t n = 0;
    // Reading goes on until end of file, an error, or the first chunk past the limit. A file of
    // exactly 1 MiB still gets one more read, which returns 0 and lets it pass; a larger one stops
    // after at most one extra buffer.
    while (bytes.size() <= kMaxPemFile && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append({buffer, static_cast<std::size_t>(n)});
    // Closing the file may overwrite errno, so the read's error is saved here and put back for the
    // message.
    const int read_errno = errno;
    // The buffer may have held part of the private key, and the stack would otherwise keep those
    // bytes after the return.
    secure_wipe(buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
        errno = read_errno;
        return cannot();
    }
    if (bytes.size() > kMaxPemFile)
        return fail("The " + std::string(what) + " file " + path.string() + " is larger than a PEM file can be");
    return bytes;
}

// Only errors of the OpenSSL category have a reason worth showing; any other category is reported
// simply as "not PEM".
std::string openssl_reason(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() ? ec.message() : "not PEM";
}

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> load_tls_identity(const std::filesystem::path& certificate,
                                                              const std::filesystem::path& private_key) {
    if (certificate.empty() || private_key.empty()) return fail("The server needs a certificate file and a key file");
    auto chain = read_small_file(certificate, "server certificate");
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto key = read_small_file(private_key, "server key");
    if (!key) return std::unexpected(std::move(key.error()));

    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // TLS 1.2 is the oldest version a client can negotiate.
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    // The key first: OpenSSL then sets a certificate of another key aside without an error of
    // its own, and the check below says what is wrong.
    boost::system::error_code ec;
    tls->use_private_key(asio::buffer(key->view().data(), key->view().size()), asio::ssl::context::pem, ec);
    if (ec)
        return fail("The server key file " + private_key.string() + " holds no PEM private key (" +
                    openssl_reason(ec) + ")");
    tls->use_certificate_chain(asio::buffer(chain->view().data(), chain->view().size()), ec);
    if (ec)
        return fail("The server certificate file " + certificate.string() +
                    " holds no PEM certificate chain (" + openssl_reason(ec) + ")");
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        // OpenSSL keeps errors in a queue per thread. Entries left by the failed check could be
        // taken for the error of a later, unrelated call.
        ERR_clear_error();
        return fail("The server key file " + private_key.string() + " is not the key of the certificate in " +
                    certificate.string());
    }
    return tls;
}

Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8443" splits into "[::1]" and "8443", and the brackets are then removed for
    // make_address, which does not accept them.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("Listen address must be ADDRESS:PORT");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("Listen address must be an IP address: " + std::string(host));
    // Refused here, before any socket exists, so create() cannot open a port that other machines
    // reach.
    if (!address.is_loopback()) return fail("The development server listens only on loopback addresses");
    unsigned port = 0;
    // The order matters: at most five digits and nothing else reach std::stoul, so it can neither
    // throw nor overflow. "99999" gets that far and fails the range check; "0" passes and asks for
    // a free port.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (port = static_cast<unsigned>(std::stoul(std::string(port_text)))) > 65535)
        return fail("Invalid listen port: " + std::string(port_text));
    return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

DevServer::DevServer(Options options) : options_(std::move(options)) {}

// Any failure returns early and destroys the partly built server, whose destructor therefore has
// to cope with members that are still empty, io_ among them.
Result<std::unique_ptr<DevServer>> DevServer::create(Options options) {
    auto endpoint = parse_listen_address(options.listen);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<DevServer> server(new DevServer(std::move(options)));

    auto tls = load_tls_identity(server->options_.certificate, server->options_.private_key);
    if (!tls) return std::unexpected(std::move(tls.error()));
    server->tls_ = std::move(*tls);
    auto signer = RequestSigner::generate();
    if (!signer) return std::unexpected(std::move(signer.error()));
    server->signer_.emplace(std::move(*signer));

    // The hint of 1 tells Asio that a single thread will run the context. The handlers rely on
    // that too: coroutines of different connections never run at the same moment.
    server->io_ = std::make_unique<asio::io_context>(1);
    server->acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*server->io_);
    auto& acceptor = *server->acceptor_;
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    // Asio opens sockets without close-on-exec; a program a test starts beside the server must
    // not hold its port or its connections.
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        ec.assign(errno, boost::system::system_category());
    // A restart right after a stop must not wait for the last run's connections to leave TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Each step runs only if the ones before it succeeded, so ec holds the first failure. The
    // address reuse option has an effect only when set before bind.
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("Cannot listen on " + std::string(server->options_.listen) + ": " + ec.message());
    // Read back from the socket because a requested port 0 has by now become a real one, which
    // origin() needs.
    server->endpoint_ = acceptor.local_endpoint();
    // A reference into the stored options, since a port of 0 is rewritten in place below. Only the
    // port of this text is used for binding; the address is that of the listener.
    if (auto& text = server->options_.reflector) {
        const auto colon = text->rfind(':');
        unsigned port = 0;
        const std::string port_text = colon == std::string::npos ? std::string() : text->substr(colon + 1);
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (port = static_cast<unsigned>(std::stoul(port_text))) > 65535)
            return fail("Invalid reflector port: " + port_text);
        auto reflector = ReflectorService::open(
            *server->io_, asio::ip::udp::endpoint(server->endpoint_.address(), static_cast<std::uint16_t>(port)));
        if (!reflector) return std::unexpected(std::move(reflector.error()));
        server->reflector_ = std::move(*reflector);
        // The text keeps its host and gets the port actually bound: "HOST:0" becomes "HOST:40123"
        // if the system chose 40123. This comes before add_routes(), so the routes are made with
        // the final text.
        if (port == 0) *text = text->substr(0, colon + 1) + std::to_string(server->reflector_->endpoint().port());
    }
    server->add_routes();
    // This only queues the accept loop. Clients can already connect into the listen backlog, but
    // they wait there until the context runs.
    asio::co_spawn(*server->io_, server->accept_loop(), report_exception);
    return server;
}

DevServer::~DevServer() {
    // The server's thread must have ended before the hub is cleared, or both threads could touch
    // it at once. The hub is cleared while io_ still exists, because the members are destroyed
    // only after this body.
    stop();
    hub_.clear();
}

void DevServer::start() {
    thread_ = std::thread([this] { io_->run(); });
}

void DevServer::run() {
    io_->run();
}

void DevServer::stop() {
    if (!io_) return;  // never got as far as listening
    // Makes run() return without finishing pending work; suspended coroutines stay until io_ is
    // destroyed. After start(), call this from another thread, since a thread cannot join itself.
    // A second call, or one after run(), finds nothing to join.
    io_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string DevServer::origin() const {
    const auto address = endpoint_.address();
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "https://" + host + ":" + std::to_string(endpoint_.port());
}

std::optional<asio::ip::udp::endpoint> DevServer::reflector_endpoint() const {
    if (!reflector_) return std::nullopt;
    return reflector_->endpoint();
}


asio::awaitable<void> DevServer::accept_loop() {
    for (;;) {
        // A cancelled accept ends the loop. Any other error concerns one attempt, such as a client
        // that has already gone, so the loop goes on to the next.
        auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Spawned rather than awaited, so a slow handshake or a held request does not keep other
        // clients from being accepted.
        asio::co_spawn(acceptor_->get_executor(), serve_connection(std::move(socket)), report_exception);
    }
}

asio::awaitable<void> DevServer::serve_connection(asio::ip::tcp::socket socket) {
    // Counted before the handshake, so a client that rejects the certificate counts as well.
    ++connections_;
    boost::system::error_code ignored;
    // Sends small answers at once instead of waiting to join them with later data. Failure costs
    // only speed, so it is ignored.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    Stream stream(std::move(socket), *tls_);
    // The deadline covers the operations that follow on the stream; one that overruns it fails and
    // the coroutine ends, which closes the socket.
    boost::beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple); ec) co_return;

    // Outlives the loop's rounds because a read may take in the start of the next request; a new
    // buffer each round would lose those bytes.
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::beast::get_lowest_layer(stream).expires_after(kIdleRequestTime);
        // A Beast parser reads one message only, so each request needs a new one.
        http::request_parser<http::string_body> parser;
        // The limit is known once the header says which route the request is for.
        parser.body_limit(boost::none);
        if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) co_return;
        // A whole file streams past the limit.
        if (options_.test_hooks && files_.wants(parser)) {
            boost::beast::get_lowest_layer(stream).expires_never();
            (void)co_await files_.serve(stream, buffer, parser);
            co_await stream.async_shutdown(use_tuple);
            co_return;
        }
        const std::string_view target = parser.get().target();
        // A target such as ".../commands/7/output" may carry 128 KiB; every other one gets 64 KiB,
        // including this one with a query after it, since the match is on the end of the target.
        const bool output_chunk = target.find("/commands/") != std::string_view::npos && target.ends_with("/output");
        const std::size_t body_limit = output_chunk ? kMaxOutputChunkBody : kMaxRequestBody;
        // A declared length of 70000 on an ordinary route closes the connection before any of the
        // body is read, without an answer. A chunked body declares no length, so the parser's
        // limit set next stops it while it is being read.
        if (const auto length = parser.content_length(); length && *length > body_limit) co_return;
        parser.body_limit(body_limit);
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) co_return;
        // A handler may hold its answer for long, as a long poll or a stalled crash upload does,
        // so the idle deadline must not run meanwhile. The next round sets it again.
        boost::beast::get_lowest_layer(stream).expires_never();
        Request request = parser.release();

        if (DownloadRoutes::wants(request)) {
            const unsigned status = co_await downloads_.serve(stream, request);
            // These routes write their answer to the stream themselves and give back its status; 0
            // adds no line to the log.
            if (status != 0) log_answer(request, status);
            co_await stream.async_shutdown(use_tuple);
            co_return;
        }
        if (ReleaseRoutes::wants(request)) {
            const unsigned status = co_await releases_.serve(stream, request);
            if (status != 0) log_answer(request, status);
            co_await stream.async_shutdown(use_tuple);
            co_return;
        }
        if (options_.test_hooks) {
            std::chrono::milliseconds delay{0};
            // Runs before the router, so a scripted answer replaces the real handler, which then
            // never sees the request. The delay is filled in by take() and stays zero unless it
            // sets one.
            if (auto scripted = host_api_.take(request, delay)) {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                co_await timer.async_wait(use_tuple);
                scripted->prepare_payload();
                log_answer(request, scripted->result_int());
                co_await http::async_write(stream, *scripted, use_tuple);
                co_await stream.async_shutdown(use_tuple);
                co_return;
            }
        }
        const bool upgrade = websocket::is_upgrade(request);
        Router::Match match = router_.find(request.method(), request.target(), upgrade);
        if (match.upgrade != nullptr) {
            // The stream, request and parameters are moved into the handler, so nothing here may
            // use them afterwards and the coroutine has to end.
            co_await (*match.upgrade)(std::move(stream), std::move(request), std::move(match.params));
            co_return;
        }
        Response response;
        if (match.handler != nullptr) {
            response = co_await (*match.handler)(request, match.params);
        } else if (match.status == http::status::upgrade_required) {
            response = json_error(request, match.status, kWantsUpgrade);
            // HTTP requires a 426 answer to name the protocol to switch to in Upgrade, and
            // Connection must then list that header.
            response.set(http::field::upgrade, "websocket");
            response.set(http::field::connection, "Upgrade");
        } else {
            response = json_error(request, match.status,
                                  match.status == http::status::not_found            ? kNoSuchPath
                                  : match.status == http::status::method_not_allowed ? kWrongMethod
                                                                                     : kBadPath);
        }
        // An upgrade request that got a plain answer does not keep its connection. This is set
        // before the write so that the answer's own header announces the close.
        if (upgrade) response.keep_alive(false);
        // Sets Content-Length from the body; without it the client could not tell where this
        // answer ends and the next begins.
        response.prepare_payload();
        // Logged before the write, so a line appears even if the client has gone and the write
        // fails.
        log_answer(request, response.result_int());
        if (auto [ec, n] = co_await http::async_write(stream, response, use_tuple); ec) co_return;
        if (!response.keep_alive()) {
            // Sends the TLS close notice, which lets the client tell a complete answer from a cut
            // connection. Its result does not matter, as the coroutine ends either way.
            co_await stream.async_shutdown(use_tuple);
            co_return;
        }
    }
}


void DevServer::log_answer(const Request& request, unsigned status) const {
    // An empty std::function throws when called, so a server without a log returns here. The line
    // is built from the method, logged_path() of the target, and the status, as in "GET
    // /v1/remote/relay-origin 200".
    if (!options_.log) return;
    options_.log(std::string(request.method_string()) + " " + logged_path(request.target()) + " " +
                 std::to_string(status));
}

}  // namespace velmora::devserver
