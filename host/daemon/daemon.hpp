#pragma once
// The Host daemon's one record, `Daemon`, which daemon start fills and the
// main loop owns, with the records it shares with other tasks (`HostStatus`,
// `LocalRequest`, the live session's control) and the two tables through
// which the loop reaches the work of other modules: `PassSteps` (start-up and
// the steps of a pass) and `AnswerHandlers` (the handlers of the heartbeat's
// answer, in the order the dispatch calls them). `daemon::run` fills the
// entries left empty with the real steps; one nobody fills means "nothing to
// do here"; tests fill them with spies.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/secret.hpp"
#include "engine/core/watch.hpp"
#include "engine/grants/replay_guard.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"
#include "host/commands/intake.hpp"
#include "host/daemon/api_client.hpp"
#include "host/daemon/host_status.hpp"
#include "host/daemon/housekeeping.hpp"
#include "host/daemon/identity_load.hpp"
#include "host/daemon/key_upkeep.hpp"
#include "host/daemon/live_session.hpp"
#include "host/daemon/prompts.hpp"
#include "host/daemon/local_requests.hpp"
#include "host/daemon/status.hpp"
#include "host/daemon/long_poll.hpp"
#include "host/daemon/signed_checks.hpp"
#include "host/identity/config.hpp"
#include "host/identity/rotation.hpp"
#include "host/state/storage.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;

// Who asked for a local control: their Windows session and sign-in, SID and whether they are
// an administrator.
struct Requester {
    security::WindowsTarget target;
    std::string sid;
    bool administrator = false;
};

// The status pipe server's requests to the main loop.
struct RefreshCode {
    security::WindowsTarget target;
};
using SetPcPassword = SetPasswordRequest;
struct Pause {
    Requester requester;
};
struct Resume {
    Requester requester;
};
struct EndSession {
    Requester requester;
    std::string session_id;
};
using LocalRequest = std::variant<RefreshCode, SetPcPassword, Pause, Resume, EndSession>;

// A task of the loop's runtime that can be asked whether it has ended and awaited.
class TaskHandle {
public:
    TaskHandle();
    // Starts `work` on `ex`; the handle ends with it.
    static TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work);
    bool finished() const;
    // Cancels the task at its current waiting point (on the task's own thread).
    void abort() const;
    boost::asio::awaitable<void> join() const;

private:
    struct State {
        std::atomic<bool> done{false};
        async::Notify ended;
        boost::asio::cancellation_signal abort;
    };
    std::shared_ptr<State> state_;
};

// The running support session; the session start fills it.
struct LiveSession {
    std::string id;
    LiveSessionFacts facts;
    // As started: its sign-in screen bit narrowed to what this PC allows.
    security::Grant grant;
    std::shared_ptr<SessionControl> control = std::make_shared<SessionControl>();
    std::shared_ptr<DesktopSlot> desktop = std::make_shared<DesktopSlot>();
    std::shared_ptr<InputHold> input_hold;
    TaskHandle task;
    // How the task ended, once it has: failed with the session's error, or panicked.
    std::shared_ptr<Guarded<std::pair<TaskEnd, std::string>>> outcome =
        std::make_shared<Guarded<std::pair<TaskEnd, std::string>>>(TaskEnd::finished, std::string());
};
// Sets the stopped-by-Host flag and cancels the session's token.
void stop_session_by_host(LiveSession& session);
// The session's facts as they stand: its participants as last reported, and running once its
// desktop is in the slot.
LiveSessionFacts session_facts(const LiveSession& session);

struct Daemon;

// Where a question during the live session is put, through `prompts`; no desktop while its
// workers are not up, or without a broker to ask with.
PromptPlace prompt_place(const Daemon& daemon, const LiveSession& live, std::shared_ptr<os::PromptBroker> prompts);

// How the start-up attempt's identity load ended (the load and its TPM recovery).
struct LoadedIdentity {
    identity::Config config;
    bool software_protected = false;
};
// NoIdentity and RetryLoad are the TPM recovery's (host/daemon/identity_load.hpp).
using IdentityLoad = std::variant<LoadedIdentity, NoIdentity, RetryLoad, Error>;

// The retry state daemon start keeps across its attempts.
struct StartRetry {
    std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(15);
    IdentityRecovery recovery;
    bool server_answered = false;
    std::uint32_t refused_answers = 0;
};

// What start-up and a pass call of other modules.
struct PassSteps {
    // Writes the identity record (identity.dpapi); a failure ends the loop.
    std::function<Status(Daemon&)> save_identity;
    // Daemon start.
    std::function<IdentityLoad(const state::HostStorage&, StartRetry&, StatusRecord&)> load_identity;
    // Started detached at step 14, each given the identity snapshot.
    std::function<void(Daemon&)> start_crash_upload;
    std::function<void(Daemon&, async::CancellationToken)> start_inventory;
    // Carries a command offer whose start the server took through its run, which lowers the
    // active count and sets the finished flag as it ends.
    std::function<void(Daemon&, commands::VerifiedCommand, commands::RegisteredRun)> run_command;

    // A pass, in its order.
    std::function<boost::asio::awaitable<void>(Daemon&)> reap_finished_tasks;
    std::function<void(Daemon&)> publish_status;
    std::function<void(Daemon&)> keep_session_bars;
    std::function<void(Daemon&)> announce_session;
    std::function<void(Daemon&)> drop_finished_maintenance;
    // Installed only: true when an update hold was taken; an error ends the loop.
    std::function<Result<bool>(Daemon&)> check_update_hold;
    std::function<void(Daemon&)> refresh_maintenance_copy;
    std::function<void(Daemon&)> check_tpm_protection;
    std::function<boost::asio::awaitable<void>(Daemon&)> check_pending_rotation;
    // The heartbeat and its answer; required.
    std::function<boost::asio::awaitable<ApiResult<json::Value>>(Daemon&)> send_heartbeat;
    // Before every wait.
    std::function<void(Daemon&)> publish_identity;

    // Local requests; a failure that ends the loop comes back as an error.
    std::function<boost::asio::awaitable<Status>(Daemon&, RefreshCode)> refresh_code;
    std::function<boost::asio::awaitable<Status>(Daemon&, SetPcPassword)> set_pc_password;
    std::function<boost::asio::awaitable<Status>(Daemon&, Pause)> pause;
    std::function<boost::asio::awaitable<Status>(Daemon&, Resume)> resume;
    std::function<boost::asio::awaitable<Status>(Daemon&, EndSession)> end_session;
};

// The handlers of the heartbeat's answer. Each is given the member it handles (null when it is
// absent or of another type, where the dispatch calls it anyway) and answers an error only
// when that error ends the main loop.
using MemberHandler = std::function<boost::asio::awaitable<Status>(Daemon&, const json::Value* member)>;
struct AnswerHandlers {
    MemberHandler enrollment;  // `enrollment`, every answer
    MemberHandler wakes;       // `wakes`
    MemberHandler jobs;        // `jobs`, an array
    // The pass's offer texts and its set of offer ids.
    std::function<boost::asio::awaitable<Status>(Daemon&, std::vector<std::string>, std::set<std::string>&)> commands;
    MemberHandler power;       // `power`, an array
    MemberHandler renames;     // `renames`, an array
    MemberHandler power_jobs;  // `powerJobs`, an array
    MemberHandler session_upkeep;     // `sessions` with a live session
    MemberHandler enrollment_offer;   // `enrollment` with a live session
    MemberHandler actions;            // `actions`
    MemberHandler key_rotation;       // the whole answer
    MemberHandler session_requests;   // `sessions` without a live session
    // Cancels command runs: every one without a policy, else as the policy and the pause say.
    std::function<void(Daemon&, const security::Policy*)> cancel_runs;
    // The deferred command offers, after the answer's.
    std::function<std::vector<std::string>(Daemon&)> deferred_offer_texts;
};

// The injected time of the daemon: its clock, and the real wait for a wait it means to make
// (tests move a manual clock instead of sleeping).
struct DaemonTimes {
    const Clock* clock = &system_clock();
    std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> wait =
        [](std::chrono::steady_clock::duration asked) { return asked; };
    std::chrono::steady_clock::time_point now() const { return clock->steady_now(); }
};

// The main loop's record.
struct Daemon {
    identity::Config config;
    const state::HostStorage* storage = nullptr;
    std::optional<HostApi> host_api;
    HttpClient client;
    SharedStatus status;
    std::optional<IdentityWatch> identity_watch;
    audit::EventLog* log = nullptr;
    identity::ProtectorStore* protectors = nullptr;
    async::BlockingPool pool;
    async::CancellationToken cancel;
    std::chrono::steady_clock::time_point next_tick{};
    std::shared_ptr<async::Notify> poll_wake = std::make_shared<async::Notify>();
    std::shared_ptr<std::atomic<bool>> poll_online = std::make_shared<std::atomic<bool>>(false);
    std::optional<async::Receiver<LocalRequest>> requests;
    std::optional<LiveSession> session;
    // The conversations of the Host's sessions.
    std::shared_ptr<chat::Hub> chat = std::make_shared<chat::Hub>();
    bool paused = false;
    std::optional<security::Policy> policy;
    bool embedded = false;
    std::optional<LastEnded> last_ended;
    std::optional<ResumeRecord> resume_record;
    std::map<std::string, std::uint64_t> refused_sessions;
    std::vector<std::string> seen_wakes;
    std::optional<std::string> prompted_offer;
    std::optional<TaskHandle> enrollment_task;
    // The running prompt's error once it has ended with one; empty otherwise.
    std::shared_ptr<Guarded<std::string>> enrollment_error = std::make_shared<Guarded<std::string>>();
    std::optional<std::string> announced_session;
    MaintenanceCopy maintenance;
    std::optional<HoldSeen> hold_seen;
    bool safe_mode_boot = false;
    std::optional<std::chrono::steady_clock::time_point> tpm_retry_at;
    bool software_protected = false;
    std::shared_ptr<SharedProtectorKind> protector_kind = std::make_shared<SharedProtectorKind>();
    PasswordLockout lockout;
    SessionBarTable session_bars;
    SessionBarStarter* session_bar_starter = nullptr;
    std::optional<identity::Pending> pending_rotation;
    std::chrono::steady_clock::time_point next_key_check{};
    std::chrono::steady_clock::time_point next_rotation_try{};
    std::optional<grants::ReplayGuard> replay_guard;
    std::uint32_t rejections = 0;
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    std::uint32_t failures = 0;
    // The script jobs in progress, which their tasks count down.
    std::shared_ptr<std::atomic<std::uint32_t>> running_scripts = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The running commands, and the offers whose start the server has not answered yet.
    commands::RunRegistry runs;
    commands::KeptOffers kept_offers;

    PassSteps steps;
    AnswerHandlers handlers;
    DaemonTimes times;
};

// The fields of the identity the signed-request verifiers read.
IdentityFields identity_fields(const identity::Config& config);

// Whether a one-time request's key is among the consumed ones.
bool is_consumed_key(const identity::Config& config, std::string_view key);
// Records the key as consumed until `until` and saves the identity; a failed save is the error.
Status consume_key(Daemon& daemon, std::string key, std::uint64_t until);
// Whether an acknowledgement's failure is a refusal the server will give again (a 4xx other than
// "too many requests"), after which the request is taken as done.
inline bool refused_for_good(const std::string& error_text) {
    return error_text.find("HTTP 4") != std::string::npos && !error_text.ends_with("HTTP 429");
}

}  // namespace velmora::daemon
