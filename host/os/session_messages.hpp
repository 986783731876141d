#pragma once
// Notices and yes/no questions shown to the person at the PC in one Windows
// session, on behalf of the service, which has no window of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "engine/core/error.hpp"
#include "platform/os/launch.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::os {

// MB_OK | MB_ICONWARNING | MB_SETFOREGROUND.
inline constexpr std::uint32_t kNoticeStyle = 0x10030;
// MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND: No is the default.
inline constexpr std::uint32_t kQuestionStyle = 0x10124;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdTimeout = 32000;
inline constexpr int kIdAsync = 32001;  // the answer of a box nobody waits for
// How long past its time limit a box is given to start and to answer at that limit itself.
inline constexpr std::chrono::seconds kBoxMargin{5};

// WTSSendMessageW: shows a message box in a session, and with `wait` answers
// the button pressed (or kIdTimeout); without it answers at once.
class PromptBroker {
public:
    virtual ~PromptBroker() = default;
    virtual Result<int> send_message(std::uint32_t session_id, std::string_view title, std::string_view text,
                                     std::uint32_t style, std::uint32_t timeout_seconds, bool wait) = 0;
};

// The message-box helper, started in the session through the session launcher,
// as the session's own account. Title and text go to it on its descriptor 3,
// its answer comes back on its descriptor 4. The helper keeps the time limit,
// and the broker keeps it too: a box still open kBoxMargin past its limit (its
// person may stop it, as any program of theirs) is ended with its job and
// answers kIdTimeout. A box nobody waits for is kept until it closes, until
// that same deadline, or until the broker goes, which closes it.
class HelperPromptBroker final : public PromptBroker {
public:
    HelperPromptBroker(SessionProvider& sessions, std::filesystem::path helper, LaunchOptions options = {})
        : sessions_(sessions), helper_(std::move(helper)), options_(std::move(options)) {}
    Result<int> send_message(std::uint32_t session_id, std::string_view title, std::string_view text,
                             std::uint32_t style, std::uint32_t timeout_seconds, bool wait) override;

private:
    struct OpenNotice {
        LaunchedProcess box;
        std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no time limit
    };
    // Drops the notices whose box has closed or is past its deadline, and with them their jobs;
    // `lock_` is held.
    void prune_notices();
    // While notices are open, drops each soon after its box closes, so no job outlives its box.
    void reap_notices(std::stop_token stop);

    SessionProvider& sessions_;
    std::filesystem::path helper_;
    LaunchOptions options_;
    std::mutex lock_;
    std::condition_variable_any reaper_pause_;  // never signalled: the reaper's stoppable sleep
    std::list<OpenNotice> open_notices_;
    bool reaping_ = false;
    std::jthread reaper_;  // last: it ends before what it uses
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
