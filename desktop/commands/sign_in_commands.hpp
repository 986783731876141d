#pragma once
// Signing in and out of the organisation's server: a pending desktop login
// approved with a code on the server's website, or one finished by Microsoft
// sign-in whose one-time code comes back through the loopback listener or a
// sign-in link; and a sign-out that revokes the token and drops it here.

#include <string>

#include "desktop/commands/invoke.hpp"
#include "desktop/commands/shell_commands.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kMissingLoginId = "Missing login ID";
inline constexpr std::string_view kInvalidLoginId = "Invalid login ID";
inline constexpr std::string_view kNoMicrosoftSignIn = "This server does not offer sign-in with Microsoft";

// COMPUTERNAME when it is set and valid Unicode (also when empty), else "Windows Viewer".
std::string device_name();

// begin_login, begin_microsoft_login and sign_out.
void install_sign_in_commands(Dispatcher& dispatcher, ShellServices& services);

}  // namespace velmora::desktop
