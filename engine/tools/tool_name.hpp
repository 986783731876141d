#pragma once
// The technician tools a Viewer may ask a Host to run. The order is fixed: a
// tool's index is also its bit in a Host's tool mask.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora::tools {

enum class ToolName : std::uint8_t {
    PrintTestPage,
    FlushDns,
    ClearTemp,
    DiskCleanup,
    DeviceManager,
    Services,
    EventViewer,
    TaskManager,
    ProgramsAndFeatures,
    Printers,
    SystemInformation,
    NetworkConnections,
    CommandPrompt,
    PowerShell,
    PowerShellAdmin,
    CommandPromptAdmin,
    RegistryEditor,
};

inline constexpr std::array<std::string_view, 17> kToolNames = {
    "printTestPage",     "flushDns",           "clearTemp",     "diskCleanup",   "deviceManager",
    "services",          "eventViewer",        "taskManager",   "programsAndFeatures",
    "printers",          "systemInformation",  "networkConnections", "commandPrompt",
    "powerShell",        "powerShellAdmin",    "commandPromptAdmin", "registryEditor",
};

// Every tool, and every tool but the four that run elevated.
inline constexpr std::uint32_t kAllTools = 0x1FFFF;
inline constexpr std::uint32_t kToolsWithoutElevation = 0x3FF7;

constexpr const std::array<std::string_view, 17>& json_enum_names(std::type_identity<ToolName>) { return kToolNames; }

constexpr std::string_view tool_name_text(ToolName tool) { return kToolNames[static_cast<std::size_t>(tool)]; }

// The names of the tools whose bits are set, in bit order; bits above 16 are ignored.
std::vector<std::string_view> tool_names(std::uint32_t mask);

}  // namespace velmora::tools
