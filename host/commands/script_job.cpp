#include "host/commands/script_job.hpp"

#include "engine/audit/event_log.hpp"
#include "host/jobs/script_job.hpp"

namespace velmora::commands {

json::Value failed_job_answer(std::string reason) {
    return json::Object{{"reason", std::move(reason)}, {"state", "failed"}};
}

json::Value run_script_job(std::string_view host_id, const jobs::VerifiedRun& run, std::string_view text,
                           const manage::ConsoleSettings& settings) {
    const std::string line = "host=" + std::string(host_id) + " job=" + run.offer.id + " event=manage.script " +
                             jobs::script_audit_text(run);
    if (Status s = audit::report_event(settings.event_log, line); !s)
        return failed_job_answer(std::string(kAuditFailed) + s.error().message());
    auto result = manage::run_console_command(run.offer.shell, text, run.offer.timeout, settings);
    if (!result) return failed_job_answer(result.error().message());
    // A run its timeout ended is still a run: its answer says so in timedOut, beside what it printed.
    jobs::OutputTail tail = jobs::output_tail(result->output);
    return json::Object{
        {"exitCode", result->exit_code ? json::Value(static_cast<std::int64_t>(*result->exit_code)) : json::Value()},
        {"output", std::move(tail.text)},
        {"state", "done"},
        {"timedOut", result->timed_out},
        {"truncated", result->truncated || tail.cut},
    };
}

}  // namespace velmora::commands
