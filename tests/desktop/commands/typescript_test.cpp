#include "desktop/commands/typescript.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace velmora::desktop {
namespace {

// The front-end type-checks its calls against the checked-in file; it must say what the table says.
TEST(CommandTypes, TheCheckedInFileMatchesTheTable) {
    const auto path = std::filesystem::path(VELMORA_SOURCE_DIR) / "desktop/commands/commands.generated.ts";
    EXPECT_EQ(test::read_text_file(path), typescript_bindings())
        << "run: build/desktop/velmora-command-types > desktop/commands/commands.generated.ts";
    const std::string ts = typescript_bindings();
    EXPECT_NE(ts.find("  consent: { id: string; permissions: number };\n"), std::string::npos);
    EXPECT_NE(ts.find("  open_launch: { tenant?: string | null };\n"), std::string::npos);
    EXPECT_NE(ts.find("  recording_append: Record<string, never>;\n"), std::string::npos);
    EXPECT_NE(ts.find("export type RawBodyCommand = \"recording_append\";"), std::string::npos);
    EXPECT_NE(ts.find("  session_restarting: [\"session\"],\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
