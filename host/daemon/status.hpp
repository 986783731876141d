#pragma once
// What the main loop publishes on every pass: the identity snapshot for the
// long-poll and inventory tasks, the facts of the status record, one session
// bar in the Windows session being supported, and for an embedded Host the
// parent program's notices of a session that became active or ended. Texts
// from the server are cleaned before a person sees them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/core/watch.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/host_status.hpp"
#include "host/daemon/long_poll.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

inline constexpr std::size_t kTechnicianChars = 80;
inline constexpr std::size_t kReasonChars = 200;
inline constexpr std::chrono::seconds kSessionBarGrace{20};

// Control and invisible formatting characters become spaces, runs of white space one space with
// none at either end, and a text over `limit` characters its first limit - 1 and "…".
std::string clean_prompt_text(std::string_view text, std::size_t limit);

// The live session as the status record and the notices show it.
struct LiveSessionFacts {
    std::string session_id;
    security::WindowsTarget target;
    std::uint32_t windows_session = 0;
    std::string technician;  // as the grant names them
    std::string reason;
    std::uint32_t permissions = 0;
    std::vector<std::string> permission_texts;
    std::vector<StatusParticipant> participants;
    std::uint64_t started_at = 0;
    bool running = false;  // the session task has filled its shared slot
};

// Writes every fact of the identity and the live session into the record under one lock; the
// online flag and the problem text are left as they are.
void publish_status(StatusRecord& status, const identity::Config& config, const LiveSessionFacts* live,
                    std::uint64_t now);

// The identity snapshot channel: a new value wakes its readers only when one of its four texts
// changed.
class IdentityWatch {
public:
    explicit IdentityWatch(const identity::Config& config)
        : last_(identity_snapshot(config)), sender_(identity_snapshot(config)) {}
    async::WatchReceiver<IdentitySnapshot> subscribe() const { return sender_.subscribe(); }
    // True when the snapshot changed and its readers were woken.
    bool publish(const identity::Config& config);

private:
    IdentitySnapshot last_;
    async::WatchSender<IdentitySnapshot> sender_;
};

// A launched session bar; dropping it closes its handles.
class SessionBarProcess {
public:
    virtual ~SessionBarProcess() = default;
    virtual bool running() = 0;
};

// How session bars are found and started in a Windows session.
class SessionBarStarter {
public:
    virtual ~SessionBarStarter() = default;
    // Whether a session bar already runs there (whoever started it).
    virtual bool running_in(std::uint32_t windows_session) = 0;
    virtual Result<std::unique_ptr<SessionBarProcess>> start(std::uint32_t windows_session) = 0;
};

struct SessionBarEntry {
    std::uint32_t windows_session = 0;
    bool launched = false;
    std::unique_ptr<SessionBarProcess> process;
    std::optional<std::chrono::steady_clock::time_point> unneeded_since;
};
using SessionBarTable = Guarded<std::vector<SessionBarEntry>>;

// Keeps the live session's entry; any other stays while its launched process runs, up to 20 s
// after it was first found unneeded, and is then removed with its handles.
void prune_session_bars(SessionBarTable& table, std::optional<std::uint32_t> live_windows_session,
                        std::chrono::steady_clock::time_point now);
// Makes sure a session bar runs in the Windows session, starting one unless one already runs
// there; a failed start is tried again at the next pass.
void ensure_session_bar(SessionBarTable& table, std::uint32_t windows_session, SessionBarStarter& starter);
// Prune, then (for a running live session, and on an embedded Host only when `bar_allowed`)
// ensure.
void keep_session_bars(SessionBarTable& table, const LiveSessionFacts* live, bool bar_allowed,
                       SessionBarStarter& starter, std::chrono::steady_clock::time_point now);

// An embedded Host's notices of its session: "active" once per running session (a replacing
// session too), "ended" when none runs after one was announced.
void announce_session(std::optional<std::string>& announced, const LiveSessionFacts* live, bool session_bar,
                      const std::function<void(const json::Value&)>& notify);

}  // namespace velmora::daemon
