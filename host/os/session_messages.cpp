#include "host/os/session_messages.hpp"

#include <limits>

#include "engine/clipboard/formats.hpp"

namespace velmora::os {
namespace {

// The byte lengths Windows is given must fit in 32 bits.
bool fits(std::string_view title, std::string_view text) {
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    return clipboard::to_utf16(title).size() * 2 <= limit && clipboard::to_utf16(text).size() * 2 <= limit;
}

}  // namespace

void show_session_notice(PromptBroker& broker, std::uint32_t session_id, std::string_view title,
                         std::string_view text, std::uint32_t timeout_seconds) {
    if (!fits(title, text)) return;
    (void)broker.send_message(session_id, title, text, kNoticeStyle, timeout_seconds, false);
}

Result<bool> ask_session_yes_no(PromptBroker& broker, std::uint32_t session_id, std::string_view title,
                                std::string_view text, std::uint32_t timeout_seconds) {
    if (!fits(title, text)) return fail("The message is too long to show");
    auto response = broker.send_message(session_id, title, text, kQuestionStyle, timeout_seconds, true);
    if (!response) return fail(std::move(response.error()));
    return *response == kIdYes;
}

void ask_session_yes_no_thread(PromptBroker& broker, AskJob job) {
    auto answer = ask_session_yes_no(broker, job.session_id, "Velmora", job.text, job.timeout_seconds);
    (void)job.send(answer && *answer);
}

}  // namespace velmora::os
