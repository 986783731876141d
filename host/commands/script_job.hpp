#pragma once
// A script job's one run as the service, in the PC's console: its audit line
// first (no line written, nothing run), then the whole run within its time
// limit, answered as the body of the job's result.

#include <string>
#include <string_view>

#include "engine/json/value.hpp"
#include "host/commands/run_outcome.hpp"
#include "host/jobs/script_run.hpp"
#include "host/manage/console.hpp"

namespace velmora::commands {

inline constexpr std::string_view kScriptStoppedUnexpectedly = "The script run stopped unexpectedly";

// {"reason", "state": "failed"}.
json::Value failed_job_answer(std::string reason);

// Blocking. The answer {"exitCode" (null when the run gave none), "output" (its last 4096 bytes),
// "state": "done", "timedOut" (its timeout ended it), "truncated"}; {"reason", "state": "failed"}
// with the audit's or the run's error, when nothing ran.
json::Value run_script_job(std::string_view host_id, const jobs::VerifiedRun& run, std::string_view text,
                           const manage::ConsoleSettings& settings);

}  // namespace velmora::commands
