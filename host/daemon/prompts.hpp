#pragma once
// The questions the service puts to the person at the PC: a Yes/No box in
// their session, asked on a thread of the blocking pool so the runtime keeps
// running while the box is open. No, closing the box and the time limit all
// refuse; the pool's thread is free again by the limit and the broker's margin
// whatever the box does. Every server text in a message is cleaned and cut first.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/live_session.hpp"
#include "host/os/session_messages.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kSupportRequestTitle = "Velmora \u2014 support request";
inline constexpr std::string_view kColleagueTitle = "Velmora \u2014 a colleague asks to watch";
inline constexpr std::string_view kEnrollTitle = "Velmora \u2014 enroll this PC";
inline constexpr std::uint32_t kSupportRequestSeconds = 90;
inline constexpr std::uint32_t kColleagueSeconds = 90;
inline constexpr std::uint32_t kEnrollSeconds = 45;

// The support request's message: who asks, the permissions, the reason and the question.
std::string support_request_message(const security::Grant& grant);
// The colleague's message: the "join" wording when the watcher grant's `control` is above 1,
// else the "watch" wording.
std::string colleague_message(const security::Grant& watcher);

// Where a question during a session is put, and whose input it holds meanwhile.
struct PromptPlace {
    std::shared_ptr<SessionControl> control;
    std::shared_ptr<InputHold> hold;
    // None while the session's workers are not up.
    std::shared_ptr<session::HostDesktop> desktop;
    std::uint32_t windows_session = 0;
    async::BlockingPool pool;
    std::shared_ptr<os::PromptBroker> prompts;
    HoldLimits hold_limits;
};

// A prompt's answer: true only for Yes; an error from the session's message box; a join
// failure when the prompt's job itself failed.
using PromptAnswer = async::Joined<Result<bool>>;
using PromptHandle = async::JoinHandle<Result<bool>>;

// Starts one question on the pool with its fixed title and time limit. The broker is kept by the
// job until the box has closed.
PromptHandle ask_support_request(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                                 std::uint32_t windows_session, std::string message);
PromptHandle ask_colleague_watch(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                                 std::uint32_t windows_session, std::string message);
PromptHandle ask_enroll_this_pc(const async::BlockingPool& pool, std::shared_ptr<os::PromptBroker> broker,
                                std::uint32_t windows_session, std::string message);

// The prompt's answer, or none when the session's token is cancelled first. The box is not
// withdrawn: it stays until answered or timed out, and its answer is dropped.
boost::asio::awaitable<std::optional<PromptAnswer>> answer_unless_cancelled(PromptHandle prompt,
                                                                           async::CancellationToken cancel);

}  // namespace velmora::daemon
