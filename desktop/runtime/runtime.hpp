#pragma once
// The desktop program's central state, and the small states beside it. Each
// field has its own lock, held only to copy or update it, never across a wait,
// and never two at once, but for a session's frame queue taken under
// `viewer_sessions`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/value.hpp"
#include "engine/transport/keys.hpp"
#include "desktop/launch/links.hpp"
#include "desktop/runtime/launch_mode.hpp"
#include "desktop/session/session_control.hpp"
#include "desktop/session/viewer_session.hpp"

namespace velmora::desktop::runtime {

// A lock that is only ever tried, never waited for, and whose guard may be released on any
// thread: readers share it, one writer excludes everyone.
class TryLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), writer_(o.writer_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                writer_ = o.writer_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() noexcept;

    private:
        friend class TryLock;
        Guard(TryLock* owner, bool writer) : owner_(owner), writer_(writer) {}
        TryLock* owner_ = nullptr;
        bool writer_ = false;
    };

    std::optional<Guard> try_read();
    std::optional<Guard> try_write();

private:
    std::atomic<int> state_{0};  // -1: one writer; n > 0: n readers
};

// The answer slot of one consent question: the waiting task holds the slot, the table only a
// weak reference, so an answer after the task gave up is seen as expired.
struct ConsentSlot {
    std::mutex mutex;
    std::optional<std::uint32_t> permissions;
};

struct EtagEntry {
    std::string etag;
    std::string body;
};

// The control record of each running Viewer session by id. A session's task removes its
// records only while they are still its own: a second connection with the same id replaces
// them, and the replaced task's end then leaves the new ones alone.
class SessionTable {
public:
    // Puts a session's record in, replacing (and giving back) any record of that id.
    std::shared_ptr<SessionControl> insert(const std::string& id, std::shared_ptr<SessionControl> control);
    std::shared_ptr<SessionControl> find(const std::string& id) const;
    // Takes the record of `id` out and gives it back.
    std::shared_ptr<SessionControl> take(const std::string& id);
    // Takes the record of `id` out only when it is `instance`.
    bool erase_if_same(const std::string& id, const SessionControl* instance);
    bool contains(const std::string& id) const { return sessions_.contains(id); }
    bool empty() const { return sessions_.empty(); }
    std::size_t size() const { return sessions_.size(); }
    // Takes every session out and cancels each.
    void clear();

private:
    std::map<std::string, std::shared_ptr<SessionControl>> sessions_;
};

// The main window's normal form, kept while it serves as the session bar.
struct SavedWindowState {
    std::optional<std::pair<int, int>> size;  // inner size, physical pixels, when it was known
};

inline constexpr std::size_t kEtagCacheLimit = 64;
inline constexpr std::size_t kMaxQueuedLaunches = 4;

// A redeemed launch waiting for the technician's answer: what its connection needs.
struct PendingLaunch {
    std::string grant;  // the signed envelope as the server sent it
    std::string issuer_key;
    std::string ticket;
};

// How long a file request waits for its answer once the session took the command.
inline constexpr std::chrono::seconds kFileReplyLimit{30};

// The built-in server; `set_server` and a restored sign-in replace it.
inline constexpr std::string_view kDefaultServer = "https://remote.velmora.example";

class Runtime {
public:
    Runtime();

    TryLock update_lock;
    TryLock host_start_lock;
    Guarded<std::string> server_url;
    Guarded<SecretBytes> sign_in_token;
    Guarded<std::map<std::string, SecretBytes>> session_tokens;  // session id -> its access token
    Guarded<SessionTable> session_controls;                   // session id -> its control record
    // session id -> what its windows need; a queue's lock may be taken under this one.
    Guarded<std::map<std::string, ViewerSession>> viewer_sessions;
    // The stop of the in-process Host, present exactly while one runs; only its starts and stops
    // touch it.
    Guarded<std::optional<async::CancellationToken>> host_cancel;
    Guarded<std::map<std::string, std::weak_ptr<ConsentSlot>>> pending_consents;
    Guarded<std::map<std::string, EtagEntry, std::less<>>> etag_cache;
    Guarded<std::optional<std::string>> saved_sign_in;  // path of the saved sign-in, when one exists
    // Launch links waiting for the front-end, oldest first, at most kMaxQueuedLaunches.
    Guarded<std::deque<launch::QueuedLaunch>> launches;
    // The Host id of the latest connect link, until the front-end takes it.
    Guarded<std::optional<std::string>> connects;
    // session id -> a launch for another organisation, until the technician answers.
    Guarded<std::map<std::string, PendingLaunch>> pending_launches;
    Guarded<std::optional<SavedWindowState>> session_bar_state;
    // "<session id>:<request id>" -> the reply slot of a file request waiting for its answer.
    Guarded<std::map<std::string, async::Sender<json::Value>>> file_replies;
    // kFileReplyLimit; set before any session starts (tests shorten it).
    std::chrono::steady_clock::duration file_reply_limit = kFileReplyLimit;

    // The Viewer's static key, made on first use and kept for the life of the process.
    Result<std::string> viewer_public_key();
    Result<transport::StaticKeyPair> viewer_key();

    // Forgets the sign-in: the token wiped, the answer cache emptied. 0: nothing saved is left,
    // 1: the saved sign-in is blocked, 2: it could be neither removed nor blocked.
    int clear_sign_in();

    // Registers a consent question and gives the waiting side its slot.
    std::shared_ptr<ConsentSlot> expect_consent(const std::string& session_id);

private:
    Guarded<std::optional<transport::StaticKeyPair>> viewer_key_;
};

// Stops the in-process Host, cancels every Viewer session and drops every consent
// question still waiting, which then ends without an answer.
void end_all_sessions(Runtime& rt);

// Whether the main window serves as the session bar now.
bool session_bar_shown(Runtime& rt);

// No Viewer session is open and the in-process Host does not run.
bool no_sessions_open(Runtime& rt);


}  // namespace velmora::desktop::runtime
