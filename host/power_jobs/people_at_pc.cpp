/*
 * Finds the sessions where somebody is signed in and opens message boxes in them on detached
 * threads. ask_people_at_pc() collects the replies in a shared record and blocks until a Yes or
 * the deadline, while tell_people_at_pc() does not wait for its boxes. The threads share ownership
 * of the broker and never touch the session provider, so a box may outlast the call that opened
 * it.
 */
#include "host/power_jobs/people_at_pc.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/security/grant.hpp"

namespace velmora::power_jobs {
namespace {

struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t waiting = 0;
    bool yes = false;
};

}  // namespace

Result<std::vector<std::uint32_t>> signed_in_sessions(os::SessionProvider& sessions) {
    auto listed = os::list_windows_sessions(sessions);
    if (!listed) return fail(std::move(listed.error()));
    std::vector<std::uint32_t> out;
    // A session that carries the sign-in screen's epoch is listed too, but nobody is signed in
    // there.
    for (const os::WindowsSession& s : *listed)
        if (s.epoch != security::sign_in_screen_epoch(s.session_id)) out.push_back(s.session_id);
    return out;
}

bool ask_people_at_pc(os::SessionProvider& sessions, std::shared_ptr<os::PromptBroker> broker,
                      const std::string& text, std::uint32_t timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // A failed listing counts as nobody: no box opens, yet the call still waits out the timeout
    // and returns false.
    const auto people = signed_in_sessions(sessions).value_or(std::vector<std::uint32_t>{});
    auto answers = std::make_shared<Answers>();
    answers->waiting = people.size();
    for (std::uint32_t session : people) {
        os::AskJob job;
        job.session_id = session;
        job.text = text;
        job.timeout_seconds = timeout;
        job.send = [answers](bool yes) {
            std::lock_guard held(answers->lock);
            --answers->waiting;
            // A Yes sticks: a No that comes later from another session leaves it true.
            answers->yes = answers->yes || yes;
            answers->changed.notify_all();
            return true;
        };
        // Detached: a late answer lands in the shared record and is dropped with it.
        std::thread([broker, job = std::move(job)]() mutable { os::ask_session_yes_no_thread(*broker, std::move(job)); })
            .detach();
    }
    std::unique_lock held(answers->lock);
    // Everybody said No early: the job still waits the whole time it announced.
    answers->changed.wait_until(held, deadline, [&] { return answers->yes; });
    return answers->yes;
}

void tell_people_at_pc(os::SessionProvider& sessions, std::shared_ptr<os::PromptBroker> broker,
                       const std::string& text, std::uint32_t timeout) {
    const auto people = signed_in_sessions(sessions).value_or(std::vector<std::uint32_t>{});
    for (std::uint32_t session : people)
        std::thread([broker, session, text, timeout] {
            os::show_session_notice(*broker, session, "Velmora", text, timeout);
        }).detach();
}

}  // namespace velmora::power_jobs
