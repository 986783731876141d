#include "engine/session/desktop_availability.hpp"

#include <algorithm>

namespace velmora::session {

DesktopUnavailableReason decide_desktop_unavailable_reason(std::span<const SessionObservation> sessions) {
    if (sessions.empty()) return desktop_reason::kUnknown;

    if (std::ranges::any_of(sessions, [](const SessionObservation& s) { return s.remote && s.active && s.has_user; }))
        return desktop_reason::kRemoteDesktopMinimised;

    const auto console = std::ranges::find_if(sessions, &SessionObservation::console);
    const bool has_console = console != sessions.end();
    if (has_console && console->active && console->has_user) {
        switch (console->lock_state) {
            case LockState::unlocked: return desktop_reason::kSecureDesktop;
            case LockState::locked: return desktop_reason::kLocked;
            case LockState::unknown: return desktop_reason::kUnknown;
        }
    }

    if (std::ranges::any_of(sessions, [](const SessionObservation& s) { return s.remote && s.has_user && !s.active; }))
        return desktop_reason::kRemoteDesktopDisconnected;

    if (has_console && console->has_user) return desktop_reason::kDisconnected;
    return desktop_reason::kNoSession;
}

DesktopUnavailableReason desktop_unavailable_reason(SessionObserver& sessions) {
    const auto observed = sessions.observe_sessions();
    if (!observed) return desktop_reason::kUnknown;
    return decide_desktop_unavailable_reason(*observed);
}

}  // namespace velmora::session
