#pragma once
// Who a run "as the signed-in person" runs as: the person the command was
// issued for, still signed in at the PC's own screen.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/os/sessions.hpp"

namespace velmora::commands {

inline constexpr std::string_view kPersonGone = "The person this run was for is no longer signed in to this PC";
inline constexpr std::string_view kPersonRemote =
    "That person is signed in through Remote Desktop, not at this PC's own screen; commands run only as the person "
    "at the screen";
inline constexpr std::string_view kUserNotSignedIn = "user_not_signed_in";
inline constexpr std::string_view kNeedsAdministrator =
    "Could not run as the signed-in person without administrator rights";
inline constexpr std::string_view kRefusedPolicy = "refused_policy";

// Why a run as the person cannot go ahead: the text for the technician and its reason code.
struct RunRefusal {
    std::string message;
    std::string reason_code;
    friend bool operator==(const RunRefusal&, const RunRefusal&) = default;
};

enum class ConsoleRefusal : std::uint8_t {
    not_signed_in = 0,   // nobody or somebody else at the console, or an unreadable account
    remote_desktop = 1,  // the person's session is not the console's and somebody is signed in to it
};
RunRefusal run_refusal(ConsoleRefusal reason);

struct ConsoleUser {
    std::uint32_t session_id = 0;
    os::SessionToken token;
};

// The console session and its user's token when `account` ("<session>:<key>") names the
// person signed in there now.
std::expected<ConsoleUser, ConsoleRefusal> console_user_token(os::SessionProvider& sessions,
                                                              std::string_view account);

// The person's own token for a run "as the signed-in person", never an elevated one. Here
// elevated means root, for which no token without the rights exists.
std::expected<os::SessionToken, RunRefusal> user_run_token(os::SessionProvider& sessions, std::string_view account);

}  // namespace velmora::commands
