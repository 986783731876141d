#pragma once
// The body of the in-process Host's task: the Host's key, its replay guard restored from the
// sealed record of used grants, the side tasks (inventory, crash reports, the server watcher),
// then the support loop, and the teardown that waits for the running session before it returns.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "desktop/pellwin/in_process_host.hpp"
#include "desktop/runtime/host_wait.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/guarded.hpp"
#include "engine/grants/replay_guard.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/verify.hpp"
#include "engine/session/host/prompt_hold.hpp"
#include "engine/transport/keys.hpp"

namespace velmora::session {
class HostDesktop;
}

namespace velmora::desktop::pellwin {

// What a session task hands back when its session was interrupted, so that a reconnecting
// grant may reuse the consent: its consent_time is when the session was found interrupted.
using ConsentRecord = security::PriorConsent;

// The per-session record that the session task, its watcher tasks and the engine share: the
// questions open during the session (which hold the technician's input) and the session's
// desktop while the engine may use it.
struct SessionLock {
    explicit SessionLock(const boost::asio::any_io_executor& ex)
        : prompts(std::make_shared<session::host::PromptState>(ex)) {}
    std::shared_ptr<session::host::PromptState> prompts;
    Guarded<std::shared_ptr<session::HostDesktop>> desktop;
};

// The sending end of the running session's watcher channel.
using WatcherSlot = Guarded<std::optional<async::Sender<security::Grant>>>;
inline constexpr std::size_t kWatcherChannel = 4;

// The session task running now: its id, its stop (a child of the Host's), a token its task
// cancels when it has ended, which the teardown awaits, and whether the Host ended it for a
// reason of the server's (then it is not resumable). Its task leaves its consent record in
// `result` before it cancels `ended`.
struct CurrentSession {
    std::string id;
    async::CancellationToken stop;
    async::CancellationToken ended;
    std::shared_ptr<std::atomic<bool>> ended_by_host;
    std::shared_ptr<Guarded<std::optional<ConsentRecord>>> result = std::make_shared<Guarded<std::optional<ConsentRecord>>>();
    // What the person at the PC allowed, which a hand-over of this session may not exceed.
    std::uint32_t permissions = 0;
    // Set by its task once the server took the session's end ("session.ended" or
    // "session.interrupted").
    std::shared_ptr<std::atomic<bool>> end_heard = std::make_shared<std::atomic<bool>>(false);
};

// How long after a run-once support session ended a resume of it (with its consent record) or
// a hand-over of it (without) may still follow.
inline constexpr std::uint64_t kDroppedWithConsentSeconds = 300;
inline constexpr std::uint64_t kDroppedSeconds = 30;
// What the server is told of a run-once support session that the person at the PC ended.
inline constexpr std::string_view kSupportEndedAtPc = "The person at the PC ended support";

// A run-once support session that has ended: until its deadline a hand-over of it may follow.
struct DroppedSession {
    std::string id;
    std::uint64_t deadline = 0;
    bool resumable = false;
    std::uint32_t permissions = 0;  // consented for it
};

// What run_host owns for the Host's whole run and lends to the support loop.
struct HostRun {
    security::HostConfig config;
    std::shared_ptr<HostApp> app;
    async::CancellationToken stop;
    transport::StaticKeyPair keys;
    grants::ReplayGuard guard;
    // grants.dpapi, absent in run-once support and when the data folder is unknown.
    std::optional<std::filesystem::path> used_grants;
    std::shared_ptr<runtime::HostWake> wake;
    std::optional<CurrentSession> current;
    // Pending request -> the time until which it is not taken again.
    std::map<std::string, std::uint64_t> refused = {};
    std::optional<ConsentRecord> last_consent = {};
    std::optional<DroppedSession> dropped = {};
    // The watcher requests already handed to a task for the current session.
    std::set<std::string> watcher_ids = {};
    std::shared_ptr<WatcherSlot> watcher_slot = std::make_shared<WatcherSlot>();
    std::shared_ptr<SessionLock> session_lock = {};
};

// The support loop: runs until the Host's stop or its own end; its result is the Host's.
using SupportLoop = std::function<boost::asio::awaitable<Status>(HostRun& run)>;

// The side tasks of a Host start, each given only what it needs; an empty one is not started.
struct HostSideTasks {
    // The inventory report, until `stop` (a child of the Host's stop) is cancelled. It posts as
    // the Host and needs nothing of its keys.
    std::function<boost::asio::awaitable<void>(runtime::HostConfig config, async::CancellationToken stop)> inventory;
    // The upload of stored crash reports as this Host; runs to its end, never cancelled.
    std::function<void(std::string server, std::string tenant_id, std::string host_id, SecretBytes credential)>
        crash_upload;
    // The server watcher, which wakes the loop when the server's events move; aborted at the
    // teardown. Empty: the long poll of runtime/host_wait.
    std::function<boost::asio::awaitable<void>(runtime::HostConfig config, async::CancellationToken stop,
                                               std::shared_ptr<runtime::HostWake> wake)>
        server_watcher;
};

struct HostRunServices {
    HostServices* host = nullptr;
    HostSideTasks side;
    SupportLoop support_loop;
    // Tells the server, on its own and until `until` (seconds since 1970), that the session
    // ended (tell_end_until_heard). Empty: nothing more is told.
    std::function<void(security::HostConfig config, std::string session_id, std::uint64_t until)> tell_end;
};

// Restores `guard` from the sealed record at `path`, as read at `now`. A record that is missing,
// unreadable, not unsealable, malformed or of another version raises the watermark to now + 210
// and gives true (the person at the PC is told); one of another Host identity is ignored.
bool restore_used_grants(secure_store::KeyStore& keys, const std::filesystem::path& path, grants::ReplayGuard& guard,
                         std::uint64_t now);

// The same for the record's unsealed text.
bool restore_record_text(std::string_view text, grants::ReplayGuard& guard, std::uint64_t now);

// The Host task's body, as HostServices::run_host.
boost::asio::awaitable<Status> run_host(HostRunServices& services, security::HostConfig config,
                                        std::shared_ptr<HostApp> app, async::CancellationToken stop);

}  // namespace velmora::desktop::pellwin
