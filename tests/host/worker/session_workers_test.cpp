// The session's desktop in the service: the permission gate of each command kind, where each
// command runs (by variant, by whether the main worker runs as SYSTEM, and for sound by whether
// the user's worker already runs), and the cleanup scan's merge of the user's half.

#include "host/worker/session_workers.hpp"

#include <gtest/gtest.h>

namespace velmora::worker {
namespace {

using session::Command;

template <class V>
Command make(V v = {}) {
    return Command(std::in_place_type<V>, std::move(v));
}
Command tool(tools::ToolName t) { return make(Command::RunTool{t}); }
Command manage_op(manage::Operation op) {
    Command::Manage m;
    m.request_id = "m1";
    m.request.operation = std::move(op);
    return make(std::move(m));
}

std::string verdict(const Command& c, std::uint32_t permissions) {
    auto r = command_permitted(c, permissions);
    return r ? std::string("ok") : r.error().message();
}

TEST(SessionWorkerPermissions, Table) {
    using tools::ToolName;
    const std::string tool_no = std::string(kToolRefused), no = std::string(kCommandRefused);
    struct Row {
        Command command;
        std::uint32_t permissions;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {tool(ToolName::RegistryEditor), 0x03, tool_no},
        {tool(ToolName::RegistryEditor), 0x43, "ok"},
        {tool(ToolName::DiskCleanup), 0x03, tool_no},
        {tool(ToolName::PowerShellAdmin), 0x03, tool_no},
        {tool(ToolName::CommandPromptAdmin), 0x43, "ok"},
        {tool(ToolName::TaskManager), 0x03, "ok"},
        {tool(ToolName::FlushDns), 0x01, tool_no},
        {tool(ToolName::FlushDns), 0x41, tool_no},
        {make<Command::Reboot>(), 0x103, "ok"},
        {make<Command::Reboot>(), 0x43, "ok"},
        {make<Command::Reboot>(), 0x03, no},
        {make<Command::Reboot>(), 0x140, no},
        {make<Command::RebootSafeMode>(), 0x43, "ok"},
        {make<Command::RebootSafeMode>(), 0x103, no},
        {manage_op(manage::op::RegistryList{}), 0x43, "ok"},
        {manage_op(manage::op::RegistryList{}), 0x42, no},
        {make<Command::DisplayModes>(), 0x03, "ok"},
        {make<Command::Resolution>(), 0x01, no},
        {make<Command::Privacy>(), 0x00, "ok"},
        {make<Command::UserRestart>(), 0x00, "ok"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(verdict(row.command, row.permissions), row.expected)
            << session::wire_name(row.command) << " with 0x" << std::hex << row.permissions;
}

TEST(SessionWorkerRouting, Table) {
    using tools::ToolName;
    manage::op::CleanupRun user_temp;
    user_temp.target = manage::CleanupTarget::user_temp;
    manage::op::CleanupRun windows_temp;
    windows_temp.target = manage::CleanupTarget::windows_temp;
    struct Row {
        Command command;
        Place system_main;  // the main worker runs as SYSTEM (an elevated session)
        Place user_main;    // the main worker runs as the signed-in user
    };
    const std::vector<Row> rows = {
        {make<Command::Pointer>(), Place::main_worker, Place::main_worker},
        {make<Command::Key>(), Place::main_worker, Place::main_worker},
        {make<Command::Text>(), Place::main_worker, Place::main_worker},
        {make<Command::VideoFormat>(), Place::main_worker, Place::main_worker},
        {make<Command::Privacy>(), Place::main_worker, Place::main_worker},
        {make<Command::Annotate>(), Place::main_worker, Place::main_worker},
        {make<Command::DisplayModes>(), Place::main_worker, Place::main_worker},
        {make<Command::Resolution>(), Place::main_worker, Place::main_worker},
        {make<Command::ClipboardRead>(), Place::user_worker, Place::main_worker},
        {make<Command::FileList>(), Place::user_worker, Place::main_worker},
        {make<Command::UserRestart>(), Place::user_worker, Place::main_worker},
        {tool(ToolName::RegistryEditor), Place::user_worker, Place::main_worker},
        {tool(ToolName::FlushDns), Place::service, Place::service},
        {make<Command::Reboot>(), Place::service, Place::service},
        {make<Command::RebootSafeMode>(), Place::service, Place::service},
        {manage_op(manage::op::RegistryList{}), Place::service, Place::service},
        {manage_op(user_temp), Place::user_worker, Place::user_worker},
        {manage_op(windows_temp), Place::service, Place::service},
        {manage_op(manage::op::CleanupScan{}), Place::service_then_user_worker, Place::service_then_user_worker},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(command_place(row.command, true), row.system_main) << session::wire_name(row.command);
        EXPECT_EQ(command_place(row.command, false), row.user_main) << session::wire_name(row.command);
    }
    // Sound never starts the user's worker.
    EXPECT_FALSE(sound_to_user_worker(true, false));
    EXPECT_TRUE(sound_to_user_worker(true, true));
    EXPECT_FALSE(sound_to_user_worker(false, true));
}

json::Value service_scan() {
    return json::Object{{"targets", json::Array{json::Object{{"id", "windowsTemp"}, {"available", true}}}}};
}

TEST(CleanupScanMerge, TheUsersTargetsFollowTheServicesOrTwoUnavailableOnes) {
    const json::Value users =
        json::Object{{"targets", json::Array{json::Object{{"id", "userTemp"}}, json::Object{{"id", "recycleBin"}}}}};
    EXPECT_EQ(json::to_text(merge_cleanup_scan(service_scan(), users)),
              "{\"targets\":[{\"available\":true,\"id\":\"windowsTemp\"},{\"id\":\"userTemp\"},{\"id\":\"recycleBin\"}]}");
    // A user's answer without targets adds nothing.
    EXPECT_EQ(json::to_text(merge_cleanup_scan(service_scan(), json::Value())),
              "{\"targets\":[{\"available\":true,\"id\":\"windowsTemp\"}]}");
    // The user's worker could not start: its error's own message, without its causes.
    const Result<json::Value> failed =
        fail("The user's worker for clipboard and files did not start: exit code 1", Error("cause"));
    EXPECT_EQ(json::to_text(merge_cleanup_scan(service_scan(), failed)),
              "{\"targets\":[{\"available\":true,\"id\":\"windowsTemp\"},"
              "{\"available\":false,\"error\":\"The user's worker for clipboard and files did not start: exit code 1\","
              "\"id\":\"userTemp\"},"
              "{\"available\":false,\"error\":\"The user's worker for clipboard and files did not start: exit code 1\","
              "\"id\":\"recycleBin\"}]}");
    // A service result without a "targets" array stays as it is.
    EXPECT_EQ(json::to_text(merge_cleanup_scan(json::Object{{"partial", true}}, failed)), "{\"partial\":true}");
}

}  // namespace
}  // namespace velmora::worker
