#pragma once
// The built-in tools a command offer may ask for, the JSON arguments each one
// travels with, and the rules those arguments are held to before a tool runs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::commands {

enum class CommandShell : std::uint8_t { powershell, cmd, zsh };
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<CommandShell>) {
    return {"powershell", "cmd", "zsh"};
}

enum class CommandTool : std::uint8_t {
    processes,
    services,
    end_process,
    service_start,
    service_stop,
    service_restart,
    shell_history,
    show_fix_steps,
};
constexpr std::array<std::string_view, 8> json_enum_names(std::type_identity<CommandTool>) {
    return {"processes",     "services",        "end_process",   "service_start",
            "service_stop",  "service_restart", "shell_history", "show_fix_steps"};
}

// The text of a tool offer. Every member is optional; null is absent. Unlike
// other records, a member outside these five is refused.
struct ToolArguments {
    std::optional<std::uint64_t> pid;
    std::optional<std::string> start_time;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> permissions;
    std::optional<std::string> organisation;

    friend bool operator==(const ToolArguments&, const ToolArguments&) = default;
};

constexpr auto json_schema(std::type_identity<ToolArguments>) {
    using json::field;
    using json::kDefault;
    return json::record<ToolArguments>(
        "struct ToolArguments", field("pid", &ToolArguments::pid, kDefault),
        field("startTime", &ToolArguments::start_time, kDefault), field("name", &ToolArguments::name, kDefault),
        field("permissions", &ToolArguments::permissions, kDefault),
        field("organisation", &ToolArguments::organisation, kDefault));
}

enum class ServiceAction : std::uint8_t { start, stop, restart };
enum class FixStepsPermission : std::uint8_t { screen_recording, accessibility };

struct ProcessesTool {
    friend bool operator==(const ProcessesTool&, const ProcessesTool&) = default;
};
struct ServicesTool {
    friend bool operator==(const ServicesTool&, const ServicesTool&) = default;
};
struct EndProcessTool {
    std::string start_time;
    std::string name;
    std::uint32_t pid = 0;
    friend bool operator==(const EndProcessTool&, const EndProcessTool&) = default;
};
struct ServiceTool {
    std::string name;
    ServiceAction action = ServiceAction::start;
    friend bool operator==(const ServiceTool&, const ServiceTool&) = default;
};
struct ShellHistoryTool {
    friend bool operator==(const ShellHistoryTool&, const ShellHistoryTool&) = default;
};
struct FixStepsTool {
    // Each at most once, in the order first given.
    std::vector<FixStepsPermission> permissions;
    std::string organisation;  // may be empty
    friend bool operator==(const FixStepsTool&, const FixStepsTool&) = default;
};

// The checked arguments of one tool.
using ToolRequest =
    std::variant<ProcessesTool, ServicesTool, EndProcessTool, ServiceTool, ShellHistoryTool, FixStepsTool>;

// Reads `text` as the tool's arguments (the JSON reader's message on a fault)
// and applies the tool's rules, the first failing rule giving its message.
Result<ToolRequest> parse_tool_arguments(CommandTool tool, std::string_view text);

// True for the Windows processes that must never be ended (smss, csrss,
// lsass, wininit, winlogon, services; ASCII case and an ".exe" ignored).
bool is_critical_process(std::string_view program_file_name);

}  // namespace velmora::commands
