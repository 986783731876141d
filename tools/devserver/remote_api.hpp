#pragma once
// The development server's Host and session API: the Host's long poll, its
// session events, heartbeats and inventory uploads (authenticated by the Host's
// tenant, the Host id of the path and its secret), and a Viewer ending a
// session (by its sign-in bearer). Each route checks its method, path, headers
// and body shape and refuses anything else with a 4xx and {"message": text}.
// What the routes receive is kept in memory for tests to read.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/json/json.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/audit_ledger.hpp"
#include "tools/devserver/relay_hub.hpp"
#include "tools/devserver/request_signer.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/vitals_history.hpp"

namespace velmora::devserver {

inline constexpr std::size_t kMaxId = 256;
// What a resume of a session is refused with once a run-once PC has ended support.
inline constexpr std::string_view kSupportEndedAtPc =
    "Support has ended on the PC; ask the person there for a new code to connect again";
// The start of what it is refused with once its Host refused the session.
inline constexpr std::string_view kRefusedAtPc = "The PC refused the session: ";
// Added to a run-once PC's refusal that does not say so itself.
inline constexpr std::string_view kNewCodeNeeded = "; ask the person there for a new code to connect again";

// A Host id or session id as one path segment: 1 to kMaxId bytes, no control characters.
bool valid_id(std::string_view id);
// An X25519 public key as standard padded base64 of its 32 bytes, and nothing else.
bool valid_noise_key(std::string_view text);

// A Host is named by its tenant and its id, which is unique only within the tenant.
using HostKey = std::pair<std::string, std::string>;

// The body of the test hooks that name a Host: {"tenantId", "hostId"}.
struct HostRecord {
    std::string tenant_id;
    std::string host_id;
};
constexpr auto json_schema(std::type_identity<HostRecord>) {
    using namespace json;
    return strict_record<HostRecord>("struct HostRecord", field("tenantId", &HostRecord::tenant_id),
                                     field("hostId", &HostRecord::host_id));
}
// A test hook's session.
struct SessionRecord {
    std::string session;
};
constexpr auto json_schema(std::type_identity<SessionRecord>) {
    using namespace json;
    return strict_record<SessionRecord>("struct SessionRecord", field("session", &SessionRecord::session));
}

// The Host a request stands for: the Host id of its path, with the tenant and secret of its headers;
// a 400 or 401 refusal otherwise.
std::expected<HostKey, Response> host_of(const Request& request, const RouteParams& params, Accounts& accounts);

struct HostEvent {
    std::string session;
    std::string kind;
    std::string detail;
    std::optional<double> dropped_seconds_ago;
};

// What one Host has sent, in arrival order; heartbeats and inventories as the JSON values received.
struct HostRecords {
    std::vector<HostEvent> events;
    std::vector<json::Value> heartbeats;
    std::vector<json::Value> inventories;
    std::optional<std::uint64_t> last_heartbeat_at;  // Unix seconds
    std::optional<std::uint64_t> last_inventory_at;
};

// A session the server made, as the console lists it.
struct SessionSummary {
    std::string id;
    HostKey host;
    std::string user;
    std::uint64_t created = 0;  // Unix seconds
    bool ended = false;
    std::string reason;
    std::uint32_t permissions = 0;
    bool started = false;  // its Host said "session.started"
    bool by_code = false;  // joined with a run-once Host's support code
    std::optional<std::string> end_reason = {};  // "Consent denied" once its Host refused it
};

struct EndedSession {
    std::string session;
    std::string user;  // the Viewer user who ended it
};

// What a Host's sessions are granted with: its Noise static key (base64 of the X25519 public
// key), the client and the policy revision it holds, and whether its policy lets a session
// move onto the direct path.
struct HostNoise {
    std::string key;
    std::string client_id = "client-1";
    std::uint64_t policy_version = 7;
    bool direct = false;
};

// A test's say over one route ("sessions", "redeem", "end", "disconnected"): the next
// `fail_next` requests answer `fail_status`; a given `answer` replaces the body of a success.
struct RouteScript {
    unsigned fail_next = 0;
    unsigned fail_status = 503;
    std::optional<std::string> answer;
};

// One request a route accepted: its JSON body, the Viewer user, and the SHA-256 (lower-case
// hex) of the bearer token it carried, so tests can tell which token came without the server
// keeping it.
struct Accepted {
    json::Value body;
    std::string user;
    std::string bearer_digest;
};

// What a new session needs: the Host (by id, within `tenant_id` when one is given), the Viewer
// user it is granted to and that Viewer's Noise key.
struct SessionAsk {
    std::optional<std::string> tenant_id;
    std::string host_id;
    std::string user;
    std::string viewer_key;
    std::uint32_t permissions = 63;
    std::string reason = "Remote support";
    // A token of 64 hex digits for this session alone (a launch's), besides the user's sign-in.
    bool own_token = false;
    // The grant asks the person at the PC first (a run-once support Host's always does).
    bool consent_required = false;
    // The session this one resumes after a dropped connection, or takes over from another
    // technician (who is named), as a test asks.
    std::optional<std::string> resume_of{}, handoff_of{}, handed_over_by{};
    // The live session a colleague's grant watches.
    std::optional<std::string> observer_of{};
    // The name the grant gives the technician, for the person at the PC (else the user's id).
    std::optional<std::string> technician_name{};
    // As a test asks: consent given with the support code; the Windows sign-in the session is
    // for; consent by the PC's password, which the Viewer sealed (listed beside the session, its
    // hash in the grant); the direct path allowed or not (else as the Host's policy says).
    bool code_consent = false;
    std::optional<security::WindowsTarget> windows_target{};
    bool password_consent = false;
    std::optional<std::string> sealed_password{};
    std::optional<bool> direct{};
};

// A session the server made: bound to its parties, with its signed grant and one-time ticket.
struct GrantedSession {
    std::string id;  // 32 hex digits
    HostKey host;
    std::string grant;
    std::string ticket;
    std::uint32_t permissions = 0;
    std::string reason;
    SecretBytes token;  // empty without own_token
};

struct Refusal {
    http::status status;
    std::string message;
};

class RemoteApi {
public:
    // `hold`: how long a long poll is held while nothing changes (below the Host's 40-second limit).
    RemoteApi(Accounts& accounts, const RequestSigner& signer, RelayHub& hub, std::chrono::milliseconds hold)
        : accounts_(accounts), signer_(signer), hub_(hub), hold_(hold) {}

    void add_routes(Router& router);
    // The test hooks over HTTP (only for a server with test hooks):
    //   POST /v1/test/hosts/wake {"tenantId","hostId"}      moves the wait version on: {"version"}
    //   POST /v1/test/hosts/records {"tenantId","hostId"}   {"events","heartbeats","inventories"}
    //   GET /v1/test/ended-sessions                         {"sessions":[{"session","user"}]}
    //   POST /v1/test/sessions/end {"session"}              the server ends a session, as its
    //                                                       administrator would: {}
    //   POST /v1/test/vitals-collection {"enabled"}         whether the organisation records the
    //                                                       Hosts' load (on until set): {}
    //   POST /v1/test/session-permissions {"permissions"}   what a session that names none is
    //                                                       granted, as a client's policy would (63 until set): {}
    //   POST /v1/test/sessions {"tenantId","hostId","user","viewerKey","permissions","consentRequired","reason",
    //                           "resumeOf","handoffOf","handedOverBy","observerOf","codeConsent",
    //                           "windowsTarget","passwordConsent","password","direct"}
    //                                                       a session for a registered Host, as a technician
    //                                                       would ask for it: what a Viewer is told of it
    void add_test_routes(Router& router);

    // On the server's thread only: a Host's wait version (0 until first moved), and moving it on,
    // which answers every poll held for that Host.
    std::int64_t version(const HostKey& host) const;
    std::int64_t bump(const HostKey& host);
    // The server ends a session: its Host drops it from its next heartbeat and ends its side, and
    // the session is resumed no more. False for a session the server did not make.
    bool end_by_server(const std::string& session);
    // How many of the Host's polls are being held.
    std::size_t held(const HostKey& host) const;

    // What a session's relay ends are refused with (410) once it can no longer be relayed.
    std::optional<std::string> final_word(const std::string& session) const;

    // From any thread.
    HostRecords records(const HostKey& host) const;
    std::vector<EndedSession> ended_sessions() const;
    // Every session made so far, oldest first.
    std::vector<SessionSummary> sessions() const;
    // What the Host's sessions are granted with, once set.
    std::optional<HostNoise> host_noise(const HostKey& host) const;
    void set_host_noise(const HostKey& host, HostNoise noise);
    // The Host's new session key (given or rotated): its sessions are granted with it, under the
    // client and policy revision they had.
    void set_session_key(const HostKey& host, std::string key);
    // Makes and binds a session of a Host whose Noise key is set, or (with its tenant named) of a
    // Host that registered with its key: 404 for any other Host.
    std::expected<GrantedSession, Refusal> grant_session(const SessionAsk& ask);
    // How the grants name the technician a session is for, unless its ask names them: the name
    // the person at the PC is asked about ("Development Technician would like to help").
    void set_technician_names(std::function<std::string(const std::string& user)> names) {
        technician_names_ = std::move(names);
    }
    const RequestSigner& signer() const { return signer_; }
    // The grant envelope the server made for a session, if it made one.
    std::optional<std::string> session_grant(const std::string& session) const;
    // A new one-time ticket for a session the server made, as for a Viewer connecting to it again.
    std::optional<std::string> reissue_ticket(const std::string& session);
    void script_route(const std::string& route, RouteScript script);
    std::vector<Accepted> accepted(const std::string& route) const;
    // The policy the heartbeat answer carries, signed by the server's issuer; without one the
    // answer's "policy" is null. A policy without an expiry is signed afresh for each answer,
    // expiring 60 s after it.
    void set_policy(const HostKey& host, security::Policy policy);
    // Members that the Host's next heartbeat answer carries besides (or instead of) its own,
    // one object per answer, oldest first.
    void queue_answer_members(const HostKey& host, json::Object members);
    // Asked at each heartbeat answer, in the order added, for the members of what has come due
    // for the Host (a list member joins a queued one of the same name). Added before the server serves.
    using AnswerSource = std::function<json::Object(const HostKey&)>;
    void add_answer_source(AnswerSource source) { answer_sources_.push_back(std::move(source)); }
    // The policy set for the Host, if one was.
    std::optional<security::Policy> policy(const HostKey& host) const;
    // What the server recorded: sessions made and ended, and the events their Hosts posted.
    AuditLedger& ledger() { return ledger_; }
    // The load the Hosts' heartbeats and inventories reported, for the usage chart.
    VitalsHistory& vitals() { return vitals_; }

private:
    std::atomic<std::uint32_t> policy_permissions_{63};
    struct Waits {
        std::int64_t version = 0;
        std::list<asio::steady_timer*> held;
    };
    struct Session {
        HostKey host;
        std::string user;
        std::string grant;
        std::string ticket;
        bool redeemed = false;
        std::string reason;
        std::map<std::string, std::string> actions;  // a Viewer's in-session actions: id, kind
        std::uint64_t expires_at = 0;  // of its grant: a Host no longer takes it after this
        bool started = false;          // the Host said "session.started"
        bool ended = false;            // ended by its Viewer or by its Host
        std::uint64_t created = 0;
        bool closed = false;            // ended for good (not interrupted): it cannot be resumed
        std::uint32_t permissions = 0;  // granted
        std::optional<std::string> observer_of = {};  // a watcher's: the session it watches
        std::optional<std::string> resumes = {};      // a reconnect's: the interrupted session it resumes
        bool by_code = false;  // joined with the code a run-once Host showed, whatever its organisation
        std::optional<std::string> password = {};  // the sealed PC password its Host is given with it
        // What the person at the PC allowed, as its Host recorded it ("consent.accepted"); a resume
        // asks for no more, or the Host would ask again.
        std::optional<std::uint32_t> consented = {};
        // Why it can be neither resumed nor relayed: its Host refused it, or a run-once PC ended
        // support; what a resume of it, and its relay, are answered (410).
        std::optional<std::string> final_word = {};
        // Asking the PC again cannot reach it: a run-once PC ended support, so a new code is needed.
        bool needs_new_code = false;
        std::optional<std::string> end_reason = {};  // "Consent denied" once its Host refused it
    };
    struct Kept {
        std::map<HostKey, HostRecords> hosts;
        std::map<HostKey, security::Policy> policies;
        std::map<HostKey, std::vector<json::Object>> queued;
        std::map<HostKey, HostNoise> noise;
        std::map<std::string, Session> sessions;
        std::map<std::string, RouteScript> scripts;
        std::map<std::string, std::vector<Accepted>> accepted;
        std::vector<EndedSession> ended;
    };
    // What a registered Host's sessions are granted with: the key it registered with, its client
    // and its policy's revision; none for a Host that did not register or has no key yet.
    std::optional<std::pair<HostKey, HostNoise>> registered_host(const HostKey& host) const;
    // The Viewer user of a request about `session`, who must be the one it was granted to.
    std::expected<std::string, Response> session_owner(const Request& request, const std::string& session);
    // Whether `user` may ask the Host named `host_id` for a session by its id: any Host but a
    // run-once PC, and that one only for the technician who joined it with its code.
    bool may_ask_by_id(const std::string& host_id, const std::string& user);
    // The scripted failure this request of `route` answers, if one is due.
    std::optional<Response> scripted_failure(const Request& request, const std::string& route);
    // The heartbeat answer's "sessions" for a Host: each of its sessions that has not ended, pending
    // until the Host starts it (and while its grant lasts), active after; beside a session granted
    // with a sealed PC password, that "password".
    json::Array host_sessions(const HostKey& host) const;
    // Records an accepted request and gives the route's answer: the scripted one or `fallback`.
    Response accept(const Request& request, const std::string& route, json::Value body, const std::string& user,
                    std::string fallback);

    // Grants `user` a new session to `host`, kept on the session record; the answer of a creation.
    // What a Viewer is told of a session granted for it.
    json::Object session_answer(const GrantedSession& granted) const;
    // The session routes of a Viewer that come back to a session (session_routes.hpp).
    friend class SessionRoutes;

    asio::awaitable<Response> wait(const Request& request, const RouteParams& params);
    asio::awaitable<Response> event(const Request& request, const RouteParams& params);
    asio::awaitable<Response> heartbeat(const Request& request, const RouteParams& params);
    asio::awaitable<Response> inventory(const Request& request, const RouteParams& params);
    asio::awaitable<Response> end_session(const Request& request, const RouteParams& params);
    asio::awaitable<Response> create_session(const Request& request);
    asio::awaitable<Response> redeem(const Request& request, const RouteParams& params);
    asio::awaitable<Response> disconnected(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    const RequestSigner& signer_;
    RelayHub& hub_;
    std::chrono::milliseconds hold_;
    std::function<std::string(const std::string& user)> technician_names_;
    std::map<HostKey, Waits> waits_;  // the server's thread only
    mutable Guarded<Kept> kept_;
    std::vector<AnswerSource> answer_sources_;
    AuditLedger ledger_;
    VitalsHistory vitals_;
};

}  // namespace velmora::devserver
