#include "host/commands/console_user.hpp"

#include <utility>

#include "engine/commands/run_as_account.hpp"
#include "host/os/windows_target.hpp"

namespace velmora::commands {

RunRefusal run_refusal(ConsoleRefusal reason) {
    return RunRefusal{std::string(reason == ConsoleRefusal::remote_desktop ? kPersonRemote : kPersonGone),
                      std::string(kUserNotSignedIn)};
}

std::expected<ConsoleUser, ConsoleRefusal> console_user_token(os::SessionProvider& sessions,
                                                              std::string_view account) {
    const auto gone = std::unexpected(ConsoleRefusal::not_signed_in);
    auto parsed = parse_account(AccountForm::session, account);
    if (!parsed) return gone;
    auto console = os::console_session_id(sessions);
    if (!console || !*console) return gone;
    if (parsed->id != **console) {
        if (os::session_user_token(sessions, parsed->id)) return std::unexpected(ConsoleRefusal::remote_desktop);
        return gone;
    }
    auto token = os::session_user_token(sessions, **console);
    if (!token) return gone;
    auto epoch = os::sign_in_epoch(*token);
    if (!epoch) return gone;
    if (!check_run_as_account(account, ExpectedAccount{**console, *epoch})) return gone;
    return ConsoleUser{**console, std::move(*token)};
}

std::expected<os::SessionToken, RunRefusal> user_run_token(os::SessionProvider& sessions, std::string_view account) {
    auto person = console_user_token(sessions, account);
    if (!person) return std::unexpected(run_refusal(person.error()));
    if (person->token.session_id != person->session_id) return std::unexpected(run_refusal(ConsoleRefusal::not_signed_in));
    if (person->token.uid == 0)
        return std::unexpected(RunRefusal{std::string(kNeedsAdministrator), std::string(kRefusedPolicy)});
    return std::move(person->token);
}

}  // namespace velmora::commands
