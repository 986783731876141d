// The update jobs of the real program, started as a process. Run as root they would act on
// this machine, so the runs that could change anything go as an ordinary user (nobody) or from
// the build's copy, which is not the installed Viewer.

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer";

std::vector<std::string> as_nobody(const fs::path& units, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "VELMORA_SYSTEMD_UNIT_DIR=" + units.string(), "setpriv",
                                     "--reuid=65534", "--regid=65534", "--clear-groups", kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(UpdateJobsProgram, AnOrdinaryUserGetsTheJobsExitCodesAndChangesNothing) {
    test::TempDir dir;
    const fs::path units = dir / "units";
    fs::create_directories(units);
    test::write_text_file(units / "velmora-viewer-update.timer", "[Timer]\n");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"--automatic-update"}, 1},
        {{"--automatic-update", "--launch", "x"}, 1},
        {{"--automatic-update-finished"}, 0},
        {{"--register-automatic-updates"}, 1},
        {{"--unregister-automatic-updates"}, 1},
    };
    for (const Case& c : cases) {
        const auto r = test::run_process(as_nobody(units, c.args));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];  // failures are silent
    }
    EXPECT_TRUE(fs::exists(units / "velmora-viewer-update.timer"));
}

TEST(UpdateJobsProgram, TheBuildsOwnCopyIsNotTheInstalledViewer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to get past the account check";
    test::TempDir dir;
    const fs::path units = dir / "units";
    for (const char* job : {"--register-automatic-updates", "--automatic-update"}) {
        const auto r = test::run_process({"env", "VELMORA_SYSTEMD_UNIT_DIR=" + units.string(), kProgram, job});
        EXPECT_EQ(r.exit_code, 1) << job;
        EXPECT_EQ(r.err, "") << job;
    }
    EXPECT_FALSE(fs::exists(units));
    // The removal is not run here: with nothing registered it succeeds from any copy and then
    // deletes this machine's stored state (linux_system_test runs it on a store of its own).
}

}  // namespace
}  // namespace velmora::desktop::automatic
