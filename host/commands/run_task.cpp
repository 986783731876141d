#include "host/commands/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "engine/core/blocking.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/commands/maintenance_notice.hpp"
#include "host/commands/run_result.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;

asio::awaitable<RunOutcome> run_tool(const std::string& path, const daemon::HostApi& api, const CommandOffer& offer,
                                     ToolRequest tool, const async::CancellationToken& run_token,
                                     const CommandRunGround& ground) {
    {
        const ControlRead read = co_await read_control(api, path + "/control", ground.timings.control_read_timeout);
        const LaunchAnswer answer = launch_answer(read);
        if (std::holds_alternative<LaunchCancelled>(answer))
            co_return ended_outcome(kCancelled, std::string(kCancelledBeforeStart), kCodeCancelled);
        if (const auto* refused = std::get_if<LaunchRefused>(&answer))
            co_return ended_outcome(kFailed, std::string(kNotStarted) + refused->reason, refused->code);
    }
    if (run_token.is_cancelled()) co_return cancelled_outcome();

    const async::CancellationToken child = run_token.child();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, watch_control(path + "/control", ground.timings, child, api), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(offer.timeout);
    RunOutcome outcome;
    {
        // A tool that has begun is awaited to its end, whatever stops the run meanwhile.
        auto handle = async::spawn_blocking(ground.run.pool, [run = ground.run_tool, tool = std::move(tool), child,
                                                              deadline] {
            RunOutcome o = run(tool, manage::stop_check(child, deadline));
            o.notify = o.state != kCancelled && !o.timed_out;
            return o;
        });
        auto joined = co_await handle.join();
        outcome = joined ? std::move(*joined) : ended_outcome(kFailed, std::string(kToolStopped), kCodeOther);
    }
    // Ends the watch at its next wait. Only the finished tool looked at this token, and the run's
    // own token is its parent, so nothing else hears it.
    child.cancel();
    co_return outcome;
}

}  // namespace

asio::awaitable<void> run_command_task(std::string host_id, VerifiedCommand command, daemon::HostApi api,
                                       RegisteredRun run, std::shared_ptr<const CommandRunGround> ground) {
    const CommandOffer& offer = command.offer;
    auto host_segment = transport::path_segment(host_id);
    auto id_segment = transport::path_segment(offer.id);
    if (!host_segment || !id_segment) {
        // The intake takes no offer whose path it cannot build; nothing ran.
        run.active->fetch_sub(1);
        run.finished->store(true);
        co_return;
    }
    const std::string path = "/v1/remote/hosts/" + *host_segment + "/commands/" + *id_segment;
    const CommandTimings timings = ground->timings;
    auto output = std::make_shared<RunOutput>();
    const std::string audit = audit_text(host_id, offer);
    const std::string time_text = local_time_text();

    RunOutcome outcome;
    Status audited = ground->log != nullptr ? audit::report_event(*ground->log, audit) : Status(fail("No event log"));
    if (!audited) {
        outcome = ended_outcome(kFailed, std::string(kAuditFailed) + audited.error().message(), kCodeOther);
    } else if (!command.request) {
        outcome = co_await run_command_process(path, api, offer, output, timings, run.token, ground->run);
    } else {
        outcome = co_await run_tool(path, api, offer, std::move(*command.request), run.token, *ground);
    }

    if (offer.notice && outcome.notify && ground->notify)
        ground->run.pool([notify = ground->notify, time_text] { notify(time_text); });

    json::Value body = run_result_body(outcome, command.request ? nullptr : output.get());
    (void)co_await post_run_result(api, path + "/result", std::move(body), timings, ground->sleep);

    output.reset();
    run.active->fetch_sub(1);
    run.finished->store(true);
}

}  // namespace velmora::commands
