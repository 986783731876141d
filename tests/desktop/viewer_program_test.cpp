#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace velmora {
namespace {

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";

TEST(ViewerProgram, WithoutADisplayItReportsThatItCannotOpenItsWindow) {
    // A runtime folder of its own, so a Viewer already running for this account does not take the call.
    const test::TempDir runtime;
    const std::string own_runtime = "XDG_RUNTIME_DIR=" + runtime.path().string();
    const auto plain =
        test::run_process({"env", "-u", "DISPLAY", own_runtime, kProgram, "--some-unknown-option"});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_NE(plain.err.find("Velmora Viewer couldn't start\nVelmora Viewer couldn't open its window"), std::string::npos)
        << plain.err;
    EXPECT_NE(plain.err.find("Details: Failed to create window: cannot open display"), std::string::npos) << plain.err;
    const auto pellwin = test::run_process({"env", "-u", "DISPLAY", own_runtime, kProgram, "--pellwin"});
    EXPECT_NE(pellwin.err.find("Velmora Pellwin couldn't start"), std::string::npos) << pellwin.err;
}

}  // namespace
}  // namespace velmora
