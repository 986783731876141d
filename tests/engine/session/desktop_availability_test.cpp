#include <gtest/gtest.h>

#include <vector>

#include "engine/session/desktop_availability.hpp"

namespace velmora::session {
namespace {

namespace r = desktop_reason;

constexpr SessionObservation console_user(LockState lock, bool active = true) {
    return {.remote = false, .active = active, .has_user = true, .console = true, .lock_state = lock};
}
constexpr SessionObservation sign_in_screen{.active = true, .has_user = false, .console = true};
constexpr SessionObservation remote_user(bool active) {
    return {.remote = true, .active = active, .has_user = true, .console = false, .lock_state = LockState::unknown};
}

TEST(DesktopUnavailableReason, DecisionTable) {
    struct Case {
        const char* what;
        std::vector<SessionObservation> sessions;
        DesktopUnavailableReason expected;
    };
    const Case cases[] = {
        {"no observation", {}, r::kUnknown},
        {"nobody signed in, console at the sign-in screen", {sign_in_screen}, r::kNoSession},
        {"console user locked the PC", {console_user(LockState::locked)}, r::kLocked},
        {"console user unlocked: a prompt holds the screen", {console_user(LockState::unlocked)}, r::kSecureDesktop},
        {"console lock state unknown", {console_user(LockState::unknown)}, r::kUnknown},
        {"active remote user beats an unlocked console", {console_user(LockState::unlocked), remote_user(true)},
         r::kRemoteDesktopMinimised},
        {"active remote user beats a locked console", {remote_user(true), console_user(LockState::locked)},
         r::kRemoteDesktopMinimised},
        {"remote session disconnected, console at sign-in", {remote_user(false), sign_in_screen},
         r::kRemoteDesktopDisconnected},
        {"remote session disconnected, no console session", {remote_user(false)}, r::kRemoteDesktopDisconnected},
        {"console user switched away", {console_user(LockState::unlocked, false)}, r::kDisconnected},
        {"disconnected remote session wins over a switched-away console",
         {console_user(LockState::locked, false), remote_user(false)}, r::kRemoteDesktopDisconnected},
        {"active console user wins over a disconnected remote session",
         {remote_user(false), console_user(LockState::locked)}, r::kLocked},
        {"remote session without a user is ignored",
         {{.remote = true, .active = true, .has_user = false}, sign_in_screen}, r::kNoSession},
        {"a user in a session that is neither remote nor the console",
         {{.remote = false, .active = false, .has_user = true, .console = false}}, r::kNoSession},
        {"only the first console session counts",
         {sign_in_screen, console_user(LockState::locked)}, r::kNoSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide_desktop_unavailable_reason(c.sessions), c.expected);
    }
}

}  // namespace
}  // namespace velmora::session
