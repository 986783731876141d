#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "engine/tools/tool_name.hpp"

namespace velmora::tools {
namespace {

using Names = std::vector<std::string_view>;

TEST(ToolNames, MaskBitsInBitOrder) {
    EXPECT_EQ(tool_names(0), Names{});
    EXPECT_EQ(tool_names(1), Names{"printTestPage"});
    EXPECT_EQ(tool_names(0x10000 | 0x8 | 0xFFFE0000), (Names{"diskCleanup", "registryEditor"}));
    EXPECT_EQ(tool_names(kAllTools).size(), 17u);
    const Names limited = tool_names(kToolsWithoutElevation);
    EXPECT_EQ(limited.size(), 13u);
    for (std::string_view elevated : {"diskCleanup", "powerShellAdmin", "commandPromptAdmin", "registryEditor"})
        EXPECT_EQ(std::find(limited.begin(), limited.end(), elevated), limited.end()) << elevated;
    EXPECT_EQ(tool_name_text(ToolName::RegistryEditor), "registryEditor");
    EXPECT_EQ(static_cast<int>(ToolName::PowerShell), 13);
}

}  // namespace
}  // namespace velmora::tools
