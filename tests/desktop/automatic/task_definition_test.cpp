/*
 * Compares the text that the update task functions build with files kept in the golden folder,
 * byte for byte, so a changed space or line ending fails a test. The task XML and the start rule
 * are each held against one file, while the units are matched with a whole folder in both
 * directions.
 */
#include "desktop/automatic/task_definition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so the first test asserts that
// the text is there before it compares.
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
    // The path holds all five characters that XML reserves.
    EXPECT_EQ(update_task_xml("/opt/velmora/Tom & Jerry's <Tools> \"x\"/Velmora-Viewer"), expected);
}

TEST(UpdateTaskDefinition, APlainPathStandsAsItIs) {
    const std::string text = update_task_xml("/opt/velmora/Velmora Viewer/Velmora-Viewer");
    EXPECT_NE(text.find("      <Command>\"/opt/velmora/Velmora Viewer/Velmora-Viewer\"</Command>\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("</Task>\n"));
}

TEST(UpdateTaskUnits, MatchTheGoldenFilesOneForOne) {
    const fs::path folder = fs::path(VELMORA_SOURCE_DIR) / "tests/desktop/automatic/golden/units";
    std::vector<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) expected.push_back(entry.path().lexically_relative(folder).string());
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> made;
    for (const UnitFile& unit : update_task_units("/opt/velmora/Velmora Viewer/Velmora-Viewer")) {
        made.push_back(unit.path);
        EXPECT_EQ(unit.text, golden(("units/" + unit.path).c_str())) << unit.path;
    }
    // Checked before the sort below, which loses the order in which the units were returned.
    EXPECT_EQ(made.front(), "velmora-viewer-update.service");
    std::sort(made.begin(), made.end());
    // Finds a golden file that no unit matches, which the loop above cannot see.
    EXPECT_EQ(made, expected);
    for (const std::string_view timer : kEnabledTimers)
        EXPECT_NE(std::find(made.begin(), made.end(), std::string(timer)), made.end()) << timer;
}

TEST(UpdateTaskStartRule, LetsThePersonOfAnActiveSessionStartOnlyTheUpdateService) {
    EXPECT_EQ(update_task_start_rule(), golden("50-velmora-viewer-update.rules"));
}

}  // namespace
}  // namespace velmora::desktop::automatic
