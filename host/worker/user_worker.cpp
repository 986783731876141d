/*
 * Decides from permission bits whether a session may have a second worker for its user, and hands
 * that worker out on demand. user_worker looks in the cell, waits for the single permit, looks
 * again and then calls start_user_worker, which consults the remembered failure before it runs the
 * starter. Within user_worker the permit keeps starts apart; the mutex guards the remembered
 * failure alone.
 */
#include "host/worker/user_worker.hpp"

#include <cmath>
#include <cstdio>

#include "host/ipc/reply.hpp"
#include "host/state/storage.hpp"

namespace velmora::worker {

bool user_worker_allowed(std::uint32_t permissions) noexcept {
    // Both parts must hold: 0x42 passes, while 0x40 alone, 0x41 and 0x02 do not.
    return (permissions & 0x40) != 0 && (permissions & 0x3E) != 0;
}

bool system_main(std::uint32_t permissions, const security::WindowsTarget& target) {
    if ((permissions & 0x40) != 0) return true;
    return (permissions & 0x80) != 0 && target.epoch == security::sign_in_screen_epoch(target.id);
}

UserWorkerStart user_worker_start(std::uint32_t session_permissions) noexcept {
    // 0xC6 gives the worker 0x06, while the second word stays 0xC6.
    return {session_permissions & ~0xC0u, session_permissions};
}

StartUserWorker user_worker_starter(const StartEnvironment& env, security::WindowsTarget target,
                                    std::uint32_t session_permissions) {
    return [&env, target = std::move(target), session_permissions] {
        const UserWorkerStart words = user_worker_start(session_permissions);
        return start(env, target, words.permissions, words.session_permissions, false);
    };
}

// The channel begins with its one item; without it the first receive would have nothing to take.
UserWorkerCell::UserWorkerCell(StartUserWorker start, bool system_main, bool allowed, const Clock& clock)
    : start_(std::move(start)), system_main_(system_main), allowed_(allowed), clock_(&clock),
      permit_(async::channel<int>(1)) {
    (void)permit_.first.try_send(1);
}

boost::asio::awaitable<Result<Worker*>> UserWorkerCell::user_worker() {
    if (worker_) co_return &*worker_;
    if (!system_main_ || !allowed_) co_return fail(std::string(kSignInForUserWork));
    auto permit = co_await permit_.second.receive();
    if (!permit) co_return fail(std::string(kSignInForUserWork));
    // Given back however this ends, a cancelled wait included: the next
    // waiter finds the cell filled, or makes its own attempt.
    struct GiveBack {
        async::Sender<int>& permit;
        ~GiveBack() { (void)permit.try_send(1); }
    } give_back{permit_.first};
    // Another caller may have filled the cell while this one waited for the permit.
    if (worker_) co_return &*worker_;
    auto started = co_await start_user_worker();
    if (!started) co_return fail(std::move(started.error()));
    worker_.emplace(std::move(*started));
    // The pointer leads into the cell, so it must not be used after take().
    co_return &*worker_;
}

void UserWorkerCell::remember_failure(std::string text) {
    std::lock_guard lock(failure_lock_);
    failure_.emplace(clock_->steady_now(), std::move(text));
}

boost::asio::awaitable<Result<Worker>> UserWorkerCell::start_user_worker() {
    {
        // The lock ends with this block, before the co_await below, so it is not held across a
        // suspension.
        std::lock_guard lock(failure_lock_);
        // A failure remembered at 100 s still refuses at 109.9 s; at 110 s a new attempt goes
        // through.
        const auto now = clock_->steady_now();
        if (failure_ && (failure_->first > now || now - failure_->first < kUserFailureMemory))
            co_return fail(std::string(kUserWorkerFailed) + failure_->second);
    }
    auto started = co_await start_();
    if (started) co_return started;
    // Only the text outlives the failure.
    const std::string text = state::error_text(started.error());
    remember_failure(text);
    co_return fail(std::string(kUserWorkerFailed) + text);
}

std::string describe_worker_start(std::chrono::steady_clock::duration ready_after, const std::optional<std::string>& note) {
    const double seconds = std::chrono::duration<double>(ready_after).count();
    char figure[32];
    // Rounded first so that halves go up: 0.25 s becomes 0.3, where printf alone may give 0.2.
    std::snprintf(figure, sizeof figure, "%.1f", std::round(seconds * 10.0) / 10.0);
    std::string text = "workers ready in " + std::string(figure) + " s";
    if (note) text += "; " + ipc::cut_characters(*note, kReadyNoteCharacters);
    return text;
}

}  // namespace velmora::worker
