#pragma once
// Management requests as the manage command carries them: "op" and the
// operation's own members stand in the command object beside "type" and
// "requestId", rather than nested.
//
// The reader checks form only (names, JSON types, integer ranges, missing and
// repeated members); whether the values are acceptable is validate_request's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/commands/shell.hpp"
#include "engine/core/error.hpp"
#include "engine/json/writer.hpp"

namespace velmora::manage {

// One member of a manage command other than "type" and "requestId": the name
// with escapes resolved, and the value as the JSON text it arrived as.
struct RequestMember {
    std::string name;
    std::string value;
    friend bool operator==(const RequestMember&, const RequestMember&) = default;
};

enum class ServiceAction : std::uint8_t { start, stop, restart };
enum class CleanupTarget : std::uint8_t { windows_temp, user_temp, recycle_bin, update_cache };
enum class EventLogName : std::uint8_t { system, application };
using Shell = commands::Shell;

constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<ServiceAction>) {
    return {"start", "stop", "restart"};
}
constexpr std::array<std::string_view, 4> json_enum_names(std::type_identity<CleanupTarget>) {
    return {"windowsTemp", "userTemp", "recycleBin", "updateCache"};
}
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<EventLogName>) {
    return {"System", "Application"};
}

// A registry value with its type; the alternatives in the order of their kinds.
struct Sz {
    std::string text;
    friend bool operator==(const Sz&, const Sz&) = default;
};
struct ExpandSz {
    std::string text;
    friend bool operator==(const ExpandSz&, const ExpandSz&) = default;
};
struct Dword {
    std::uint32_t number = 0;
    friend bool operator==(const Dword&, const Dword&) = default;
};
struct Qword {
    std::uint64_t number = 0;
    friend bool operator==(const Qword&, const Qword&) = default;
};
struct MultiSz {
    std::vector<std::string> strings;
    friend bool operator==(const MultiSz&, const MultiSz&) = default;
};
using RegistryValue = std::variant<Sz, ExpandSz, Dword, Qword, MultiSz>;
inline constexpr std::array<std::string_view, 5> kRegistryKinds = {"sz", "expandSz", "dword", "qword", "multiSz"};

// The 23 operations, in the order of their positions.
namespace op {
struct ProcessList {
    std::uint32_t offset = 0;
    friend bool operator==(const ProcessList&, const ProcessList&) = default;
};
struct ProcessEnd {
    std::uint32_t pid = 0;
    std::string name;
    friend bool operator==(const ProcessEnd&, const ProcessEnd&) = default;
};
struct ServiceList {
    std::uint32_t offset = 0;
    friend bool operator==(const ServiceList&, const ServiceList&) = default;
};
struct ServiceControl {
    std::string name;
    ServiceAction action = ServiceAction::start;
    friend bool operator==(const ServiceControl&, const ServiceControl&) = default;
};
struct AppList {
    std::uint32_t offset = 0;
    friend bool operator==(const AppList&, const AppList&) = default;
};
struct AppUninstall {
    std::string id;
    friend bool operator==(const AppUninstall&, const AppUninstall&) = default;
};
struct PrinterList {
    friend bool operator==(const PrinterList&, const PrinterList&) = default;
};
struct PrinterTestPage {
    std::string name;
    friend bool operator==(const PrinterTestPage&, const PrinterTestPage&) = default;
};
struct PrinterClearQueue {
    std::string name;
    friend bool operator==(const PrinterClearQueue&, const PrinterClearQueue&) = default;
};
struct PrinterSetDefault {
    std::string name;
    friend bool operator==(const PrinterSetDefault&, const PrinterSetDefault&) = default;
};
struct SpoolerRestart {
    friend bool operator==(const SpoolerRestart&, const SpoolerRestart&) = default;
};
struct RegistryList {
    std::string path;
    std::uint32_t offset = 0;
    friend bool operator==(const RegistryList&, const RegistryList&) = default;
};
struct RegistryRead {
    std::string path;
    std::string name;
    friend bool operator==(const RegistryRead&, const RegistryRead&) = default;
};
struct RegistrySet {
    std::string path;
    std::string name;
    RegistryValue value;
    friend bool operator==(const RegistrySet&, const RegistrySet&) = default;
};
struct RegistryDeleteValue {
    std::string path;
    std::string name;
    friend bool operator==(const RegistryDeleteValue&, const RegistryDeleteValue&) = default;
};
struct RegistryCreateKey {
    std::string path;
    friend bool operator==(const RegistryCreateKey&, const RegistryCreateKey&) = default;
};
struct RegistryDeleteKey {
    std::string path;
    friend bool operator==(const RegistryDeleteKey&, const RegistryDeleteKey&) = default;
};
struct CleanupScan {
    friend bool operator==(const CleanupScan&, const CleanupScan&) = default;
};
struct CleanupRun {
    CleanupTarget target = CleanupTarget::windows_temp;
    friend bool operator==(const CleanupRun&, const CleanupRun&) = default;
};
struct EventList {
    EventLogName log = EventLogName::system;
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    friend bool operator==(const EventList&, const EventList&) = default;
};
struct CommandStart {
    Shell shell = Shell::power_shell;
    std::string text;
    std::uint32_t timeout = 60;         // seconds
    std::optional<std::string> script;  // the signed library statement
    friend bool operator==(const CommandStart&, const CommandStart&) = default;
};
struct CommandOutput {
    std::string run_id;
    std::uint32_t offset = 0;
    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};
struct CommandCancel {
    std::string run_id;
    friend bool operator==(const CommandCancel&, const CommandCancel&) = default;
};
}  // namespace op

using Operation =
    std::variant<op::ProcessList, op::ProcessEnd, op::ServiceList, op::ServiceControl, op::AppList, op::AppUninstall,
                 op::PrinterList, op::PrinterTestPage, op::PrinterClearQueue, op::PrinterSetDefault,
                 op::SpoolerRestart, op::RegistryList, op::RegistryRead, op::RegistrySet, op::RegistryDeleteValue,
                 op::RegistryCreateKey, op::RegistryDeleteKey, op::CleanupScan, op::CleanupRun, op::EventList,
                 op::CommandStart, op::CommandOutput, op::CommandCancel>;

inline constexpr std::array<std::string_view, 23> kOperationNames = {
    "processList",       "processEnd",        "serviceList",       "serviceControl",    "appList",
    "appUninstall",      "printerList",       "printerTestPage",   "printerClearQueue", "printerSetDefault",
    "spoolerRestart",    "registryList",      "registryRead",      "registrySet",       "registryDeleteValue",
    "registryCreateKey", "registryDeleteKey", "cleanupScan",       "cleanupRun",        "eventList",
    "commandStart",      "commandOutput",     "commandCancel"};

struct Request {
    Operation operation{};
    friend bool operator==(const Request&, const Request&) = default;

    std::string_view op_name() const noexcept { return kOperationNames[operation.index()]; }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&operation);
    }
};

// Reads a request from the members of a manage command other than "type" and
// "requestId", in the order met; any member may come in any order.
Result<Request> deserialize_request(const std::vector<RequestMember>& members);

// Writes "op" and the operation's members into the command object being
// written, after "requestId": every member, "script" only when present.
void write_request_members(json::Writer& w, const Request& request);

}  // namespace velmora::manage
