#include "host/commands/command_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "engine/core/channel.hpp"
#include "engine/transport/async.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Control answers are few (one every interval) and taken every tick.
constexpr std::size_t kAnswersUnbounded = std::numeric_limits<std::size_t>::max() / 2;

enum class RunStop : std::uint8_t { none, stopped, revoked, lost_contact, cancelled };

RunStop stop_of(Verdict verdict) {
    switch (verdict) {
        case Verdict::stopped: return RunStop::stopped;
        case Verdict::revoked: return RunStop::revoked;
        case Verdict::lost_contact: return RunStop::lost_contact;
        case Verdict::keep_running: break;
    }
    return RunStop::none;
}

RunOutcome supervised_outcome(RunStop stop, bool timed_out, std::optional<std::int32_t> exit, const RunProcess& process,
                              std::uint32_t timeout) {
    RunOutcome o;
    switch (stop) {
        case RunStop::stopped: o = ended_outcome(kCancelled, std::string(kStoppedByTechnician), kCodeCancelled); break;
        case RunStop::revoked: o = ended_outcome(kCancelled, std::string(kAccessRevoked), kCodeCancelled); break;
        case RunStop::lost_contact: o = ended_outcome(kFailed, std::string(kLostContact), kCodeOther); break;
        case RunStop::cancelled: o = cancelled_outcome(); break;
        case RunStop::none:
            if (timed_out) {
                o = ended_outcome(kFailed, timeout_reason(timeout), kCodeTimeout);
                o.timed_out = true;
            } else if (auto failure = process.failure_text()) {
                o = ended_outcome(kFailed, std::move(*failure), kCodeSpawnFailed);
            } else {
                o.state = std::string(exit.value_or(1) == 0 ? kDone : kFailed);
                o.exit_code = exit.value_or(1);
            }
            break;
    }
    o.notify = process.notify();
    return o;
}

asio::awaitable<void> stream_output(std::string path, CommandTimings timings, daemon::HostApi api,
                                    std::shared_ptr<RunOutput> output, async::CancellationToken token,
                                    async::Sender<bool> ended) {
    co_await output_stream(std::move(path), timings, std::move(api), std::move(output), std::move(token));
    (void)ended.try_send(true);
}

asio::awaitable<void> sleep_for(asio::steady_timer& timer, Clock::duration d) {
    timer.expires_after(d);
    co_await timer.async_wait(transport::use_tuple);
}

}  // namespace

asio::awaitable<RunOutcome> run_command_process(std::string path, daemon::HostApi api, const CommandOffer& offer,
                                                std::shared_ptr<RunOutput> output, CommandTimings timings,
                                                async::CancellationToken run_token, const RunGround& ground) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;

    std::unique_ptr<RunProcess> process;
    {
        auto handle = async::spawn_blocking(ground.pool, [launch = ground.launch, copy = offer, output, executor] {
            return launch(copy, output, executor);
        });
        auto joined = co_await handle.join();
        if (!joined) co_return ended_outcome(kFailed, std::string(kLaunchStopped), kCodeSpawnFailed);
        if (!*joined) co_return ended_outcome(kFailed, joined->error().reason, joined->error().code);
        process = std::move(**joined);
    }

    // The process exists but has not run: the server has the last word. The read is not raced
    // against the run's token, so a pause now is seen just after it.
    {
        const ControlRead read = co_await read_control(api, path + "/control", timings.control_read_timeout);
        const LaunchAnswer answer = launch_answer(read);
        if (std::holds_alternative<LaunchCancelled>(answer)) {
            process->end_job();
            co_return ended_outcome(kCancelled, std::string(kCancelledBeforeStart), kCodeCancelled);
        }
        if (const auto* refused = std::get_if<LaunchRefused>(&answer)) {
            process->end_job();
            co_return ended_outcome(kFailed, std::string(kNotStarted) + refused->reason, refused->code);
        }
    }
    if (run_token.is_cancelled()) {
        process->end_job();
        co_return cancelled_outcome();
    }
    if (auto resumed = process->resume(); !resumed) {
        process->end_job();
        co_return ended_outcome(kFailed, resumed.error().message, resumed.error().reason_code);
    }
    const Clock::time_point start = Clock::now();
    const auto limit = std::chrono::seconds(offer.timeout);

    const async::CancellationToken stream_token;
    auto stream_end = async::channel<bool>(1);
    asio::co_spawn(executor,
                   stream_output(path + "/output", timings, api, output, stream_token, std::move(stream_end.first)),
                   asio::detached);
    // Ending the control reads is cancelling their own token: the run's verdict is made by then.
    const async::CancellationToken control_token = stream_token.child();
    auto answers = async::channel<ControlRead>(kAnswersUnbounded);
    asio::co_spawn(executor, control_reads(path + "/control", timings, control_token, api, std::move(answers.first)),
                   asio::detached);

    std::uint32_t failures = 0;
    RunStop stop = RunStop::none;
    std::optional<std::int32_t> exit;
    bool timed_out = false;
    asio::steady_timer timer(executor);
    for (bool leave = false; !leave;) {
        co_await sleep_for(timer, timings.tick);
        // An exit seen in the same pass as a stop wins: the command ran to its end.
        if (auto code = process->exit_code()) {
            exit = code;
            timed_out = Clock::now() - start >= limit;
            break;
        }
        if (run_token.is_cancelled()) {
            stop = RunStop::cancelled;
            break;
        }
        if (Clock::now() - start >= limit) {
            timed_out = true;
            break;
        }
        while (std::optional<ControlRead> read = answers.second.try_receive()) {
            const Verdict verdict = control_answer(failures, *read);
            if (verdict == Verdict::keep_running) continue;
            stop = stop_of(verdict);
            leave = true;
            break;
        }
    }

    control_token.cancel();
    answers.second = async::Receiver<ControlRead>();
    process->end_job();
    const Clock::time_point stopped_at = Clock::now();
    while (!process->output_ended() && Clock::now() - stopped_at < timings.kill_grace)
        co_await sleep_for(timer, timings.tick);
    {
        std::lock_guard lock(output->lock);
        output->buffer.finished = true;
    }
    // A revoked PC sends nothing more; otherwise the stream may deliver what is left.
    if (stop == RunStop::revoked) stream_token.cancel();
    {
        asio::steady_timer drain(executor, timings.output_drain);
        (void)co_await (stream_end.second.receive() || drain.async_wait(transport::use_tuple));
    }
    stream_token.cancel();
    co_return supervised_outcome(stop, timed_out, exit, *process, offer.timeout);
}

}  // namespace velmora::commands
