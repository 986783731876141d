// velmora-devhost: a development Host that runs every session the development server grants
// its Host account, on an X display, with the real desktop side and Host session engine.
//
//   velmora-devhost --server ORIGIN --issuer-key KEY --accounts FILE [--display :N] [--client ID] [--manage]
//
//   ORIGIN   the development server, e.g. https://127.0.0.1:8443 (trusted through SSL_CERT_FILE)
//   KEY      the run's issuer key, which the server writes with --issuer-key-file: grants are
//            opened with it, as an installed Host opens them with its configuration's issuer
//   FILE     the server's accounts file; the Host account is its first "hosts" entry
//   :N       the X display (by default $DISPLAY)
//   ID       the client the Host's policy names (the server grants for "client-1")
//   --manage the sessions answer management requests with this PC's own management code
//
// It tells the server its Noise key, then takes the sessions listed in its heartbeat answers:
// a pending one is opened and verified as the Host verifies a grant and then run; a live one
// that is listed no more is stopped; the session's audit events are posted to the server as the
// Host posts them. One line per event on standard output; SIGINT or SIGTERM
// stops the live session and ends the program.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/grants/replay_guard.hpp"
#include "engine/json/value.hpp"
#include "engine/security/envelope.hpp"
#include "engine/security/verify.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/keys.hpp"
#include "host/daemon/api_client.hpp"
#include "host/daemon/heartbeat.hpp"
#include "host/manage/dispatch.hpp"
#include "platform/os/system_load.hpp"
#include "tools/devhost/session_host.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

constexpr std::string_view kUsage =
    "usage: velmora-devhost --server ORIGIN --issuer-key KEY --accounts FILE [--display :N] [--client ID] [--manage]\n";
// How often the heartbeat is posted while nothing wakes the Host sooner.
constexpr std::chrono::milliseconds kHeartbeatEvery{500};
// What the Host's policy allows; the grant's own bits narrow it.
constexpr std::uint32_t kPolicyPermissions = 0x1FF;
constexpr std::uint64_t kPolicyRevision = 7;

void say(std::string_view line) {
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const std::string* text_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

// The first Host of the server's accounts file: tenant, id and secret.
Result<identity::Config> host_account(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return fail("Cannot read the accounts file " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    auto value = json::read<json::Value>(text.str());
    if (!value) return fail("The accounts file is not JSON: " + value.error().message());
    const json::Value* hosts = value->find("hosts");
    const json::Array* list = hosts != nullptr ? hosts->as_array() : nullptr;
    if (list == nullptr || list->empty()) return fail(std::string("The accounts file names no Host"));
    const json::Value& first = list->front();
    const std::string* tenant = text_of(first, "tenantId");
    const std::string* host = text_of(first, "hostId");
    const std::string* secret = text_of(first, "secret");
    if (tenant == nullptr || host == nullptr || secret == nullptr)
        return fail(std::string("The accounts file's Host needs \"tenantId\", \"hostId\" and \"secret\""));
    identity::Config config;
    config.tenant_id = *tenant;
    config.host_id = *host;
    config.credential = SecretBytes(std::string_view(*secret));
    return config;
}

class DevHost {
public:
    DevHost(asio::io_context& io, identity::Config config, daemon::HttpClient client, std::string issuer_key,
            std::string display, transport::StaticKeyPair keys, std::filesystem::path folder)
        : config_(std::move(config)),
          client_(std::move(client)),
          issuer_key_(std::move(issuer_key)),
          display_(std::move(display)),
          keys_(std::move(keys)),
          folder_(std::move(folder)),
          guard_(config_.tenant_id, config_.host_id, config_.client_id, keys_.public_key),
          timer_(io) {}

    // Sessions from now on answer management requests, each with its own list cache.
    void answer_management() { manage_ = true; }

    void stop() {
        stopping_ = true;
        timer_.cancel();
        if (live_) live_->host->stop();
    }

    asio::awaitable<int> run() {
        // Built before the wait: GCC 12 cannot keep a braced list alive across co_await.
        json::Value key = json::object({{"publicKey", keys_.public_key}});
        auto registered =
            co_await daemon::HostApi::post(config_, client_, host_path("/session-key"), std::move(key));
        if (!registered) {
            say("velmora-devhost: the server did not take the Host's key: " + registered.error().text());
            co_return 1;
        }
        say("velmora-devhost: Host " + config_.host_id + " on display " + display_ + ", key registered at " +
            config_.server);
        while (!stopping_ || live_) {
            if (!stopping_) {
                auto answer = co_await daemon::send_heartbeat(config_, client_, facts(), listing());
                if (!answer) say("velmora-devhost: heartbeat failed: " + answer.error().text());
                else co_await take(*answer);
            }
            co_await reap();
            co_await wait_for_work();
        }
        say("velmora-devhost: stopped");
        co_return 0;
    }

private:
    struct Live {
        std::string id;
        std::unique_ptr<devhost::SessionHost> host;
        bool announced = false;
        std::size_t audits_posted = 0;
    };

    std::string host_path(std::string_view rest) const { return "/v1/remote/hosts/" + config_.host_id + std::string(rest); }

    // The machine's own load, as an installed Host reports its PC's.
    daemon::HeartbeatFacts facts() {
        daemon::HeartbeatFacts facts;
        facts.vitals = os::sample_system_load(load_sample_);
        return facts;
    }
    daemon::SessionListing listing() const {
        return [label = "X display " + display_]() -> Result<std::vector<os::WindowsSession>> {
            return std::vector<os::WindowsSession>{{"1", label, 1, true}};
        };
    }

    // The one place the Host waits between passes. The Host's long poll wakes it the moment the
    // server's version moves; until this program runs the long poll, a short timer stands in.
    asio::awaitable<void> wait_for_work() {
        timer_.expires_after(kHeartbeatEvery);
        co_await timer_.async_wait(transport::use_tuple);
    }

    asio::awaitable<void> post_event(const std::string& session, std::string_view kind, const std::string& detail) {
        json::Value body = json::object({{"kind", std::string(kind)}, {"detail", detail}});
        auto posted =
            co_await daemon::HostApi::post(config_, client_, host_path("/sessions/" + session + "/events"), std::move(body));
        if (!posted) say("velmora-devhost: session " + session + ": posting " + std::string(kind) + " failed: " +
                         posted.error().text());
    }

    // What a heartbeat answer asks of the Host.
    asio::awaitable<void> take(const json::Value& answer) {
        const json::Value* sessions = answer.find("sessions");
        const json::Array* list = sessions != nullptr ? sessions->as_array() : nullptr;
        if (list == nullptr) {
            say("velmora-devhost: the server's answer did not list sessions");
            if (live_) live_->host->stop();
            co_return;
        }
        if (live_) {
            const bool listed = std::any_of(list->begin(), list->end(), [&](const json::Value& e) {
                const std::string* id = text_of(e, "id");
                return id != nullptr && *id == live_->id;
            });
            if (!listed) {
                say("velmora-devhost: session " + live_->id + ": no longer listed, stopping it");
                live_->host->stop();
            }
            co_return;
        }
        for (const json::Value& entry : *list) {
            const std::string* id = text_of(entry, "id");
            const std::string* state = text_of(entry, "state");
            const json::Value* observer = entry.find("observerOf");
            if (id == nullptr || state == nullptr || *state != "pending" || (observer != nullptr && !observer->is_null()) ||
                refused_.contains(*id))
                continue;
            co_await start(*id, entry);
            co_return;
        }
    }

    // Opens and verifies a pending request's grant as the Host does, then runs its session.
    asio::awaitable<void> start(const std::string& id, const json::Value& entry) {
        const std::string* envelope = text_of(entry, "grant");
        auto grant = envelope != nullptr ? security::open_signed_grant(*envelope, issuer_key_)
                                         : Result<security::Grant>(fail(std::string("Missing grant")));
        const std::uint64_t now = unix_now();
        const security::Policy policy{1, config_.tenant_id, config_.client_id, config_.host_id, kPolicyPermissions,
                                      "Unattended", false, kPolicyRevision, now + 60};
        Status verified = grant ? security::verify_grant(guard_, *grant, policy, now) : Status(fail(grant.error()));
        if (verified && grant->session_id != id) verified = fail(std::string("The grant is for another session"));
        if (!verified) {
            refused_.insert(id);
            say("velmora-devhost: session " + id + ": refused: " + verified.error().message());
            co_await post_event(id, "consent.denied", verified.error().message());
            co_return;
        }
        say("velmora-devhost: session " + id + ": granted to " + grant->technician_name + ", starting");
        devhost::SessionHost::Setup setup{config_.server, display_, folder_ / "input-desktop", *grant,
                                          grant->permissions & policy.permissions, keys_};
        setup.host_secret = config_.credential;
        if (manage_) {
            auto state = std::make_shared<manage::ManageState>(0);
            setup.manage = [state](const manage::Request& r) { return manage::dispatch_service_request(*state, r); };
        }
        live_ = Live{id, std::make_unique<devhost::SessionHost>(std::move(setup))};
    }

    // Announces a session the Viewer joined and ends the one that finished.
    asio::awaitable<void> reap() {
        if (!live_) co_return;
        if (!live_->announced) {
            for (const std::string& e : live_->host->events()) {
                auto event = json::read<json::Value>(e);
                const std::string* type = event ? text_of(*event, "type") : nullptr;
                if (type != nullptr && *type == "active") {
                    live_->announced = true;
                    say("velmora-devhost: session " + live_->id + ": started");
                    co_await post_event(live_->id, "session.started", "Viewer connected");
                    break;
                }
            }
        }
        // The session's audit events go to the server as the Host daemon posts them, in order and
        // before the session's end, so its record of the session holds them (name, then detail).
        const std::vector<std::string> audits = live_->host->audits();
        for (; live_->audits_posted < audits.size(); ++live_->audits_posted) {
            const std::string& audit = audits[live_->audits_posted];
            const std::size_t colon = audit.find(": ");
            const std::string kind = audit.substr(0, colon);
            const std::string detail = colon == std::string::npos ? std::string() : audit.substr(colon + 2);
            auto posting = post_event(live_->id, kind, detail);
            co_await std::move(posting);
            // A test that reads the session's record back waits for this line rather than guessing.
            say("velmora-devhost: session " + live_->id + ": posted " + kind);
        }
        if (!live_->host->finished()) co_return;
        Status result = live_->host->wait();
        const std::string id = live_->id;
        live_.reset();
        if (result) {
            say("velmora-devhost: session " + id + ": ended");
            co_await post_event(id, "session.ended", "Session ended");
        } else {
            say("velmora-devhost: session " + id + ": ended with an error: " + result.error().chain());
            co_await post_event(id, "session.interrupted", result.error().message());
        }
    }

    identity::Config config_;
    daemon::HttpClient client_;
    std::string issuer_key_;
    std::string display_;
    transport::StaticKeyPair keys_;
    std::filesystem::path folder_;
    grants::ReplayGuard guard_;
    asio::steady_timer timer_;
    std::optional<Live> live_;
    std::set<std::string> refused_;
    bool stopping_ = false;
    bool manage_ = false;
    std::optional<os::LoadSample> load_sample_;  // the processor's counters at the previous heartbeat
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "velmora-devhost: %s\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string server, issuer_key, accounts, client = "client-1";
    const char* display_env = std::getenv("DISPLAY");
    std::string display = display_env != nullptr ? display_env : "";
    bool manage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        if (flag == "--manage") {
            manage = true;
            continue;
        }
        if (flag != "--server" && flag != "--issuer-key" && flag != "--accounts" && flag != "--display" &&
            flag != "--client")
            return usage_error("unknown option " + std::string(flag));
        if (i + 1 >= argc) return usage_error(std::string(flag) + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--server") server = value;
        else if (flag == "--issuer-key") issuer_key = value;
        else if (flag == "--accounts") accounts = value;
        else if (flag == "--display") display = value;
        else client = value;
    }
    if (server.empty() || issuer_key.empty() || accounts.empty())
        return usage_error("--server, --issuer-key and --accounts are required");
    if (display.empty()) return usage_error("no X display: set DISPLAY or give --display");

    auto config = host_account(accounts);
    if (!config) return usage_error(config.error().message());
    config->server = server;
    config->client_id = client;
    auto keys = transport::generate_static_keypair();
    auto http = daemon::build_api_client();
    if (!keys || !http) {
        std::fprintf(stderr, "velmora-devhost: %s\n", (keys ? http.error() : keys.error()).chain().c_str());
        return 1;
    }
    std::string folder_template = (std::filesystem::temp_directory_path() / "velmora-devhost-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) {
        std::perror("velmora-devhost: mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folder_template;

    int code = 1;
    {
        asio::io_context io{1};
        DevHost host(io, std::move(*config), std::move(*http), issuer_key, display, std::move(*keys), folder);
        if (manage) host.answer_management();
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            say("velmora-devhost: stopping");
            host.stop();
        });
        asio::co_spawn(io, host.run(), [&](std::exception_ptr e, int result) {
            code = e ? 1 : result;
            signals.cancel();
        });
        io.run();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return code;
}
