/*
 * Takes the scheduled jobs of a heartbeat answer from signed text to running task, and posts
 * reports and completions with retries. handle_power_jobs works through the array one job at a
 * time and passes an accepted, recorded job to the starter, whose closure fills a JobServices and
 * spawns run_job beside the loop. The two sides share the power-job file: the step writes it
 * before the start, a service given to the task removes it, and while it is current further jobs
 * are held back. The consumed key is also saved before the start, so a job that is sent again is
 * not run again.
 */
#include "host/daemon/power_jobs_step.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/power/power_actions.hpp"
#include "host/power_jobs/people_at_pc.hpp"
#include "host/power_jobs/run_job.hpp"
#include "host/power_jobs/scheduled_job.hpp"
#include "host/state/state_files.hpp"
#include "host/state/maintenance_records.hpp"

namespace velmora::daemon {
namespace {

// True only for a JSON object whose "accepted" is the boolean true; a missing member, the text
// "true" or another kind of value all count as no.
bool accepted(const json::Value& answer) {
    const json::Value* a = answer.is_object() ? answer.find("accepted") : nullptr;
    return a != nullptr && a->is_bool() && *a->as_bool();
}

// A single attempt whose result is dropped: the heartbeat step awaits it, and the retries of
// post_job_report could hold the step for another 15 seconds of waiting.
asio::awaitable<void> report_once(Daemon& d, const std::string& path, std::string state, std::string detail) {
    (void)co_await HostApi::post(d.config, d.client, path + "/report",
                                 power_jobs::job_report(state, detail, {}, {}));
}

}  // namespace

RetryWait timer_wait() {
    return [](std::chrono::seconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        boost::system::error_code ec;
        // The error goes into ec instead of being thrown, so a cancelled timer merely ends the
        // wait early and the caller goes on to its next attempt.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
}

asio::awaitable<ApiResult<json::Value>> post_three_times(PostOnce post, RetryWait wait) {
    constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(5), std::chrono::seconds(10)};
    for (std::size_t attempt = 0;; ++attempt) {
        auto answer = co_await post();
        // With two waits the attempts are 0, 1 and 2: fail, 5 s, fail, 10 s, fail, return the
        // error. The bound is tested before kWaits is indexed, so attempt 2 never reads past the
        // array.
        if (answer || attempt == std::size(kWaits)) co_return answer;
        co_await wait(kWaits[attempt]);
    }
}

asio::awaitable<Result<json::Value>> post_job_report(identity::Config config, HttpClient client, std::string path,
                                                     std::string state, std::optional<std::string> detail,
                                                     std::vector<std::string> installed,
                                                     std::vector<std::string> failed, RetryWait wait) {
    // Built once, outside the closure, so that each attempt sends the same report.
    const json::Value body = power_jobs::job_report(state, detail, installed, failed);
    // The closure refers to this coroutine's own parameters and body. They live in its frame,
    // which stays until post_three_times has been awaited; taking the parameters by value is what
    // makes that hold for a detached caller.
    PostOnce post = [&config, &client, &path, &body]() -> asio::awaitable<ApiResult<json::Value>> {
        co_return co_await HostApi::post(config, client, path + "/report", body);
    };
    auto answer = co_await post_three_times(std::move(post), std::move(wait));
    if (!answer) co_return fail(answer.error().error());
    co_return std::move(*answer);
}

asio::awaitable<void> post_completion(identity::Config config, HttpClient client, std::string path,
                                      json::Value body, RetryWait wait) {
    PostOnce post = [&config, &client, &path, &body]() -> asio::awaitable<ApiResult<json::Value>> {
        co_return co_await HostApi::post(config, client, path + "/complete", body);
    };
    (void)co_await post_three_times(std::move(post), std::move(wait));
}

PowerJobStarter power_job_starter(PowerJobSetup setup) {
    // The closure runs on the daemon's side, so it may read d, but the services it builds are used
    // later by the task. They therefore capture the handles and values they need and not the
    // Daemon itself.
    return [setup](const asio::any_io_executor& ex, Daemon& d, identity::Config config, power_jobs::Offer job,
                   std::string path) {
        power_jobs::JobServices s;
        s.pool = d.pool;
        const RetryWait wait = setup.wait ? setup.wait : timer_wait();
        // The identity sits behind a shared pointer so that the closure can be copied along with
        // the service that holds it. Each report then works on its own clone, which
        // post_job_report keeps for the length of its retries.
        s.report = [config = std::make_shared<identity::Config>(std::move(config)), client = d.client, path,
                    wait](std::string state, std::optional<std::string> detail, std::vector<std::string> installed,
                          std::vector<std::string> failed) -> asio::awaitable<Result<json::Value>> {
            co_return co_await post_job_report(identity::clone_config(*config), client, path, std::move(state),
                                               std::move(detail), std::move(installed), std::move(failed), wait);
        };
        // Asks the shared status record at each call, so a pause that begins after the job has
        // started is still seen.
        s.paused = [status = d.status] { return remote_access_paused(*status); };
        s.audit = [log = d.log, host = d.config.host_id](const std::string& title) -> Status {
            if (log == nullptr) return fail("No event log");
            return power_jobs::write_audit_event(*log, host, title);
        };
        s.install = [install = setup.install]() -> Result<power_jobs::InstallOutcome> {
            if (!install) return fail("This Host cannot install Windows updates");
            return power_jobs::install_windows_updates(install);
        };
        s.reboot_pending = setup.reboot_pending ? setup.reboot_pending : [] { return false; };
        // Without a session provider this is an error and not an empty list, so the job can tell
        // "cannot be listed" from "nobody is signed in".
        s.signed_in_sessions = [sessions = setup.sessions]() -> Result<std::vector<std::uint32_t>> {
            if (!sessions) return fail("No Windows sessions can be listed");
            return power_jobs::signed_in_sessions(*sessions);
        };
        s.ask_people_at_pc = [sessions = setup.sessions, prompts = setup.prompts](const std::string& text,
                                                                                 std::uint32_t timeout) {
            // With no way to ask, the answer is false, the same value as when the question brings
            // no yes.
            if (!sessions || !prompts) return false;
            return power_jobs::ask_people_at_pc(*sessions, prompts, text, timeout);
        };
        s.tell_people_at_pc = [sessions = setup.sessions, prompts = setup.prompts](const std::string& text,
                                                                                  std::uint32_t timeout) {
            if (sessions && prompts) power_jobs::tell_people_at_pc(*sessions, prompts, text, timeout);
        };
        // The default blocks the thread that calls it, unlike the report wait above, which
        // suspends a coroutine on a timer.
        s.sleep = setup.sleep ? setup.sleep : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
        // setup.shutdown is a reference, so its address is that of the shutdown layer itself and
        // stays good after this copy of the setup is gone. Any kind other than exactly "shutdown"
        // passes true as the second argument.
        s.shut_down_as_scheduled = [shutdown = &setup.shutdown](const std::string& kind) -> Status {
            // Everyone at the PC was warned ten minutes ahead and could postpone it.
            return os::initiate_shutdown(*shutdown, kind != "shutdown", std::chrono::seconds(power_jobs::kShutdownGrace),
                                         power_jobs::final_notice(kind), os::OtherSessions::kForceAfterRefusal);
        };
        // Removing the record lets handle_power_jobs take the next job. A failed removal is
        // ignored, because the record stops blocking by itself once its until time has passed.
        s.remove_record = [storage = d.storage] {
            if (storage != nullptr) (void)state::remove_state_file(*storage, state::kPowerJobFile);
        };
        asio::co_spawn(ex, power_jobs::run_job(std::move(job), std::move(s)), asio::detached);
    };
}

asio::awaitable<Status> handle_power_jobs(Daemon& d, const json::Value* jobs, const PowerJobStarter& start) {
    // Nothing to do is a success: an error returned from here would end the daemon's loop.
    if (jobs == nullptr || !jobs->is_array() || !d.policy) co_return Status{};
    for (const json::Value& element : *jobs->as_array()) {
        const std::string* envelope = element.as_string();
        if (envelope == nullptr) continue;
        // Read anew for each job, since the posts for the job before it may have taken a while.
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto job = power_jobs::verify_scheduled_job(*envelope, identity_fields(d.config), *d.policy, now);
        if (!job) {
            // A job that fails verification is shown as a problem and passed over; the jobs after
            // it still get their turn. Its key is not consumed.
            set_problem(*d.status, std::string(kJobRejected) + job.error().message());
            continue;
        }
        // The prefix keeps job ids apart from the ids of power requests, whose keys start with
        // "power:" in the same identity.
        std::string key = "power-job:" + job->id;
        if (is_consumed_key(d.config, key)) continue;
        // An unreadable record blocks nothing.
        if (d.storage != nullptr)
            if (auto running = state::read_power_job(*d.storage); running && *running && (*running)->until > now)
                continue;
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(job->id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/power-jobs/" + *id;

        auto answer = co_await HostApi::post(d.config, d.client, path + "/accept", json::Object{});
        if (!answer) {
            const std::string text = answer.error().text();
            // A final refusal consumes the key, so the job is not put to the server again. After
            // another failure, such as a lost connection, the key stays free and the job can be
            // tried when it next arrives.
            if (refused_for_good(text))
                if (auto saved = consume_key(d, key, now + kPowerJobKeyLifetime); !saved) co_return saved;
            set_problem(*d.status, std::string(kJobNotAcknowledged) + text);
            continue;
        }
        // Saved before anything acts on the job. With now at 1,000,000 the key is kept until
        // 1,021,600, longer than the running record below, which ends at 1,018,000.
        if (auto saved = consume_key(d, key, now + kPowerJobKeyLifetime); !saved) co_return saved;
        if (!accepted(*answer)) continue;

        // Checked after the acknowledgement, so that the server learns the reason through a
        // "skipped" report.
        if (auto reason = power::power_request_refusal(*d.policy, d.paused)) {
            co_await report_once(d, path, "skipped", *reason);
            continue;
        }
        if (d.storage == nullptr) {
            co_await report_once(d, path, "failed", "The PC could not record the job: no Host state folder");
            continue;
        }
        // The record has to be on disk before the task starts: it is what holds other jobs back,
        // and the task's remove_record expects to clear it afterwards.
        if (auto written = state::write_power_job(*d.storage, power_jobs::Running{job->id, now + kPowerJobRunning});
            !written) {
            co_await report_once(d, path, "failed", "The PC could not record the job: " + written.error().message());
            continue;
        }
        if (start) start(co_await asio::this_coro::executor, d, identity::clone_config(d.config), std::move(*job), path);
    }
    co_return Status{};
}

}  // namespace velmora::daemon
