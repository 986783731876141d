/*
 * Runs one accepted power job as a coroutine, from the audit event to the restart or shut down.
 * run_stages() takes the stages in order and returns early when one fails, the PC is paused or the
 * server's answer says stop; what the install produced is kept in JobState for the later reports.
 * Blocking work goes to the pool and is awaited, so the coroutine's own thread stays free.
 * run_job() owns the job and the services for the whole run and settles the stored record at the
 * end.
 */
#include "host/power_jobs/run_job.hpp"

#include "host/power_jobs/scheduled_job.hpp"

namespace velmora::power_jobs {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

constexpr std::string_view kPausedSkip = "Remote access was paused on this PC";

struct JobState {
    Strings installed;
    Strings failed;
    std::optional<std::string> detail;
    bool install_timed_out = false;
};

// The stages up to the end; the end itself (the record) is the caller's.
asio::awaitable<void> run_stages(const Offer& job, const JobServices& s, JobState& st) {
    // The audit event comes first, so a job that cannot be logged changes nothing on the PC.
    if (auto audited = s.audit(job_title(job)); !audited) {
        (void)co_await s.report("failed", "Windows audit failed: " + audited.error().message(), {}, {});
        co_return;
    }
    if (job.kind == "update-restart") {
        auto answer = co_await s.report("installing", std::string("Installing Windows updates"), {}, {});
        // A report that got no usable answer stops the job too, so nothing is installed unless the
        // server recorded this stage.
        if (should_stop(answer)) co_return;
        if (s.paused()) {
            (void)co_await s.report("skipped", std::string(kPausedSkip), st.installed, st.failed);
            co_return;
        }
        auto handle = async::spawn_blocking(s.pool, [install = s.install] { return install(); });
        auto joined = co_await handle.join();
        // Two results are nested here: the outer one tells whether the pool task itself ended
        // properly, the inner one whether the install succeeded.
        if (!joined) {
            (void)co_await s.report("failed", std::string("The install stopped unexpectedly"), {}, {});
            co_return;
        }
        if (!*joined) {
            const std::string text = joined->error().message();
            // The timeout is recognised by its text alone, so kInstallTooLong must arrive here
            // unchanged.
            st.install_timed_out = text == kInstallTooLong;
            (void)co_await s.report("failed", text, {}, {});
            co_return;
        }
        InstallOutcome& outcome = **joined;
        st.installed = std::move(outcome.installed);
        st.failed = std::move(outcome.failed);
        st.detail = outcome.summary;
        // When nothing was installed and something failed, the PC is not restarted. A partial
        // success goes on, and so does an outcome with both lists empty, such as the one that asks
        // for a restart first.
        if (st.installed.empty() && !st.failed.empty()) {
            (void)co_await s.report("failed", st.detail, st.installed, st.failed);
            co_return;
        }
        if (job.only_if_needed && !outcome.reboot_required && !s.reboot_pending()) {
            (void)co_await s.report("skipped", *st.detail + "; Windows did not need a restart", st.installed,
                                    st.failed);
            co_return;
        }
    }
    auto sessions = s.signed_in_sessions();
    // Nobody to warn: straight on; a list that failed is warned all the same.
    if (!sessions || !sessions->empty()) {
        auto asked = async::spawn_blocking(
            s.pool, [ask = s.ask_people_at_pc, text = job_notice(job)] { return ask(text, kQuestionSeconds); });
        auto yes = co_await asked.join();
        // A question whose task failed counts as No, and the job goes on.
        if (yes && *yes) {
            auto answer = co_await s.report("postponed", std::string("Postponed for an hour by the person at the PC"),
                                            st.installed, st.failed);
            if (should_stop(answer)) co_return;
            auto waited = async::spawn_blocking(
                s.pool, [sleep = s.sleep, tell = s.tell_people_at_pc, text = postponed_notice(job)] {
                    // 3000 + 600 seconds make up the promised hour, with the notice falling ten
                    // minutes before its end. The question is not asked again.
                    sleep(kPostponedFirstWait);
                    tell(text, kQuestionSeconds);
                    sleep(kPostponedLastWait);
                });
            (void)co_await waited.join();
        }
    }
    if (s.paused()) {
        (void)co_await s.report("skipped", std::string(kPausedSkip), st.installed, st.failed);
        co_return;
    }
    auto answer = co_await s.report("restarting", st.detail, st.installed, st.failed);
    if (should_stop(answer)) co_return;
    // Awaiting the report can take a while, so the pause is checked once more right before acting.
    if (s.paused()) {
        (void)co_await s.report("failed", std::string("Remote access was paused on this PC before Windows acted"), {},
                                {});
        co_return;
    }
    auto acting = async::spawn_blocking(s.pool, [act = s.shut_down_as_scheduled, kind = job.kind] { return act(kind); });
    auto acted = co_await acting.join();
    if (!acted) {
        (void)co_await s.report("failed", std::string("The restart stopped unexpectedly"), {}, {});
    } else if (!*acted) {
        (void)co_await s.report("failed", acted->error().message(), {}, {});
    }
}

}  // namespace

asio::awaitable<void> run_job(Offer job, JobServices services) {
    JobState state;
    co_await run_stages(job, services, state);
    // After an install that outlived its limit Windows Update may still be busy: the record
    // keeps new jobs and Host updates away until it runs out.
    if (!state.install_timed_out) services.remove_record();
}

}  // namespace velmora::power_jobs
