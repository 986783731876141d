#pragma once
// The status window's requests for a fresh support code and for setting or
// removing the PC password, handled by the main loop between passes so they
// never race the heartbeat's handlers over the identity record.
//
// A PC password change whose save fails is undone in memory as well: the
// person is told it failed, so the password in force stays the one on disk.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/secret.hpp"
#include "host/daemon/host_status.hpp"
#include "host/daemon/support_code.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kAdministratorNeeded = "Open Velmora Host as administrator to change the PC's password";
inline constexpr std::string_view kEmbeddedPassword = "Quessar manages this PC's access";

// The recent wrong PC passwords and the end of a lock-out of PC-password access (Unix seconds).
struct PasswordLockout {
    std::vector<std::uint64_t> recent_failures;
    std::optional<std::uint64_t> locked_until;
};

// Where the outcome goes: none on success, else the text the status window shows.
using PasswordReply = async::Sender<std::optional<std::string>>;

struct SetPasswordRequest {
    std::optional<SecretBytes> password;  // none: remove the password
    std::string user;
    bool administrator = false;
    PasswordReply reply;
};

// Asks the server for a new code for `target` when the Host is pending, holds no live session
// and is not embedded (otherwise nothing happens). A failure becomes the status problem text.
boost::asio::awaitable<void> refresh_support_code(security::WindowsTarget target, identity::Config& config,
                                                  bool session_live, bool embedded, const HttpClient& client,
                                                  TargetCheck check, StateSaver save, StatusRecord& status,
                                                  const Clock& clock = system_clock());

// Sets or removes the PC password: administrator, not embedded, the verifier made on the pool,
// the audit event, the save, then the recent wrong passwords forgotten (a lock-out in force
// runs to its end). The first failure is the reply; the password text is wiped on every path.
// An asker that stopped waiting before the audit event changes nothing.
boost::asio::awaitable<void> set_pc_password(SetPasswordRequest request, identity::Config& config,
                                             PasswordLockout& lockout, bool embedded, async::BlockingPool pool,
                                             audit::EventLog& log, StateSaver save);

}  // namespace velmora::daemon
