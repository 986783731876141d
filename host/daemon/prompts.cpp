/*
 * Builds the texts of the Yes/No questions and puts them to a Windows session from the blocking
 * pool. The message functions clean the server's texts and join them into paragraphs; the ask
 * functions add a fixed title and time limit and return a handle at once. answer_unless_cancelled
 * then waits on that handle together with the session's token.
 */
#include "host/daemon/prompts.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host/daemon/policy_clock.hpp"
#include "host/daemon/status.hpp"

namespace velmora::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// The title is captured as a view and not as a copy, so it must outlive the job; the callers here
// pass constants. The message is moved into the job, which may run after the caller has returned.
PromptHandle ask(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                 std::uint32_t windows_session, std::string_view title, std::string message, std::uint32_t seconds) {
    return async::spawn_blocking(pool, [broker = std::move(broker), windows_session, title,
                                        message = std::move(message), seconds]() -> Result<bool> {
        return os::ask_session_yes_no(*broker, windows_session, title, message, seconds);
    });
}

// Puts a blank line between parts. No separator is written while the result is still empty, so an
// empty first part leaves no gap at the top.
std::string joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    return out;
}

}  // namespace

std::string support_request_message(const security::Grant& grant) {
    return joined({clean_prompt_text(grant.technician_name, kTechnicianChars) + " requests remote support.",
                   "Permissions: " + permission_names(grant.permissions),
                   "Reason: " + clean_prompt_text(grant.reason, kReasonChars), "Allow this session?"});
}

std::string colleague_message(const security::Grant& watcher) {
    const std::string name = clean_prompt_text(watcher.technician_name, kTechnicianChars);
    const std::string reason = "Reason: " + clean_prompt_text(watcher.reason, kReasonChars);
    // The view bit is added before the names are listed, so the person is told about seeing the
    // screen even when control does not contain that bit.
    if (watcher.control > 1)
        return joined({name + " asks to join this support session.",
                       "They would see your screen, and could take control too: " +
                           permission_names(watcher.control | session::kPermissionView) + ".",
                       reason, "Allow them to join?"});
    return joined({name + " asks to watch this support session.",
                   "They would see your screen only and could not control anything.", reason,
                   "Allow them to watch?"});
}

PromptHandle ask_support_request(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                                 std::uint32_t windows_session, std::string message) {
    return ask(pool, std::move(broker), windows_session, kSupportRequestTitle, std::move(message),
               kSupportRequestSeconds);
}

PromptHandle ask_colleague_watch(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                                 std::uint32_t windows_session, std::string message) {
    return ask(pool, std::move(broker), windows_session, kColleagueTitle, std::move(message), kColleagueSeconds);
}

PromptHandle ask_enroll_this_pc(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                                std::uint32_t windows_session, std::string message) {
    return ask(pool, std::move(broker), windows_session, kEnrollTitle, std::move(message), kEnrollSeconds);
}

asio::awaitable<std::optional<PromptAnswer>> answer_unless_cancelled(PromptHandle prompt,
                                                                    async::CancellationToken cancel) {
    // Checked first so that a token cancelled earlier wins over a prompt that is already answered.
    if (cancel.is_cancelled()) co_return std::nullopt;
    // The result is a variant that tells which side finished first: index 0 is the prompt, index 1
    // the token.
    auto first = co_await (prompt.join() || cancel.wait());
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

}  // namespace velmora::daemon
