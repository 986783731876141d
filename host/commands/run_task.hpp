#pragma once
// One signed command from its start report to its posted result: the audit
// line first (nothing runs without it), then the console run or the tool,
// the notice to the person at the console when the offer asks for it, the
// result posted with a few retries, and the run released in the registry.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "engine/audit/event_log.hpp"
#include "engine/commands/command_offer.hpp"
#include "host/commands/command_run.hpp"
#include "host/commands/intake.hpp"
#include "host/manage/stop_check.hpp"

namespace velmora::commands {

inline constexpr std::string_view kToolStopped = "The tool stopped unexpectedly";

// What the runs use of the service and the machine.
struct CommandRunGround {
    RunGround run;
    audit::EventLog* log = nullptr;
    // Blocking: a tool's answer, asked before any change through the stop check.
    std::function<RunOutcome(const ToolRequest& tool, const manage::StopCheck& stop)> run_tool;
    // Blocking, not awaited: tells the person at the console, naming the time the run began.
    std::function<void(std::string time_text)> notify;
    CommandTimings timings;
    Sleep sleep = real_sleep;  // between the result's attempts
};

// Every problem ends in the posted outcome. Lowers the active count and sets the finished flag as
// its last act.
boost::asio::awaitable<void> run_command_task(std::string host_id, VerifiedCommand command, daemon::HostApi api,
                                              RegisteredRun run, std::shared_ptr<const CommandRunGround> ground);

}  // namespace velmora::commands
