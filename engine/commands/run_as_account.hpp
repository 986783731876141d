#pragma once
// Run-as accounts: who a command offer runs as when it runs as a person, and
// the check, just before it runs, that this person is still the one signed in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::commands {

enum class AccountForm : std::uint8_t {
    numeric,  // a user id in decimal (the zsh shell)
    session,  // "<Windows session id>:<64 lower-case hex digits of the person's key>"
};

struct RunAsAccount {
    std::uint32_t id = 0;
    std::optional<std::string> key;  // only in the session form
    friend bool operator==(const RunAsAccount&, const RunAsAccount&) = default;
};

// The person signed in to a session now, as the command-run side sees it.
struct ExpectedAccount {
    std::uint32_t session_id = 0;
    // The key of the person signed in now (their sign-in epoch); none when nobody is.
    std::optional<std::string> key;
};

Result<RunAsAccount> parse_account(AccountForm form, std::string_view text);
// Parses `text` in the session form and succeeds only for the same session and person.
Status check_run_as_account(std::string_view text, const ExpectedAccount& expected);

}  // namespace velmora::commands
