#include "host/os/session_messages.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "engine/clipboard/formats.hpp"
#include "engine/core/fd.hpp"
#include "platform/os/inherited_handles.hpp"

namespace velmora::os {
namespace {

// The byte lengths Windows is given must fit in 32 bits.
bool fits(std::string_view title, std::string_view text) {
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    return clipboard::to_utf16(title).size() * 2 <= limit && clipboard::to_utf16(text).size() * 2 <= limit;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false once the deadline (if any) has passed first.
bool ready_by(int fd, short events, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;  // what follows reports a failure
    }
}

// Ends the box and everything it started, and reaps it.
void end_box(LaunchedProcess& box) {
    (void)box.job->terminate(1);
    (void)box.process.wait();
}

}  // namespace

Result<int> HelperPromptBroker::send_message(std::uint32_t session_id, std::string_view title,
                                            std::string_view text, std::uint32_t style,
                                            std::uint32_t timeout_seconds, bool wait) {
    {
        std::lock_guard lock(lock_);
        prune_notices();
    }
    std::optional<Clock::time_point> deadline;
    if (timeout_seconds > 0) deadline = Clock::now() + std::chrono::seconds(timeout_seconds) + kBoxMargin;
    int input[2];
    int answer[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return fail(Error::platform("Could not make the message box's pipes", errno));
    Fd input_read(input[0]), input_write(input[1]);
    if (::pipe2(answer, O_CLOEXEC) != 0) return fail(Error::platform("Could not make the message box's pipes", errno));
    Fd answer_read(answer[0]), answer_write(answer[1]);

    // The box runs as the session's own account; at the sign-in screen, where nobody is signed
    // in, that is the sign-in screen's account, never root: a GTK program loads the modules the
    // display's settings name, and that display is the sign-in screen account's to control.
    auto token = session_account_token(sessions_, session_id);
    if (!token) return fail(std::move(token.error()));
    LaunchOptions options = options_;
    if (Status kept = set_inherited_handles(options.kept_descriptors, input_read.get(), answer_write.get()); !kept)
        return fail(std::move(kept.error()));
    auto launched = launch_in_session_scope(sessions_, *token, helper_,
                                            std::to_string(style) + " " + std::to_string(timeout_seconds), options);
    input_read = Fd();
    answer_write = Fd();
    if (!launched) return fail(std::move(launched.error()));
    if (auto resumed = launched->process.resume(); !resumed)
        return fail("The message box could not be shown", std::move(resumed.error()));

    std::string message(title);
    message.push_back('\0');
    message.append(text);
    (void)::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
    for (std::size_t at = 0; at < message.size();) {
        const ssize_t n = ::write(input_write.get(), message.data() + at, message.size() - at);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (ready_by(input_write.get(), POLLOUT, deadline)) continue;
            // A box that takes no text by its deadline shows none.
            end_box(*launched);
            return wait ? kIdTimeout : kIdAsync;
        }
        if (n <= 0) return fail(Error::platform("The message box could not be shown", errno));
        at += static_cast<std::size_t>(n);
    }
    input_write = Fd();

    if (!wait) {
        std::lock_guard lock(lock_);
        open_notices_.push_back(OpenNotice{std::move(*launched), deadline});
        if (!reaping_) {
            // A reaper that has said it is done holds nothing and only has to return.
            if (reaper_.joinable()) reaper_.join();
            reaping_ = true;
            reaper_ = std::jthread([this](std::stop_token stop) { reap_notices(std::move(stop)); });
        }
        return kIdAsync;
    }
    // The answer comes by the deadline, or the box is ended and the question has none; a box that
    // answered ends by then too.
    std::string reply;
    bool in_time = true;
    char buffer[32];
    for (;;) {
        if (!ready_by(answer_read.get(), POLLIN, deadline)) {
            in_time = false;
            break;
        }
        const ssize_t n = ::read(answer_read.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > 16) break;
    }
    const Fd exit_handle(static_cast<int>(::syscall(SYS_pidfd_open, launched->pid, 0)));
    if (!in_time || !exit_handle || !ready_by(exit_handle.get(), POLLIN, deadline)) {
        end_box(*launched);
        if (!in_time) return kIdTimeout;
    }
    (void)launched->process.wait();
    int response = 0;
    const auto end = reply.find('\n');
    const auto [ptr, ec] = std::from_chars(reply.data(), reply.data() + (end == std::string::npos ? reply.size() : end),
                                           response);
    if (end == std::string::npos || ec != std::errc() || ptr != reply.data() + end)
        return fail("The message box could not be shown (" + exit_code_text(launched->process) + ")");
    return response;
}

void HelperPromptBroker::prune_notices() {
    const auto now = Clock::now();
    open_notices_.remove_if([&](OpenNotice& n) {
        auto code = n.box.process.try_wait();
        return !code || code->has_value() || (n.deadline && now >= *n.deadline);
    });
}

void HelperPromptBroker::reap_notices(std::stop_token stop) {
    std::unique_lock lock(lock_);
    while (!stop.stop_requested() && !open_notices_.empty()) {
        reaper_pause_.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
        prune_notices();
    }
    reaping_ = false;
}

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
