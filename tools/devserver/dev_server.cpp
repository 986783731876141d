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

constexpr std::size_t kMaxRequestBody = 64 * 1024;
// A command's output chunk holds up to 64 KiB in base64.
constexpr std::size_t kMaxOutputChunkBody = 128 * 1024;
constexpr std::size_t kMaxPemFile = 1 << 20;  // a certificate chain or key is a few KiB
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kIdleRequestTime = std::chrono::seconds(30);

struct FaultsRecord {
    std::uint16_t refuse_relay = 0;
    bool stall_relay = false;
    bool stall_lookup = false;
};
constexpr auto json_schema(std::type_identity<FaultsRecord>) {
    using namespace json;
    return record<FaultsRecord>("struct FaultsRecord", field("refuseRelay", &FaultsRecord::refuse_relay, kDefault),
                                field("stallRelay", &FaultsRecord::stall_relay, kDefault),
                                field("stallLookup", &FaultsRecord::stall_lookup, kDefault));
}

struct LookupRecord {
    std::uint16_t status = 200;
    std::string body;
    std::string location;
};
constexpr auto json_schema(std::type_identity<LookupRecord>) {
    using namespace json;
    return record<LookupRecord>("struct LookupRecord", field("status", &LookupRecord::status, kDefault),
                                field("body", &LookupRecord::body), field("location", &LookupRecord::location, kDefault));
}

struct DropRecord {
    std::string session;
    std::string side;
};
constexpr auto json_schema(std::type_identity<DropRecord>) {
    using namespace json;
    return record<DropRecord>("struct DropRecord", field("session", &DropRecord::session),
                              field("side", &DropRecord::side));
}

// Waits until the server stops.
asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

Response refusal(const Request& request, http::status status, std::string_view text) {
    Response response = json_error(request, status, text);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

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
    const auto cannot = [&] {
        return fail("Cannot read the " + std::string(what) + " file " + path.string() + ": " + std::strerror(errno));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot();
    SecretBytes bytes;
    std::uint8_t buffer[4096];
    ssize_t n = 0;
    while (bytes.size() <= kMaxPemFile && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append({buffer, static_cast<std::size_t>(n)});
    const int read_errno = errno;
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
        ERR_clear_error();
        return fail("The server key file " + private_key.string() + " is not the key of the certificate in " +
                    certificate.string());
    }
    return tls;
}

Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("Listen address must be ADDRESS:PORT");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("Listen address must be an IP address: " + std::string(host));
    if (!address.is_loopback()) return fail("The development server listens only on loopback addresses");
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (port = static_cast<unsigned>(std::stoul(std::string(port_text)))) > 65535)
        return fail("Invalid listen port: " + std::string(port_text));
    return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

DevServer::DevServer(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<DevServer>> DevServer::create(Options options) {
    auto endpoint = parse_listen_address(options.listen);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    std::unique_ptr<DevServer> server(new DevServer(std::move(options)));

    auto tls = load_tls_identity(server->options_.certificate, server->options_.private_key);
    if (!tls) return std::unexpected(std::move(tls.error()));
    server->tls_ = std::move(*tls);
    auto signer = RequestSigner::generate();
    if (!signer) return std::unexpected(std::move(signer.error()));
    server->signer_.emplace(std::move(*signer));

    server->io_ = std::make_unique<asio::io_context>(1);
    server->acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*server->io_);
    auto& acceptor = *server->acceptor_;
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    // A restart right after a stop must not wait for the last run's connections to leave TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("Cannot listen on " + std::string(server->options_.listen) + ": " + ec.message());
    server->endpoint_ = acceptor.local_endpoint();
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
        if (port == 0) *text = text->substr(0, colon + 1) + std::to_string(server->reflector_->endpoint().port());
    }
    server->add_routes();
    asio::co_spawn(*server->io_, server->accept_loop(), report_exception);
    return server;
}

DevServer::~DevServer() {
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
    io_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string DevServer::origin() const {
    const auto address = endpoint_.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "https://" + host + ":" + std::to_string(endpoint_.port());
}

std::optional<asio::ip::udp::endpoint> DevServer::reflector_endpoint() const {
    if (!reflector_) return std::nullopt;
    return reflector_->endpoint();
}

Stats DevServer::stats() const { return Stats{connections_.load(), lookups_.load(), relay_openings_.load()}; }

template <class F>
auto DevServer::on_server_thread(F f) -> decltype(f()) {
    if (!thread_.joinable()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(*io_, [&task] { task(); });
    return result.get();
}

std::chrono::nanoseconds DevServer::cpu_time() const {
    clockid_t clock = 0;
    timespec used{};
    if (!thread_.joinable() || pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0)
        return {};
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::size_t DevServer::relay_sessions() {
    return on_server_thread([this] { return hub_.session_count(); });
}

std::optional<std::uint64_t> DevServer::relayed_messages(std::string session) {
    return on_server_thread([&] { return hub_.relayed(session); });
}

Status DevServer::set_faults(const Faults& faults) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    config_.lock()->faults = faults;
    return {};
}

Status DevServer::set_lookup_answer(LookupAnswer answer) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    config_.lock()->lookup = std::move(answer);
    return {};
}

Status DevServer::drop(std::string session, Side side) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    if (!on_server_thread([&] { return hub_.drop(session, side); })) return fail("No such relay end");
    return {};
}

Result<std::int64_t> DevServer::wake_host(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return on_server_thread([&] { return remote_->bump({std::move(tenant_id), std::move(host_id)}); });
}

Result<std::size_t> DevServer::held_waits(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return on_server_thread([&] { return remote_->held({std::move(tenant_id), std::move(host_id)}); });
}

Result<HostRecords> DevServer::host_records(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return remote_->records({std::move(tenant_id), std::move(host_id)});
}

Result<std::vector<EndedSession>> DevServer::ended_sessions() {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return remote_->ended_sessions();
}

Status DevServer::queue_heartbeat_members(std::string tenant_id, std::string host_id, json::Object members) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->queue_answer_members({std::move(tenant_id), std::move(host_id)}, std::move(members));
    return {};
}

Status DevServer::set_host_policy(std::string tenant_id, std::string host_id, security::Policy policy) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->set_policy({std::move(tenant_id), std::move(host_id)}, std::move(policy));
    return {};
}

Status DevServer::script_crash_uploads(std::vector<CrashUploadAnswer> answers) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    crash_reports_.script(std::move(answers));
    return {};
}

Result<std::vector<crash_report::CrashSummary>> DevServer::crash_reports(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return crash_reports_.kept({std::move(tenant_id), std::move(host_id)});
}

Result<std::vector<EnrollmentAnswer>> DevServer::enrollment_answers(std::string tenant_id,
                                                                   std::string host_id) const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_work_.enrollment_answers({std::move(tenant_id), std::move(host_id)});
}

Result<std::vector<WorkReport>> DevServer::work_reports(std::string tenant_id, std::string host_id) const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_work_.work_reports({std::move(tenant_id), std::move(host_id)});
}

Status DevServer::offer_power_request(std::string tenant_id, std::string host_id, std::string id,
                                     std::string envelope) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_work_.offer_power_request({tenant_id, host_id}, std::move(id), envelope);
    return queue_heartbeat_members(std::move(tenant_id), std::move(host_id),
                                   json::Object{{"power", json::Array{json::Value(std::move(envelope))}}});
}

Result<std::string> DevServer::offer_rename_order(std::string tenant_id, std::string host_id,
                                                  const json::Value& payload) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    const json::Value* id = payload.find("id");
    const json::Value* name = payload.find("name");
    if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string())
        return fail("A rename order has a text id and name");
    auto envelope = signer_->envelope(json::to_text(payload));
    if (!envelope) return envelope;
    host_work_.offer_rename_order({tenant_id, host_id}, *id->as_string(), *name->as_string());
    if (auto queued = queue_heartbeat_members(std::move(tenant_id), std::move(host_id),
                                              json::Object{{"renames", json::Array{json::Value(*envelope)}}});
        !queued)
        return fail(std::move(queued.error()));
    return envelope;
}

Result<std::string> DevServer::offer_host_action(std::string tenant_id, std::string host_id,
                                                 const json::Value& payload) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    const json::Value* id = payload.find("id");
    if (id == nullptr || !id->is_string()) return fail("A Host action has a text id");
    auto envelope = signer_->envelope(json::to_text(payload));
    if (!envelope) return envelope;
    host_work_.offer_host_action({tenant_id, host_id}, *id->as_string(), *envelope);
    const json::Array actions{json::Object{{"signedRequest", *envelope}}};
    if (auto queued = queue_heartbeat_members(std::move(tenant_id), std::move(host_id), json::Object{{"actions", actions}});
        !queued)
        return fail(std::move(queued.error()));
    return envelope;
}

Result<std::vector<std::uint8_t>> DevServer::command_output(std::string tenant_id, std::string host_id,
                                                           std::string id) const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_work_.command_output({std::move(tenant_id), std::move(host_id)}, id);
}

Status DevServer::cancel_command(std::string tenant_id, std::string host_id, std::string id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_work_.cancel_command({std::move(tenant_id), std::move(host_id)}, id);
    return {};
}

Status DevServer::script_answers(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_api_.script(std::move(method), std::move(path), std::move(answers));
    return {};
}

Result<std::vector<SeenRequest>> DevServer::seen_requests() const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_api_.seen();
}

Status DevServer::script_key_rotation(KeyRotationScript script) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_key_->script(script);
    return {};
}

Status DevServer::set_host_noise(std::string tenant_id, std::string host_id, HostNoise noise) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->set_host_noise({std::move(tenant_id), std::move(host_id)}, std::move(noise));
    return {};
}

Result<std::string> DevServer::session_grant(const std::string& session) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    auto grant = remote_->session_grant(session);
    if (!grant) return fail("No such session");
    return std::move(*grant);
}

Result<std::string> DevServer::reissue_ticket(const std::string& session) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    auto ticket = remote_->reissue_ticket(session);
    if (!ticket) return fail("No such session");
    return std::move(*ticket);
}

Status DevServer::script_route(const std::string& route, RouteScript script) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->script_route(route, std::move(script));
    return {};
}

Result<std::vector<Accepted>> DevServer::accepted(const std::string& route) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return remote_->accepted(route);
}

Result<std::string> DevServer::file_launch(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return launches_->file_launch(std::move(tenant_id), std::move(host_id));
}

Status DevServer::serve_files(std::filesystem::path folder) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    files_.serve_folder(std::move(folder));
    return {};
}

Status DevServer::set_release_serving(const std::string& path, ReleaseServing serving) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    releases_.set_serving(path, serving);
    return {};
}

void DevServer::add_routes() {
    router_.add(http::verb::get, "/v1/remote/relay-origin",
                [this](const Request& request, const RouteParams&) { return relay_origin(request); });
    router_.add_upgrade("/v1/remote/relay/{session}", [this](Stream stream, Request request, RouteParams params) {
        return relay_opening(std::move(stream), std::move(request), std::move(params));
    });
    remote_ = std::make_unique<RemoteApi>(accounts_, *signer_, hub_, options_.wait_hold);
    remote_->add_routes(router_);
    session_routes_ = std::make_unique<SessionRoutes>(*remote_);
    session_routes_->add_routes(router_);
    host_key_ = std::make_unique<HostKeyRoute>(accounts_, *remote_);
    host_key_->add_routes(router_);
    enroll_ = std::make_unique<HostEnrollRoutes>(accounts_, *remote_, options_.registration);
    enroll_->add_routes(router_);
    sign_in_ = std::make_unique<SignInApi>(accounts_, origin(), Actor{}, options_.approve_sign_ins);
    sign_in_->set_config_members([this](json::Object& config) {
        config["commands"] = true;  // this server keeps command runs for the Hosts to report on
        feedback_loop_.add_config(config);
    });
    sign_in_->add_routes(router_);
    launches_ = std::make_unique<LaunchRoutes>(*remote_);
    launches_->add_routes(router_);
    power_ = std::make_unique<PowerRoutes>(accounts_, *remote_, host_work_);
    power_->add_routes(router_);
    console_ = std::make_unique<ConsoleRoutes>(accounts_, *remote_);
    console_->set_work_hours([this](const std::string& client) { return power_->work_hours(client); });
    console_->add_routes(router_);
    enrollments_ = std::make_unique<EnrollmentRoutes>(accounts_, *remote_, *console_);
    enrollments_->add_routes(router_);
    crash_reports_.add_routes(router_);
    feedback_loop_.add_routes(router_);
    host_api_.add_routes(router_);
    recording_->add_routes(router_);
    host_work_.add_routes(router_);
    // Last: the website's pages take the one-segment paths no other route has.
    website_ = std::make_unique<WebsiteRoutes>(accounts_, *sign_in_, origin(), options_.website);
    website_->add_routes(router_);
    account_routes_ = std::make_unique<AccountRoutes>(accounts_, *remote_, *website_);
    account_routes_->add_routes(router_);
    scripts_ = std::make_unique<ScriptLibraryRoutes>(accounts_, *website_, *signer_, host_work_);
    scripts_->add_routes(router_);
    command_runs_ = std::make_unique<CommandRunRoutes>(accounts_, *remote_, *website_, host_work_);
    command_runs_->add_routes(router_);
    if (!options_.test_hooks) return;
    remote_->add_test_routes(router_);
    sign_in_->add_test_routes(router_);
    console_->add_test_routes(router_);
    enrollments_->add_test_routes(router_);
    launches_->add_test_routes(router_);
    crash_reports_.add_test_routes(router_);
    feedback_loop_.add_test_routes(router_);
    host_api_.add_test_routes(router_);
    enroll_->add_test_routes(router_);
    host_key_->add_test_routes(router_);
    recording_->add_test_routes(router_);

    router_.add(http::verb::post, "/v1/test/faults",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<FaultsRecord>(request.body());
                    if (!record) co_return json_error(request, http::status::bad_request, record.error().text());
                    (void)set_faults(Faults{record->refuse_relay, record->stall_relay, record->stall_lookup});
                    co_return json_response(request, http::status::ok, "{}");
                });
    router_.add(http::verb::post, "/v1/test/relay-origin",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<LookupRecord>(request.body());
                    if (!record) co_return json_error(request, http::status::bad_request, record.error().text());
                    (void)set_lookup_answer(
                        LookupAnswer{record->status, std::move(record->body), std::move(record->location)});
                    co_return json_response(request, http::status::ok, "{}");
                });
    router_.add(http::verb::post, "/v1/test/drop",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<DropRecord>(request.body());
                    if (!record || (record->side != "viewer" && record->side != "host"))
                        co_return json_error(request, http::status::bad_request, "Expected a session and a side");
                    const Side side = record->side == "viewer" ? Side::viewer : Side::host;
                    if (!hub_.drop(record->session, side))
                        co_return json_error(request, http::status::not_found, "No such relay end");
                    co_return json_response(request, http::status::ok, "{}");
                });
}

asio::awaitable<void> DevServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor_->get_executor(), serve_connection(std::move(socket)), report_exception);
    }
}

asio::awaitable<void> DevServer::serve_connection(asio::ip::tcp::socket socket) {
    ++connections_;
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    Stream stream(std::move(socket), *tls_);
    boost::beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple); ec) co_return;

    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::beast::get_lowest_layer(stream).expires_after(kIdleRequestTime);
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
        const bool output_chunk = target.find("/commands/") != std::string_view::npos && target.ends_with("/output");
        const std::size_t body_limit = output_chunk ? kMaxOutputChunkBody : kMaxRequestBody;
        if (const auto length = parser.content_length(); length && *length > body_limit) co_return;
        parser.body_limit(body_limit);
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) co_return;
        boost::beast::get_lowest_layer(stream).expires_never();
        Request request = parser.release();

        if (DownloadRoutes::wants(request)) {
            const unsigned status = co_await downloads_.serve(stream, request);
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
            co_await (*match.upgrade)(std::move(stream), std::move(request), std::move(match.params));
            co_return;
        }
        Response response;
        if (match.handler != nullptr) {
            response = co_await (*match.handler)(request, match.params);
        } else if (match.status == http::status::upgrade_required) {
            response = json_error(request, match.status, kWantsUpgrade);
            response.set(http::field::upgrade, "websocket");
            response.set(http::field::connection, "Upgrade");
        } else {
            response = json_error(request, match.status,
                                  match.status == http::status::not_found            ? kNoSuchPath
                                  : match.status == http::status::method_not_allowed ? kWrongMethod
                                                                                     : kBadPath);
        }
        if (upgrade) response.keep_alive(false);
        response.prepare_payload();
        log_answer(request, response.result_int());
        if (auto [ec, n] = co_await http::async_write(stream, response, use_tuple); ec) co_return;
        if (!response.keep_alive()) {
            co_await stream.async_shutdown(use_tuple);
            co_return;
        }
    }
}

asio::awaitable<Response> DevServer::relay_origin(const Request& request) {
    ++lookups_;
    Config config = *config_.lock();
    if (config.faults.stall_lookup) co_await forever();
    if (config.lookup) {
        Response response(static_cast<http::status>(config.lookup->status), request.version());
        response.set(http::field::content_type, "application/json");
        if (!config.lookup->location.empty()) response.set(http::field::location, config.lookup->location);
        response.body() = config.lookup->body;
        response.keep_alive(request.keep_alive());
        co_return response;
    }
    json::Object answer;
    answer["relay"] = options_.relay_origin ? json::Value(*options_.relay_origin) : json::Value(nullptr);
    answer["reflector"] = options_.reflector ? json::Value(*options_.reflector) : json::Value(nullptr);
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

asio::awaitable<void> DevServer::relay_opening(Stream stream, Request request, RouteParams params) {
    ++relay_openings_;
    const Faults faults = config_.lock()->faults;
    if (faults.stall_relay) co_await forever();

    auto refuse = [&](http::status status, std::string_view text) -> asio::awaitable<void> {
        Response response = refusal(request, status, text);
        log_answer(request, response.result_int());
        co_await http::async_write(stream, response, use_tuple);
        co_await stream.async_shutdown(use_tuple);
    };
    if (faults.refuse_relay != 0) {
        const auto status = static_cast<http::status>(faults.refuse_relay);
        co_return co_await refuse(status, http::obsolete_reason(status));
    }
    const std::string session(params["session"]);
    if (!valid_id(session)) co_return co_await refuse(http::status::bad_request, "Invalid session id");
    auto side = accounts_.authorize_relay(request, session);
    if (!side) co_return co_await refuse(side.error(), http::obsolete_reason(side.error()));
    auto ticket = hub_.reserve(session, *side, co_await asio::this_coro::executor);
    if (!ticket) co_return co_await refuse(http::status::conflict, "This end of the session is already connected");

    RelaySocket socket(std::move(stream));
    transport::configure_packet_socket(socket);
    boost::beast::get_lowest_layer(socket).expires_never();
    socket.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    // Also given the handshake's own refusals (a missing or wrong Sec-WebSocket-Key or
    // version), whose text it turns into the server's JSON refusal.
    socket.set_option(websocket::stream_base::decorator([this, &request](websocket::response_type& response) {
        response.set(http::field::server, "velmora-devserver");
        if (response.result() != http::status::switching_protocols) {
            response.set(http::field::content_type, "application/json");
            response.body() = error_body(response.body());
            response.prepare_payload();
        }
        log_answer(request, response.result_int());
    }));
    if (auto [ec] = co_await socket.async_accept(request, use_tuple); ec) co_return;
    co_await hub_.serve(std::move(*ticket), socket);
}

void DevServer::log_answer(const Request& request, unsigned status) const {
    if (!options_.log) return;
    options_.log(std::string(request.method_string()) + " " + logged_path(request.target()) + " " +
                 std::to_string(status));
}

}  // namespace velmora::devserver
