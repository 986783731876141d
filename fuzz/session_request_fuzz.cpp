// The "sessions" list of a heartbeat answer through the session requests
// (with their PC password check) or, with a live session, through its upkeep
// and watcher requests, with a fixed issuer and identity and tasks that only
// record. No crash; no session started and no watcher verified for a grant
// this run's issuer did not sign for that purpose; no more than eight
// participants read from an entry.
//
// Input: a selector byte (bit 0: a live session "s-1"; bit 1: the Host not
// enrolled, so PC password sessions are taken), then JSON text in which
// "$GRANT", "$PWGRANT" and "$WATCHER" (with their quotes) stand for envelopes
// of a session grant, a PC password session grant and a watcher grant of
// "s-1", and "$PASSWORD" for the password sealed for the second.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/identity/sealed.hpp"
#include "engine/json/value.hpp"
#include "fuzz/support/host_policy.hpp"
#include "fuzz/support/marks.hpp"
#include "fuzz/support/pc_password_host.hpp"
#include "fuzz/support/run_issuer.hpp"
#include "host/daemon/live_upkeep.hpp"
#include "host/daemon/session_requests.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

constexpr std::uint64_t kNow = 1'000'000;
constexpr const char* kViewerKey = "dmlld2VyIHN0YXRpYyBrZXkgb2YgMzIgYnl0ZXMhISE=";

struct Fixed {
    fuzzing::PcPasswordHost host{kNow};
    std::string password = host.seal(kViewerKey, kNow);  // sealed
    std::string grant, password_grant, watcher;

    json::Object payload(const std::string& session_id) const {
        return json::Object{{"version", 1},           {"tenantId", "t"},         {"clientId", "c"},
                            {"hostId", "h"},          {"sessionId", session_id}, {"technicianId", "tech"},
                            {"technicianName", "Ana"}, {"viewerKey", kViewerKey}, {"hostKey", host.public_key},
                            {"permissions", 3},       {"consentRequired", true}, {"issuedAt", kNow},
                            {"expiresAt", kNow + 120}, {"policyVersion", 1},      {"reason", "r"}};
    }

    Fixed() {
        grant = fuzzing::run_issuer().envelope(json::to_text(json::Value(payload("g-1"))));
        json::Object pw = payload("g-pw");
        pw["passwordConsent"] = true;
        pw["passwordSeal"] = identity::sha256_hex(password);
        password_grant = fuzzing::run_issuer().envelope(json::to_text(json::Value(pw)));
        json::Object w = payload("w-1");
        w["permissions"] = 1;
        w["observerOf"] = "s-1";
        watcher = fuzzing::run_issuer().envelope(json::to_text(json::Value(w)));
    }
};

const Fixed& fixed() {
    static const Fixed f;
    return f;
}

std::string substitute(std::string text) {
    const fuzzing::Mark marks[] = {{"\"$GRANT\"", &fixed().grant},
                                   {"\"$PWGRANT\"", &fixed().password_grant},
                                   {"\"$WATCHER\"", &fixed().watcher},
                                   {"\"$PASSWORD\"", &fixed().password}};
    return fuzzing::replace_marks(std::move(text), marks);
}

void run(const json::Value& sessions, bool live, bool pending) {
    static asio::thread_pool threads(1);
    static ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
    daemon::Daemon d;
    d.config.tenant_id = "t";
    d.config.client_id = "c";
    d.config.host_id = "h";
    d.config.public_key = fixed().host.public_key;
    d.config.private_key = fixed().host.private_key();
    d.config.issuer = fuzzing::run_issuer().key_text;
    d.config.pending = pending;
    d.config.pc_password = fixed().host.verifier;
    d.status = std::make_shared<Guarded<daemon::HostStatus>>();
    d.times.clock = &clock;
    d.pool = async::blocking_pool(threads);
    d.policy = fuzzing::host_policy("Unattended", false, kNow + 60);
    d.replay_guard.emplace("t", "h", "c", fixed().host.public_key);
    d.replay_guard->raise_policy_floor(1);
    d.steps.save_identity = [](daemon::Daemon&) -> Status { return {}; };
    if (live) {
        daemon::LiveSession& s = d.session.emplace();
        s.id = "s-1";
    }

    daemon::SessionRequestSteps steps;
    steps.post_event = [](daemon::Daemon&, std::string, std::string, std::string) -> asio::awaitable<void> {
        co_return;
    };
    steps.start_session = [](daemon::Daemon&, security::Grant g, bool password) -> asio::awaitable<Status> {
        // Only the grants this run's issuer signed can start, the password one only as such.
        if (g.session_id != (password ? "g-pw" : "g-1")) std::abort();
        co_return Status{};
    };
    daemon::UpkeepSteps upkeep;
    upkeep.check_target = [](const security::WindowsTarget&) -> Status { return {}; };
    upkeep.start_watcher = [](daemon::Daemon&, std::string, Result<security::Grant> verified) {
        if (verified && verified->session_id != "w-1") std::abort();
    };

    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if (live)
                daemon::keep_live_session(d, sessions, upkeep);
            else
                (void)co_await daemon::handle_session_requests(d, sessions, steps);
            done = true;
        },
        asio::detached);
    io.run();
    if (!done) std::abort();

    if (sessions.is_array())
        for (const json::Value& entry : *sessions.as_array())
            if (daemon::read_participants(entry).size() > daemon::kMaxParticipants) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    auto parsed = json::from_text<json::Value>(
        substitute(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
    if (!parsed) return 0;
    run(*parsed, (selector & 1) != 0, (selector & 2) != 0);
    return 0;
}
