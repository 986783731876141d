#include "desktop/automatic/task_definition.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::desktop::automatic {
namespace {

std::string golden(const char* name) {
    std::ifstream in(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/desktop/automatic/golden" / name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UpdateTaskDefinition, MatchesTheGoldenTextWithThePathEscaped) {
    const std::string expected = golden("update_task.xml");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(update_task_xml("/opt/velmora/Tom & Jerry's <Tools> \"x\"/Velmora-Viewer"), expected);
}

TEST(UpdateTaskDefinition, APlainPathStandsAsItIs) {
    const std::string text = update_task_xml("/opt/velmora/Velmora Viewer/Velmora-Viewer");
    EXPECT_NE(text.find("      <Command>\"/opt/velmora/Velmora Viewer/Velmora-Viewer\"</Command>\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("</Task>\n"));
}

}  // namespace
}  // namespace velmora::desktop::automatic
