#pragma once
// The development server: HTTPS on a loopback address with a certificate it is
// given, the relay-origin lookup and the session relay. It stands in for the
// organisation's server, so later parts of the API join its router.
//
// Test-only behaviour (faults, a raw lookup answer, cutting a relay end) exists
// only when the server was made with `test_hooks`.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/account_routes.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/crash_report_routes.hpp"
#include "tools/devserver/feedback_loop_routes.hpp"
#include "tools/devserver/download_routes.hpp"
#include "tools/devserver/file_route.hpp"
#include "tools/devserver/host_api_routes.hpp"
#include "tools/devserver/host_work_routes.hpp"
#include "tools/devserver/enrollment_offers.hpp"
#include "tools/devserver/enrollment_routes.hpp"
#include "tools/devserver/power_routes.hpp"
#include "tools/devserver/host_enroll_routes.hpp"
#include "tools/devserver/host_key_route.hpp"
#include "tools/devserver/launch_routes.hpp"
#include "tools/devserver/reflector.hpp"
#include "tools/devserver/relay_hub.hpp"
#include "tools/devserver/release_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/recording_routes.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/request_signer.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/session_routes.hpp"
#include "tools/devserver/command_run_routes.hpp"
#include "tools/devserver/script_library_routes.hpp"
#include "tools/devserver/wake_routes.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {

struct Options {
    // An IP address and port, "127.0.0.1:8443" or "[::1]:0" (0: any free port).
    std::string listen = "127.0.0.1:0";
    std::filesystem::path certificate = {};  // PEM chain
    std::filesystem::path private_key = {};  // PEM
    // The answer of the relay-origin lookup; without a relay the server is its own relay.
    std::optional<std::string> relay_origin = {};
    // "HOST:PORT": also answered by a UDP reflector on the listen address and
    // that port (0: a free port, which the lookup answer then names).
    std::optional<std::string> reflector = {};
    bool test_hooks = false;
    // Every approval-code sign-in of the Viewer is approved as soon as it begins, as if the
    // development technician had entered its code on the approval page (scripts/run.sh).
    bool approve_sign_ins = false;
    // The organisation takes its technicians' feedback from the start, as a server whose
    // organisation has feedback on: the console offers its feedback form and a session's report
    // its rating (scripts/run.sh). Without it feedback is off until a test turns it on.
    bool feedback = false;
    // The built front-end (desktop/web/dist), served as the organisation's website.
    std::optional<std::filesystem::path> website = {};
    // How long a Host's long poll is held while its version stays (the Host gives up after 40 s).
    std::chrono::milliseconds wait_hold = std::chrono::seconds(25);
    // The tenant and client a Not enrolled registration joins.
    RegistrationOrganisation registration = {};
    // Given one line for each request answered, "GET /v1/remote/relay-origin 200" (the
    // path without its query; no header or body), on the server's thread.
    std::function<void(std::string_view line)> log = {};
};

struct Faults {
    unsigned refuse_relay = 0;  // answer every relay opening with this HTTP status
    bool stall_relay = false;   // never answer relay openings
    bool stall_lookup = false;  // never answer relay-origin lookups
};

// A lookup answer given as it is, for tests of the client's checks.
struct LookupAnswer {
    unsigned status = 200;
    std::string body;
    std::string location;  // a Location header when not empty
};

struct Stats {
    std::uint64_t connections = 0;
    std::uint64_t lookups = 0;
    std::uint64_t relay_openings = 0;
};

// The message of the answer to a plain request for the relay path (426 Upgrade Required).
inline constexpr std::string_view kWantsUpgrade =
    "This is the session relay: open it as a WebSocket (GET with \"Upgrade: websocket\") with a Viewer's or "
    "a Host's credentials";
// The messages of requests that no route takes.
inline constexpr std::string_view kNoSuchPath = "Nothing is served at this path (velmora-devserver --help lists what is)";
inline constexpr std::string_view kWrongMethod = "This path is not served for this method";
inline constexpr std::string_view kBadPath = "Invalid request path";

inline constexpr std::string_view kHooksDisabled = "The development server was started without test hooks";

class DevServer {
public:
    // Binds the address (refusing any that is not loopback) and loads the certificate.
    static Result<std::unique_ptr<DevServer>> create(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Serves on a thread of its own until stop() or destruction.
    void start();
    // Serves on the calling thread until stop().
    void run();
    void stop();

    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    // Where the reflector answers, when the server has one.
    std::optional<asio::ip::udp::endpoint> reflector_endpoint() const;
    // "https://127.0.0.1:PORT" ("[::1]" for IPv6).
    std::string origin() const;
    Accounts& accounts() { return accounts_; }
    // The recording settings and keys of this run.
    RecordingRoutes& recording() { return *recording_; }
    // The issuer of every request the server signs for Hosts; a new key each run.
    const RequestSigner& signer() const { return *signer_; }
    Stats stats() const;
    // Relay sessions with at least one end present (read on the server's thread).
    std::size_t relay_sessions();
    // Binary messages relayed in `session` so far, both ways; none for a session not present.
    std::optional<std::uint64_t> relayed_messages(std::string session);
    // Processor time the server's own thread has used (after start()), for measuring the relay.
    std::chrono::nanoseconds cpu_time() const;

    // Test hooks; each fails with kHooksDisabled without `test_hooks`.
    Status set_faults(const Faults& faults);
    Status set_lookup_answer(LookupAnswer answer);
    Status drop(std::string session, Side side);
    // Moves the Host's wait version on, answering its held long poll; gives the new version.
    Result<std::int64_t> wake_host(std::string tenant_id, std::string host_id);
    // How many of the Host's long polls the server holds now.
    Result<std::size_t> held_waits(std::string tenant_id, std::string host_id);
    Result<HostRecords> host_records(std::string tenant_id, std::string host_id);
    Result<std::vector<EndedSession>> ended_sessions();
    Status set_host_policy(std::string tenant_id, std::string host_id, security::Policy policy);
    // Members the Host's next heartbeat answer carries besides its own (one object per answer).
    Status queue_heartbeat_members(std::string tenant_id, std::string host_id, json::Object members);
    // The answers of the next crash report uploads, and the reports the Host's uploads left.
    Status script_crash_uploads(std::vector<CrashUploadAnswer> answers);
    Result<std::vector<crash_report::CrashSummary>> crash_reports(std::string tenant_id, std::string host_id);
    // The Host's answers to enrolment offers, oldest first.
    Result<std::vector<EnrollmentAnswer>> enrollment_answers(std::string tenant_id, std::string host_id) const;
    // A power request signed by this server's issuer, put into the Host's next heartbeat answer
    // and echoed by its accept.
    Status offer_power_request(std::string tenant_id, std::string host_id, std::string id, std::string envelope);
    // A rename order of `payload` signed by this server's issuer, put into the Host's next
    // heartbeat answer; its accept names the payload's `name`. Gives the envelope.
    Result<std::string> offer_rename_order(std::string tenant_id, std::string host_id, const json::Value& payload);
    // A Host action of `payload` signed by this server's issuer, put into the Host's next heartbeat
    // answer; its accept echoes it. Gives the envelope.
    Result<std::string> offer_host_action(std::string tenant_id, std::string host_id, const json::Value& payload);
    // The Host's reports on its work (starts and results), oldest first.
    Result<std::vector<WorkReport>> work_reports(std::string tenant_id, std::string host_id) const;
    // The output a signed command's chunks left, and the technician's stop of that command.
    Result<std::vector<std::uint8_t>> command_output(std::string tenant_id, std::string host_id,
                                                     std::string id) const;
    Status cancel_command(std::string tenant_id, std::string host_id, std::string id);
    // The next answers to `method` `path` (a target without its query), in order.
    Status script_answers(std::string method, std::string path, std::vector<ScriptedAnswer> answers);
    // Every request so far as it arrived (the hooks' own calls left out).
    Result<std::vector<SeenRequest>> seen_requests() const;
    // How the next Host key rotations are answered.
    Status script_key_rotation(KeyRotationScript script);
    // What the Host's sessions are granted with; a Host without it cannot be connected to.
    Status set_host_noise(std::string tenant_id, std::string host_id, HostNoise noise);
    // The grant envelope of a session the server made.
    Result<std::string> session_grant(const std::string& session);
    // A new one-time ticket for one of those sessions.
    Result<std::string> reissue_ticket(const std::string& session);
    // Scripts one route's next answers ("sessions", "redeem", "end", "disconnected").
    Status script_route(const std::string& route, RouteScript script);
    // What one of those routes accepted, oldest first.
    Result<std::vector<Accepted>> accepted(const std::string& route);
    // A launch of the Host for the technician; the reference its link carries.
    Result<std::string> file_launch(std::string tenant_id, std::string host_id);
    // Serves and takes the files of `folder` at /v1/test/files/{name}.
    Status serve_files(std::filesystem::path folder);
    // The release downloads: published documents and files are always served; how one is sent
    // (without length, a lying length, a changed byte, a stall, no answer) is a test hook.
    ReleaseRoutes& releases() { return releases_; }
    Status set_release_serving(const std::string& path, ReleaseServing serving);
    // The setup downloads that a HEAD under /downloads/ finds, and how each answers.
    DownloadRoutes& downloads() { return downloads_; }

private:
    struct Config {
        Faults faults;
        std::optional<LookupAnswer> lookup;
    };

    explicit DevServer(Options options);
    void add_routes();
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
    asio::awaitable<Response> relay_origin(const Request& request);
    asio::awaitable<void> relay_opening(Stream stream, Request request, RouteParams params);
    void log_answer(const Request& request, unsigned status) const;
    template <class F>
    auto on_server_thread(F f) -> decltype(f());

    Options options_;
    Accounts accounts_;
    std::optional<RequestSigner> signer_;
    RelayHub hub_;
    Router router_;
    std::unique_ptr<RemoteApi> remote_;  // made with the routes, once the signer exists
    std::unique_ptr<EnrollmentOffers> enrollment_offers_;  // made with remote_
    std::unique_ptr<SessionRoutes> session_routes_;
    std::unique_ptr<HostKeyRoute> host_key_;  // made with remote_
    std::unique_ptr<HostEnrollRoutes> enroll_;  // made with remote_
    std::unique_ptr<SignInApi> sign_in_;  // made with the routes, once the address is known
    std::unique_ptr<RecordingRoutes> recording_ = std::make_unique<RecordingRoutes>(accounts_);
    std::unique_ptr<LaunchRoutes> launches_;  // made with the routes, after remote_
    std::unique_ptr<ConsoleRoutes> console_;  // made with the routes, after remote_
    std::unique_ptr<EnrollmentRoutes> enrollments_;  // made after console_
    std::unique_ptr<WebsiteRoutes> website_;  // made with the routes, after sign_in_
    std::unique_ptr<AccountRoutes> account_routes_;  // made with the routes, after website_
    std::unique_ptr<ScriptLibraryRoutes> scripts_;  // made with the routes, after website_
    std::unique_ptr<CommandRunRoutes> command_runs_;  // made with the routes
    CrashReportRoutes crash_reports_{accounts_};
    FeedbackLoopRoutes feedback_loop_{accounts_};
    HostApiRoutes host_api_{accounts_};
    HostWorkRoutes host_work_{accounts_};
    std::unique_ptr<PowerRoutes> power_;  // made with the routes, after remote_
    std::unique_ptr<WakeRoutes> wakes_;  // made with the routes, after remote_
    FileRoute files_;
    ReleaseRoutes releases_;
    DownloadRoutes downloads_;
    Guarded<Config> config_;
    std::atomic<std::uint64_t> connections_{0}, lookups_{0}, relay_openings_{0};
    asio::ip::tcp::endpoint endpoint_;
    std::unique_ptr<asio::ssl::context> tls_;
    // Destroyed before everything above, which its pending work may still refer to.
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<ReflectorService> reflector_;
    std::thread thread_;
};

// The TLS server context with the certificate chain and key of these PEM files;
// the error names the file that cannot be read or used, and why.
Result<std::unique_ptr<asio::ssl::context>> load_tls_identity(const std::filesystem::path& certificate,
                                                              const std::filesystem::path& private_key);

// "127.0.0.1:8443" or "[::1]:8443" as an endpoint on a loopback address.
Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace velmora::devserver
