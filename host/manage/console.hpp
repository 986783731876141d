#pragma once
// Console command runs as SYSTEM: PowerShell or Command Prompt started in a
// kill-on-close job with its output read by two reader threads and watched by
// the thread "tarnis-console"; commandStart, commandOutput and commandCancel
// over a connection's runs; and the whole run the script jobs wait for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/console.hpp"
#include "engine/manage/list.hpp"
#include "engine/manage/request.hpp"
#include "engine/process/child.hpp"

namespace velmora::manage {

inline constexpr std::size_t kRunningConsoleLimit = 4;
inline constexpr std::size_t kKeptConsoleRuns = 8;
// Longer command texts are written whole to the event log before they run.
inline constexpr std::size_t kAuditedCommandCharacters = 480;

// What a console run uses of the machine.
struct ConsoleSettings {
    audit::EventLog& event_log;
    unsigned oem_code_page = kDefaultOemCodePage;
};

// The program, its Windows command line after the program and the arguments the program gets.
struct ConsoleCommand {
    process::Child child;
    std::string command_line;  // the arguments as Windows writes them
};
Result<ConsoleCommand> console_command_line(Shell shell, std::string_view text);

// Reads a console process's pipe to its end in pieces of at most 8192 bytes, decoded as UTF-8
// or, once a byte is not, the OEM code page, and hands each piece of text to `receive` (the
// last one also when empty). A read error ends the reading like the end of the pipe.
void pump_console_output(Fd pipe, unsigned code_page, const std::function<void(std::string_view)>& receive);
// The same into `output`.
void pump_console_output(Fd pipe, ConsoleOutput& output, unsigned code_page);

struct StartedConsole {
    std::shared_ptr<ConsoleOutput> output;
    std::shared_ptr<ConsoleJob> job;
};
// Starts the command; it runs when this returns, watched until it ends or `timeout` passes.
Result<StartedConsole> start_console(Shell shell, std::string_view text, std::chrono::seconds timeout,
                                     const ConsoleSettings& settings);

Result<json::Value> command_start(ManageState& state, Shell shell, std::string_view text, std::uint32_t timeout,
                                  const ConsoleSettings& settings);
Result<json::Value> command_output(ManageState& state, std::string_view run_id, std::uint32_t offset);
Result<json::Value> command_cancel(ManageState& state, std::string_view run_id);
Result<ConsoleRun> find_console_run(ManageState& state, std::string_view run_id);

struct ConsoleResult {
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool timed_out = false;
    bool truncated = false;
};
// The OEM code page console programs write in when not UTF-8, where Windows keeps it.
unsigned oem_code_page();

// A whole run for the script jobs, as the installed service only.
Result<ConsoleResult> run_console_command(Shell shell, std::string_view text, std::uint32_t timeout,
                                          const ConsoleSettings& settings);

}  // namespace velmora::manage
