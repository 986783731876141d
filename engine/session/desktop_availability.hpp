#pragma once
// Why the Host cannot show the PC's screen: a reason code and the explanation the technician
// reads in the "desktopUnavailable" notice.
//
// The decision is a pure function over one observation per login session; the observations
// come from a `SessionObserver` that the caller passes in (platform/logind/ holds the real one
// over logind and a scripted one for tests; see engine/audit/event_log.hpp for the pattern).

#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::session {

struct DesktopUnavailableReason {
    std::string_view code;
    std::string_view explanation;

    friend bool operator==(const DesktopUnavailableReason&, const DesktopUnavailableReason&) = default;
};

// The seven reasons.
namespace desktop_reason {
inline constexpr DesktopUnavailableReason kRemoteDesktopMinimised{
    "remote_desktop_minimised",
    "This PC is being used through Remote Desktop. If that Remote Desktop window is minimised on the other "
    "computer, Windows stops drawing this screen: ask the person to restore it (or to answer a Windows security "
    "prompt or unlock, if one is showing there)."};
inline constexpr DesktopUnavailableReason kSecureDesktop{
    "secure_desktop",
    "Waiting for the person at the PC to answer a Windows security prompt (User Account Control or "
    "Ctrl+Alt+Delete)."};
inline constexpr DesktopUnavailableReason kLocked{"locked",
                                                  "This PC is locked. Ask the person at the PC to unlock it."};
inline constexpr DesktopUnavailableReason kUnknown{
    "unknown", "Waiting for the client to handle the Windows security prompt or unlock their desktop"};
inline constexpr DesktopUnavailableReason kRemoteDesktopDisconnected{
    "remote_desktop_disconnected",
    "The person's work is in a Remote Desktop session that is disconnected, so this PC's own screen is at the "
    "Windows sign-in. Ask them to reconnect with Remote Desktop, or sign in here."};
inline constexpr DesktopUnavailableReason kDisconnected{
    "disconnected",
    "The signed-in session on this PC was switched away from its screen. Ask the person at the PC to sign back "
    "in."};
inline constexpr DesktopUnavailableReason kNoSession{
    "no_session",
    "Nobody is signed in to this PC: it is at the Windows sign-in screen. Ask the person at the PC to sign in."};
}  // namespace desktop_reason

enum class LockState { unlocked, locked, unknown };

// What is known of one login session that can show a desktop.
struct SessionObservation {
    bool remote = false;    // a remote desktop session (not one at the PC's own screen)
    bool active = false;    // the session is connected and in use
    bool has_user = false;  // a person is signed in to it
    bool console = false;   // it is the session shown on the PC's own screen
    LockState lock_state = LockState::unknown;  // known for the console session only

    friend bool operator==(const SessionObservation&, const SessionObservation&) = default;
};

class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // One observation per session that can show a desktop, in listing order (system and
    // background sessions left out). Fails when the sessions cannot be listed.
    virtual Result<std::vector<SessionObservation>> observe_sessions() = 0;
};

// The first rule that matches:
//   1. a remote, active session with a user: remote_desktop_minimised;
//   2. the first console session is active with a user: by its lock state, unlocked
//      secure_desktop, locked locked, unknown unknown;
//   3. a remote session with a user that is not active: remote_desktop_disconnected;
//   4. the first console session has a user: disconnected;
//   5. otherwise no_session. No observation at all: unknown.
DesktopUnavailableReason decide_desktop_unavailable_reason(std::span<const SessionObservation> sessions);

// Observes the sessions and decides; a failed listing answers "unknown". Never fails.
DesktopUnavailableReason desktop_unavailable_reason(SessionObserver& sessions);

}  // namespace velmora::session
