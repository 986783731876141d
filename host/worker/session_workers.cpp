#include "host/worker/session_workers.hpp"

#include <string>

#include "engine/session/permissions.hpp"
#include "engine/tools/tool_name.hpp"
#include "host/ipc/request.hpp"
#include "host/manage/dispatch.hpp"

namespace velmora::worker {
namespace {

using session::Command;

// Tools refused without 0x40 (diskCleanup, powerShellAdmin, commandPromptAdmin, registryEditor),
// and those refused with it (none of the 17): bits over the tool numbers.
constexpr std::uint32_t kRefusedTools = 0x7FFFC008;
constexpr std::uint32_t kRefusedToolsElevated = 0x7FFE0000;

constexpr std::uint32_t kElevatedControl = session::kPermissionViewAndInput | session::kPermissionElevated;

// The commands that stay with the main worker, which shows the screen: the input pipe's, and
// the display changes.
constexpr std::uint64_t kMainWorkerCommands = ipc::kInputCommands |
                                              (std::uint64_t{1} << session::command_index_of<Command::DisplayModes>()) |
                                              (std::uint64_t{1} << session::command_index_of<Command::Resolution>());

bool has(std::uint32_t permissions, std::uint32_t bits) { return (permissions & bits) == bits; }

}  // namespace

Status command_permitted(const Command& command, std::uint32_t permissions) {
    const auto& v = command.variant();
    if (const auto* tool = std::get_if<Command::RunTool>(&v)) {
        const std::uint32_t refused = has(permissions, session::kPermissionElevated) ? kRefusedToolsElevated : kRefusedTools;
        if (!has(permissions, session::kPermissionViewAndInput) || ((refused >> static_cast<unsigned>(tool->tool)) & 1) != 0)
            return fail(std::string(kToolRefused));
        return {};
    }
    bool allowed = true;
    if (std::holds_alternative<Command::Reboot>(v))
        allowed = has(permissions, session::kPermissionViewAndInput) &&
                  (permissions & (session::kPermissionElevated | session::kPermissionRestart)) != 0;
    else if (std::holds_alternative<Command::RebootSafeMode>(v) || std::holds_alternative<Command::Manage>(v))
        allowed = has(permissions, kElevatedControl);
    else if (std::holds_alternative<Command::DisplayModes>(v) || std::holds_alternative<Command::Resolution>(v))
        allowed = has(permissions, session::kPermissionViewAndInput);
    if (!allowed) return fail(std::string(kCommandRefused));
    return {};
}

Place command_place(const Command& command, bool system_main) {
    const auto& v = command.variant();
    if (const auto* tool = std::get_if<Command::RunTool>(&v); tool != nullptr && tool->tool == tools::ToolName::FlushDns)
        return Place::service;
    if (std::holds_alternative<Command::Reboot>(v) || std::holds_alternative<Command::RebootSafeMode>(v))
        return Place::service;
    if (const auto* manage = std::get_if<Command::Manage>(&v)) {
        switch (manage::request_context(manage->request)) {
            case manage::kInService: return Place::service;
            case manage::kInUserWorker: return Place::user_worker;
            default: return Place::service_then_user_worker;
        }
    }
    if (!system_main || ((kMainWorkerCommands >> command.index()) & 1) != 0) return Place::main_worker;
    return Place::user_worker;
}

json::Value merge_cleanup_scan(json::Value service_result, const Result<json::Value>& user_result) {
    json::Object* result = service_result.as_object();
    const auto targets = result != nullptr ? result->find("targets") : json::Object::iterator{};
    json::Array* into = result != nullptr && targets != result->end() ? targets->second.as_array() : nullptr;
    if (into == nullptr) return service_result;
    if (!user_result) {
        const std::string text = user_result.error().message();
        for (const char* id : {"userTemp", "recycleBin"})
            into->push_back(json::Object{{"available", false}, {"error", text}, {"id", id}});
        return service_result;
    }
    const json::Object* theirs = user_result->as_object();
    const auto found = theirs != nullptr ? theirs->find("targets") : json::Object::const_iterator{};
    const json::Array* extra = theirs != nullptr && found != theirs->end() ? found->second.as_array() : nullptr;
    if (extra != nullptr) into->insert(into->end(), extra->begin(), extra->end());
    return service_result;
}

}  // namespace velmora::worker
