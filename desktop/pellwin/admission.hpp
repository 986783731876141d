#pragma once
// Admission of a session request of the support loop's round: the signed grant checked and
// recorded as used, refused with a reason both sides can read, the person at the PC asked
// unless consent carries over or was given with the code, the consent recorded with the
// server, and the session task started. The whole of it runs inside the round.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/pellwin/host_run.hpp"
#include "desktop/pellwin/session_events.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/chat/hub.hpp"
#include "engine/security/policy.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::uint64_t kRefusalSeconds = 240;
inline constexpr std::uint64_t kConsentSeconds = 90;
inline constexpr std::uint32_t kSupportedPermissions = 63;  // bits 0 to 5
inline constexpr std::string_view kDefaultOrganisation = "Caldrith";
inline constexpr std::string_view kPellwinEnded = "Pellwin has ended; get a new code";
inline constexpr std::string_view kNoConsent = "User declined or consent timed out";
inline constexpr std::string_view kConsentUnanswered =
    "The support request expired before it was answered. Nothing was shared. Get a new code to continue.";
inline constexpr std::string_view kNotRecorded = "Support could not start because the session could not be recorded: ";

// What the session task is handed at its start.
struct SessionStart {
    security::HostConfig config;
    std::string session_id;
    security::Grant grant;
    std::shared_ptr<SessionLock> lock;
    std::shared_ptr<const transport::StaticKeyPair> keys;
    chat::Outgoing chat;
    async::CancellationToken session_stop;
    async::CancellationToken host_stop;
    async::Receiver<security::Grant> watchers;
    std::shared_ptr<std::atomic<bool>> ended_by_host;
    runtime::SavedWindowState window;
    std::uint32_t permissions = 0;
    // Set once the server has taken the session's end (CurrentSession::end_heard).
    std::shared_ptr<std::atomic<bool>> end_heard = {};
};

// Starts the session task on its own. When its session has ended it leaves its consent record
// in `session.result` and cancels `session.ended`.
using SessionTaskStart = std::function<void(SessionStart start, CurrentSession session)>;

struct AdmissionServices {
    HostServices* host = nullptr;
    SessionEventServices events;
    std::shared_ptr<chat::Hub> hub;
    // Waits this long; the consent question is looked at after each wait.
    std::function<boost::asio::awaitable<void>(retry::Duration wait)> sleep;
    SessionTaskStart start_session;
};

// Whether the person at the PC is asked, and what the session may do without asking.
struct ConsentDecision {
    bool ask = false;
    std::uint32_t permissions = 0;  // when not asked
};
// `carried` is what the session consent carries over from allowed: the previous session's on a
// reuse, the handed-over session's on a hand-over.
ConsentDecision decide_consent(bool reuse, bool handed_over, std::uint32_t carried, const security::Grant& grant,
                               bool pellwin);

// The "consent.accepted" detail.
std::string consent_detail(bool reuse, const std::optional<std::string>& handed_over_by, const security::Grant& grant,
                           std::uint32_t permissions);

// The checks of the request's grant, in their order; the grant when all pass (the replay guard
// and the used-grant record then hold it).
Result<security::Grant> check_session_grant(const json::Value& entry, HostRun& run, secure_store::KeyStore* keys,
                                            const security::Policy& policy, std::uint64_t now);

// The key under which a refused request is remembered: its "id", else its grant's session id,
// else the entry's own text, so that a request nobody can name does not hold up the ones
// behind it either.
std::string refusal_key(const json::Value& entry, std::string_view issuer);

// The answer to the consent question `slot` asked under `id`, or none: `limit` passed, `stop`
// came, or the question's entry was taken away (a newer question of that id, the Host's stop).
// The question is looked at after each wait of `sleep`. Its entry is gone afterwards.
boost::asio::awaitable<std::optional<std::uint32_t>> wait_for_consent(
    runtime::Runtime& rt, const std::shared_ptr<runtime::ConsentSlot>& slot, const std::string& id,
    const async::CancellationToken& stop, const std::function<boost::asio::awaitable<void>(retry::Duration)>& sleep,
    retry::Duration limit);

// Admission of one request, as SupportLoopServices::admit: a loop result ends run-once support.
boost::asio::awaitable<std::optional<Status>> admit_session(AdmissionServices& services, HostRun& run,
                                                            const json::Value& entry, const security::Policy& policy);

}  // namespace velmora::desktop::pellwin
