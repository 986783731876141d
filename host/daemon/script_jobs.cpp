#include "host/daemon/script_jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "engine/session/clock.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/commands/script_job.hpp"

namespace velmora::daemon {
namespace {

const std::string* text_of(const json::Value& object, std::string_view key) {
    const json::Value* m = object.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

// The blocking run, on copies of its own: the task may be gone before the run ends.
json::Value run_blocking_job(audit::EventLog* log, const std::string& host_id, const jobs::VerifiedRun& run,
                             const std::string& text) {
    if (log == nullptr) return commands::failed_job_answer(std::string(commands::kAuditFailed) + "no event log");
    const manage::ConsoleSettings settings{*log, manage::oem_code_page()};
    return commands::run_script_job(host_id, run, text, settings);
}

}  // namespace

asio::awaitable<void> run_script_task(ScriptTask task) {
    json::Value answer;
    {
        auto handle = async::spawn_blocking(task.pool, [log = task.log, host = task.config.host_id,
                                                        run = std::move(task.run), text = std::move(task.text)] {
            return run_blocking_job(log, host, run, text);
        });
        auto joined = co_await handle.join();
        answer = joined ? std::move(*joined) : commands::failed_job_answer(std::string(commands::kScriptStoppedUnexpectedly));
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (int attempt = 0; attempt < kResultAttempts; ++attempt) {
        json::Value body = answer;
        auto posted = co_await HostApi::post(task.config, task.client, task.path + "/result", std::move(body));
        if (posted) break;
        const std::chrono::steady_clock::duration asked = kFirstResultWait * (1 << attempt);
        timer.expires_after(task.wait ? task.wait(asked) : asked);
        co_await timer.async_wait(transport::use_tuple);
    }
    task.running->fetch_sub(1);
}

std::optional<std::string_view> script_skip_reason(bool embedded, bool paused, const security::Policy& policy) {
    if (embedded) return kIntegrationRunsScripts;
    if (paused) return kPausedOnThisPc;
    if (policy.stopped) return kClientStopped;
    if (policy.mode == "Unattended" && (policy.permissions & 0x43u) == 0x43u) return std::nullopt;
    if (policy.mode == "Off") return kClientStopped;
    return kNoUnattendedScripts;
}

asio::awaitable<Status> handle_script_jobs(Daemon& d, const json::Value* jobs) {
    if (jobs == nullptr || !jobs->is_array() || !d.policy) co_return Status{};
    const security::Policy& policy = *d.policy;
    for (const json::Value& element : *jobs->as_array()) {
        // With two runs in progress the rest waits for the server to list it again.
        if (d.running_scripts->load() >= kMaxRunningScripts) break;
        if (!element.is_object()) continue;
        const std::string* envelope = text_of(element, "signed");
        const std::string* script = text_of(element, "text");
        if (envelope == nullptr || script == nullptr) continue;
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto run = jobs::verify_script_run(*envelope, *script, identity_fields(d.config), policy, now);
        if (!run) {
            set_problem(*d.status, std::string(kScriptRejected) + run.error().message());
            continue;
        }
        std::string key = "job:" + run->offer.id;
        if (is_consumed_key(d.config, key)) continue;
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(run->offer.id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/jobs/" + *id;
        const std::uint64_t until = now + kJobKeyLifetime;

        if (auto reason = script_skip_reason(d.embedded, d.paused, policy)) {
            json::Object body;
            body["state"] = "skipped";
            body["reason"] = std::string(*reason);
            auto posted = co_await HostApi::post(d.config, d.client, path + "/result", std::move(body));
            if (!posted) continue;
            if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
            continue;
        }

        auto started = co_await HostApi::post(d.config, d.client, path + "/start", json::Object{});
        if (!started) {
            const std::string why = started.error().text();
            if (refused_for_good(why)) {
                if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
            }
            set_problem(*d.status, std::string(kScriptNotStarted) + why);
            continue;
        }
        if (auto saved = consume_key(d, std::move(key), until); !saved) co_return saved;
        d.running_scripts->fetch_add(1);
        ScriptTask task{d.config, d.client, std::move(*run), *script, path, d.running_scripts, d.pool, d.log, d.times.wait};
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, run_script_task(std::move(task)), asio::detached);
    }
    co_return Status{};
}

}  // namespace velmora::daemon
