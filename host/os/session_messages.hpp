#pragma once
// Notices and yes/no questions shown to the person at the PC in one Windows
// session, on behalf of the service, which has no window of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

// MB_OK | MB_ICONWARNING | MB_SETFOREGROUND.
inline constexpr std::uint32_t kNoticeStyle = 0x10030;
// MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND: No is the default.
inline constexpr std::uint32_t kQuestionStyle = 0x10124;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdTimeout = 32000;

// WTSSendMessageW: shows a message box in a session, and with `wait` answers
// the button pressed (or kIdTimeout); without it answers at once.
class PromptBroker {
public:
    virtual ~PromptBroker() = default;
    virtual Result<int> send_message(std::uint32_t session_id, std::string_view title, std::string_view text,
                                     std::uint32_t style, std::uint32_t timeout_seconds, bool wait) = 0;
};

// Returns at once; a failure is not reported.
void show_session_notice(PromptBroker& broker, std::uint32_t session_id, std::string_view title,
                         std::string_view text, std::uint32_t timeout_seconds);
// True only for Yes; a time-out is No.
Result<bool> ask_session_yes_no(PromptBroker& broker, std::uint32_t session_id, std::string_view title,
                                std::string_view text, std::uint32_t timeout_seconds);

struct AskJob {
    // The channel's sender: false when its receiver has gone.
    std::function<bool(bool)> send;
    std::uint32_t session_id = 0;
    std::string text;
    std::uint32_t timeout_seconds = 0;
};
// A thread's body: asks the session under the title "Velmora", sends the answer
// (every failure as No) and ends.
void ask_session_yes_no_thread(PromptBroker& broker, AskJob job);

}  // namespace velmora::os
