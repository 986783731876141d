#pragma once
// Restarting or powering off the PC after a grace period: logind's
// ScheduleShutdown, with the notice as logind's wall message. One lock orders
// every call, fallbacks included, so two never interleave.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::os {

// Windows' answer when other people are signed in (ERROR_SHUTDOWN_USERS_LOGGED_ON), carried as
// the code of a backend's refusal.
inline constexpr int kOtherUsersSignedIn = 1191;

struct ShutdownRequest {
    bool restart = true;  // false: power off
    std::chrono::seconds grace{0};
    std::string message;
    // Also when other people are signed in, whose sessions then end with the PC.
    bool force_others = false;
    friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

class Shutdown {
public:
    virtual ~Shutdown() = default;
    // A refusal because other people are signed in carries kOtherUsersSignedIn as its code.
    virtual Status initiate(const ShutdownRequest& request) = 0;
};

// A logind session as the refusal looks at it: its account, its class ("user", "greeter",
// "lock-screen", "background") and its state ("online", "active", "closing").
struct SignedInSession {
    std::uint32_t uid = 0;
    std::string session_class;
    std::string state;
};

// A person's sign-in: a session of class "user" that is not closing. A greeter, a lock screen,
// a cron or lingering background session and a session on its way out sign nobody in.
bool counts_as_signed_in(const SignedInSession& session);
// Whether the signed-in sessions belong to more than one account.
bool other_accounts_signed_in(const std::vector<SignedInSession>& sessions);

class LogindShutdown final : public Shutdown {
public:
    // `system_bus_address` (a D-Bus address) is for tests; empty means the system bus.
    explicit LogindShutdown(std::string system_bus_address = {}) : address_(std::move(system_bus_address)) {}
    // Fails with logind's error (errno and D-Bus message); without `force_others`, refuses with
    // kOtherUsersSignedIn while people of more than one account are signed in.
    Status initiate(const ShutdownRequest& request) override;
    // Whether this caller may restart the PC at all (the shutdown privilege of Windows):
    // logind's CanReboot "yes", or "challenge" (polkit asks, and the schedule then carries its
    // verdict); not for "no" and "na"; an error when logind cannot be asked.
    Result<bool> may_restart();

private:
    std::string address_;
};

// What a shutdown does when other people are signed in. Every caller names it: forcing ends
// other people's sessions with their unsaved work.
enum class OtherSessions {
    kForceAfterRefusal,  // asked again with force: for what every session was warned of
    kRefuse,             // the refusal stands: for what promised that no unsaved work is lost
};

// Asks `shutdown` to restart (or power off) once `grace` has passed, telling the users `message`.
// A refusal fails with "Windows refused the restart (error N)" (or "the shutdown"), N the code of
// the last call, the backend's error as its cause; an error without a code comes back as it is.
Status initiate_shutdown(Shutdown& shutdown, bool restart, std::chrono::seconds grace, std::string_view message,
                         OtherSessions others);

}  // namespace velmora::os
