#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace velmora {
namespace {

TEST(ViewerProgram, RefusesAnUnknownSwitchAndNeverClaimsToHaveStarted) {
    const std::string program = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";
    const auto unknown = test::run_process({program, "--bogus"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("Unknown switch: --bogus"), std::string::npos) << unknown.err;

    const auto plain = test::run_process({program});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_NE(plain.err.find("Velmora Viewer couldn't start."), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace velmora
