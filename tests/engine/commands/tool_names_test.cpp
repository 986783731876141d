// The names of signed tool commands: exact, case-sensitive, nothing trimmed.

#include <gtest/gtest.h>

#include "engine/commands/tool_arguments.hpp"

namespace velmora::commands {
namespace {

std::string read_name(std::string_view name) {
    auto r = json::read<CommandTool>("\"" + std::string(name) + "\"");
    return r ? std::to_string(static_cast<int>(*r)) : r.error().message();
}

TEST(CommandToolNames, ExactNamesOnly) {
    EXPECT_EQ(read_name("processes"), "0");
    EXPECT_EQ(read_name("service_start"), "3");
    EXPECT_EQ(read_name("service_stop"), "4");
    EXPECT_EQ(read_name("service_restart"), "5");
    EXPECT_EQ(read_name("shell_history"), "6");
    EXPECT_EQ(read_name("show_fix_steps"), "7");
    const std::string all = "expected one of `processes`, `services`, `end_process`, `service_start`, `service_stop`, "
                            "`service_restart`, `shell_history`, `show_fix_steps` at line 1 column ";
    for (const std::string_view bad : {"Processes", " services", "services ", "service_sta", "", "SERVICES"}) {
        EXPECT_EQ(read_name(bad), "unknown variant `" + std::string(bad) + "`, " + all + std::to_string(bad.size() + 2))
            << bad;
    }
}

}  // namespace
}  // namespace velmora::commands
