#pragma once
// The signed-in user's worker of a session whose main worker runs as root:
// clipboard, files, tools and the user's management requests belong to the
// person at the PC, so they run in a second worker as that user. It is
// started on first need, once however many ask at the same time, and a
// failed start is remembered for 10 s so that a burst of requests does not
// start a worker again and again.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/channel.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "host/worker/start.hpp"

namespace velmora::worker {

inline constexpr std::string_view kSignInForUserWork = "Sign in to Windows to use clipboard or files";
inline constexpr std::string_view kUserWorkerFailed = "The user's worker for clipboard and files did not start: ";
inline constexpr auto kUserFailureMemory = std::chrono::seconds(10);
inline constexpr std::size_t kReadyNoteCharacters = 400;

// A user's worker may exist: elevated work and something of the user's (control, clipboard or files).
bool user_worker_allowed(std::uint32_t permissions) noexcept;
// The main worker runs as root: elevated work, or the sign-in screen of the target's session.
bool system_main(std::uint32_t permissions, const security::WindowsTarget& target);

// The user's worker's permission word and the word its start record derives from.
struct UserWorkerStart {
    std::uint32_t permissions = 0;
    std::uint32_t session_permissions = 0;
};
UserWorkerStart user_worker_start(std::uint32_t session_permissions) noexcept;

// One start of the user's worker with `user_worker_start`'s words.
using StartUserWorker = std::function<boost::asio::awaitable<Result<Worker>>()>;
// `worker::start` for the session's user, never elevated; `env` outlives the starter.
StartUserWorker user_worker_starter(const StartEnvironment& env, security::WindowsTarget target,
                                    std::uint32_t session_permissions);

class UserWorkerCell {
public:
    UserWorkerCell(StartUserWorker start, bool system_main, bool allowed, const Clock& clock = system_clock());

    // The user's worker, started when needed: "Sign in to Windows to use
    // clipboard or files" where the session can have none.
    boost::asio::awaitable<Result<Worker*>> user_worker();
    // One attempt behind the failure memory.
    boost::asio::awaitable<Result<Worker>> start_user_worker();

    // The daemon's start beside the main worker: the cell filled before the session begins.
    void fill(Worker worker) { worker_.emplace(std::move(worker)); }
    // Or the text of its failed start, remembered from now as one of the cell's own.
    void remember_failure(std::string text);
    // Taken out for the stop at the session's end.
    std::optional<Worker> take() { return std::exchange(worker_, std::nullopt); }
    bool running() const noexcept { return worker_.has_value(); }
    // The running worker, without starting one.
    const Worker* get() const noexcept { return worker_ ? &*worker_ : nullptr; }

private:
    StartUserWorker start_;
    bool system_main_;
    bool allowed_;
    const Clock* clock_;
    std::optional<Worker> worker_;
    // The one permit: whoever holds its item starts the worker.
    std::pair<async::Sender<int>, async::Receiver<int>> permit_;
    std::mutex failure_lock_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> failure_;
};

// "workers ready in 0.4 s", and "; " and the first 400 characters of the note when there is one.
std::string describe_worker_start(std::chrono::steady_clock::duration ready_after, const std::optional<std::string>& note);

}  // namespace velmora::worker
