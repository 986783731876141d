#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmora {
namespace {

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";

TEST(ViewerProgram, WithoutADisplayItSaysSoFirst) {
    // Runtime and data folders of its own: a Viewer already running for this account (another
    // test's) would take the call through its launch inbox in the data folder, and this one end at
    // once with nothing said.
    const test::TempDir runtime, data;
    const std::string own_runtime = "XDG_RUNTIME_DIR=" + runtime.path().string();
    const std::string own_data = "XDG_DATA_HOME=" + data.path().string();
    const auto plain = test::run_process(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", own_runtime, own_data, kProgram});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.err.rfind("Velmora Viewer couldn't start\nVelmora Viewer needs a display to show its window on, and "
                              "there is none: DISPLAY is not set.\n\nStart Velmora Viewer in a desktop session, or name "
                              "an X display with DISPLAY=:N.\n\nDetails: ",
                              0),
              0u)
        << plain.err;
    EXPECT_EQ(plain.err.find("WebKitGTK"), std::string::npos) << plain.err;
    const auto pellwin = test::run_process({"env", "-u", "DISPLAY", own_runtime, own_data, kProgram, "--pellwin"});
    EXPECT_EQ(pellwin.err.rfind("Velmora Pellwin couldn't start\nVelmora Pellwin needs a display", 0), 0u) << pellwin.err;
    // A display that is named but does not answer is named in the first line.
    const auto gone = test::run_process({"env", "DISPLAY=:987", own_runtime, own_data, kProgram});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.err.rfind("Velmora Viewer couldn't start\nVelmora Viewer couldn't open its window on the display :987.\n", 0),
              0u)
        << gone.err;
}

// An argument that is not the program's is passed over, --help among them, and the program
// starts as it would without it: here, without a display, as far as its window.
TEST(ViewerProgram, AnArgumentItDoesNotKnowStartsItAsUsual) {
    const test::TempDir runtime, data;
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--help"},
                                                  {"-h"},
                                                  {"--bogus"},
                                                  {"--keyboard-helper"},
                                                  {"--keyboard-helper", "12x"}}) {
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                         "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                         "XDG_DATA_HOME=" + data.path().string(), kProgram};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto run = test::run_process(argv);
        EXPECT_EQ(run.exit_code, 1) << extra.front() << ": " << run.err;
        EXPECT_EQ(run.err.rfind("Velmora Viewer couldn't start\nVelmora Viewer needs a display", 0), 0u)
            << extra.front() << ": " << run.err;
        EXPECT_EQ(run.out, "") << extra.front();
    }
}

}  // namespace
}  // namespace velmora
